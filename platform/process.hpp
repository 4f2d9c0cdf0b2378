#pragma once
// What a console program needs of its process: start-up, standard error, an immediate end.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// Prepares the process before anything else runs: sockets usable (Winsock on Windows), no
// signal for writes to closed connections, standard error written byte for byte; in a
// sanitizer build, the tests' leak-check signal (leak_check_hook.hpp).
void start();
// The program's name and arguments in UTF-8 (on Windows from the wide command line).
std::vector<std::string> command_line(int argc, char** argv);
// Writes all of the text to standard error, unbuffered and untranslated.
void write_stderr(std::string_view text);
// Ends the process at once with the status; no destructor or exit handler runs.
[[noreturn]] void exit_now(int status);
// The current local time.
std::tm local_time();

}  // namespace platform::process
