#pragma once
// How many processors this process may run on: the ones its affinity allows (taskset, a
// container's cpuset, a Windows job), at least 1.
namespace platform {

unsigned usable_cores();

}  // namespace platform
