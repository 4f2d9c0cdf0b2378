#pragma once
// The two option values. main owns them: the flag parser writes them, then each handler gets
// what it needs as its settings, so nothing reads them from anywhere else.
#include <string>

namespace testtool {

struct Options {
    std::string udpTestHost;
    std::string testServer;
};

}  // namespace testtool
