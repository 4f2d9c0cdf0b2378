#pragma once
// For the tests of a sanitizer build only (TESTTOOL_SANITIZE): the signal SIGUSR1 runs
// LeakSanitizer's check on the running process and then ends it at once, with exit status 0
// when nothing leaked and leak_check_failed (the report on standard error) when something
// did. Tests end the agent this way to see its leaks, which a kill never shows. Other builds
// handle no signal: this does nothing there.
namespace platform::leak_check {

inline constexpr int leak_check_failed = 23;

// Must run before any other thread starts: the signal is blocked for every thread and taken
// by a thread of its own.
void install();

}  // namespace platform::leak_check
