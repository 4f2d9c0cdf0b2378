#pragma once
// What the kernel reports of a running process, for resource checks and benchmarks.
#include <sys/types.h>

#include <cstddef>

namespace testsupport {

// Peak resident memory (VmHWM) in KiB; -1 when it cannot be read.
long peak_rss_kib(pid_t pid);

// The number of open file descriptors.
std::size_t open_descriptors(pid_t pid);

}  // namespace testsupport
