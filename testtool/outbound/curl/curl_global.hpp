#pragma once
// libcurl's process-wide start-up, done once before the first handle is made by any path.
namespace testtool {

void start_curl();

}  // namespace testtool
