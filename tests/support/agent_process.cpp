/*
 * Runs a program as a child process with its standard error piped back, so a test can wait on its
 * port, log or exit. The constructor forks and starts a reader thread that appends to a buffer
 * under a mutex; the log methods work on copies of that buffer. The exit status is stored by
 * running(), which wait_exit and wait_listening poll. The status has no lock, so those calls
 * belong on one thread. Destruction ends the child, joins the reader and only then closes the
 * pipe.
 */
#include "tests/support/agent_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/loopback.hpp"

#ifndef TESTTOOL_BINARY
#define TESTTOOL_BINARY ""
#endif

extern char** environ;

namespace testsupport {
namespace {

// An inherited entry is dropped when its name is in unset or is set again by extra, so TZ=UTC in
// extra replaces an inherited TZ instead of standing beside it. Extra entries go in unfiltered,
// even for a name in unset.
std::vector<std::string> build_env(const std::vector<std::string>& extra,
                                   const std::vector<std::string>& unset) {
    std::vector<std::string> out;
    auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        std::string name = name_of(kv);
        bool drop = false;
        for (const auto& u : unset) drop = drop || u == name;
        for (const auto& x : extra) drop = drop || name_of(x) == name;
        if (!drop) out.push_back(kv);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace

AgentProcess::AgentProcess(std::vector<std::string> args, std::vector<std::string> env,
                           std::vector<std::string> unset, std::string binary) {
    if (binary.empty()) binary = TESTTOOL_BINARY;
    // Other programs run through this class too (the test peer, relays, wrappers): only the
    // agent has the leak-check signal.
    leak_checked_ = binary == TESTTOOL_BINARY;
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the executed program; dup2 clears the flag on its
    // copy, so standard error stays open there.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv_s;
    argv_s.push_back(binary);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = build_env(env, unset);
    std::vector<char*> argv_p, env_p;
    // The pointers lead into argv_s and env_s, so neither may change before execve, which needs a
    // null pointer at the end of both arrays.
    for (auto& s : argv_s) argv_p.push_back(s.data());
    argv_p.push_back(nullptr);
    for (auto& s : env_s) env_p.push_back(s.data());
    env_p.push_back(nullptr);

    pid_ = ::fork();
    // SIGPIPE is reset because an ignored signal stays ignored across execve. Status 127 tells the
    // parent that execve failed.
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv_p[0], argv_p.data(), env_p.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now; while it stayed open, read would never report end
    // of file and the reader would never finish.
    stderr_fd_ = pipe_fds[0];
    reader_ = std::thread([this] { reader_loop(); });
}

AgentProcess::~AgentProcess() {
    end_checked();
    if (reader_.joinable()) reader_.join();
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void AgentProcess::end_checked() {
    if (pid_ <= 0) return;
    if (running()) {
#ifdef TESTTOOL_SANITIZED
        if (leak_checked_) {
            // The agent's leak-check signal: LeakSanitizer looks at the running process,
            // which then ends with status 0, or with its report and another status.
            ::kill(pid_, SIGUSR1);
            const auto checked = wait_exit(60s);
            if (!checked) {
                ADD_FAILURE() << "the agent did not end after its leak check";
            } else if (*checked != 0) {
                ADD_FAILURE() << "the agent's leak check ended with status " << *checked;
            }
        }
#endif
        if (running()) {
            // Set so that the resulting status, -9 for SIGKILL, is not reported below as a crash.
            killed_ = true;
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
    }
    if (reader_.joinable()) reader_.join();  // everything it wrote, up to its end
    if (status_ && *status_ < 0 && !killed_) {
        ADD_FAILURE() << "the agent ended by signal " << -*status_ << ":\n" << stderr_text();
    }
    static const std::regex report(R"((ERROR|WARNING): \w*Sanitizer|runtime error:)");
    const std::string text = stderr_text();
    if (std::regex_search(text, report)) {
        ADD_FAILURE() << "sanitizer report on the agent's standard error:\n" << text;
    }
}

void AgentProcess::reader_loop() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> hold(lock_);
        stderr_.append(buf, static_cast<size_t>(n));
    }
}

bool AgentProcess::wait_listening(std::chrono::milliseconds timeout, int port) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (loopback_accepts(static_cast<std::uint16_t>(port))) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool AgentProcess::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // waitpid hands over the status only once, so it is kept: exit code 3 is stored as 3, death by
    // signal 11 as -11.
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    // After the join the buffer holds the whole output, so stderr_text() is complete when a status
    // is returned.
    if (reader_.joinable()) reader_.join();
    return status_;
}

std::string AgentProcess::stderr_text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stderr_;
}

std::vector<std::string> AgentProcess::log_messages() const {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string text = stderr_text();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line still being written
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        std::smatch m;
        if (std::regex_search(line, m, prefix)) {
            // The prefix is 20 characters long (10 + 1 + 8 + 1), so the message starts at offset
            // 20.
            out.push_back(line.substr(m.length(0)));
        } else {
            out.push_back("!NOPREFIX!" + line);
        }
    }
    return out;
}

// The whole log is searched on each pass, so a message from before the call counts. One pass is
// made even with a zero timeout, and the child's exit does not cut the wait short.
bool AgentProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& m : log_messages()) {
            if (m.find(text) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace testsupport

namespace testsupport {

// n counts from the start of the process, not from this call, and includes lines without the
// prefix.
bool AgentProcess::wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log_messages().size() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace testsupport
