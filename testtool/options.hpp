#pragma once
// The two option values, fixed once the command line has been parsed and read without a
// lock from then on.
#include <string>

namespace testtool {

inline std::string udpTestHost;
inline std::string testServer;

}  // namespace testtool
