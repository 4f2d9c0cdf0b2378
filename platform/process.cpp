/*
 * Gives the program the same start-up, argument, standard error and clock functions on Windows and
 * on POSIX systems, one of two implementations being chosen at compile time. start has to run
 * before other threads exist, because the leak-check hook it installs relies on them inheriting a
 * signal mask. write_stderr repeats partial writes until the text is out and gives up silently on
 * an error, as there is nowhere left to report it.
 */
#include "platform/process.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "platform/wide_text.hpp"
#else
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include <cstdlib>

#include "platform/leak_check_hook.hpp"

namespace platform::process {

#ifdef _WIN32

void start() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    // Line ends pass as written, also through the C runtime.
    ::_setmode(_fileno(stderr), _O_BINARY);
    ::_setmode(_fileno(stdout), _O_BINARY);
}

std::vector<std::string> command_line(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide_args = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    // When Windows cannot split the wide command line, the arguments come from argv as the C
    // runtime made them.
    if (wide_args == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(wide::to_utf8(wide_args[i]));
    ::LocalFree(wide_args);
    return out;
}

void write_stderr(std::string_view text) {
    const HANDLE out = ::GetStdHandle(STD_ERROR_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so longer text goes out in pieces of at most 256 MiB.
        const DWORD n = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
        if (!::WriteFile(out, text.data(), n, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

std::tm local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_s(&local, &now);
    return local;
}

#else

void start() {
    leak_check::install();
    std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> command_line(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        // A signal that interrupts the call before any byte is written is no failure: the same
        // text is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::tm local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

#endif

void exit_now(int status) { std::_Exit(status); }

}  // namespace platform::process
