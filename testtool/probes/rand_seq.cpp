#include "testtool/probes/rand_seq.hpp"

#include "platform/random.hpp"

namespace testtool {

std::string randSeq(std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = letters[platform::random::uniform(letters.size())];
    return out;
}

}  // namespace testtool
