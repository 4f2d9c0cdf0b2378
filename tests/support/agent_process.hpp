#pragma once
// The real agent binary as a child process, with its standard error captured.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

class AgentProcess {
public:
    // Starts the agent (TESTTOOL_BINARY unless binary is given) with these arguments after
    // the program name. env: extra "NAME=value" entries on top of the test's environment;
    // unset: names removed from it.
    explicit AgentProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                          std::vector<std::string> unset = {}, std::string binary = {});
    // Ends the agent if it still runs (in a sanitizer build through its leak check, else with
    // SIGKILL), reaps it, and fails the test when it leaked, crashed or wrote a sanitizer
    // report or a "runtime error:" line.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Polls until 127.0.0.1:port accepts a TCP connection.
    bool wait_listening(std::chrono::milliseconds timeout = 10s, int port = 8000);
    // The exit status once the process has ended (-signal when killed), or nullopt at timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    bool running();
    pid_t pid() const { return pid_; }

    // Everything written to standard error so far.
    std::string stderr_text() const;
    // The log lines so far with their "YYYY/MM/DD HH:MM:SS " prefix removed; a line that
    // lacks the prefix is kept whole, prefixed with "!NOPREFIX!".
    std::vector<std::string> log_messages() const;
    // Waits until a log message contains the text; true when it appeared.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
    // Waits until at least n complete log lines have arrived.
    bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

private:
    void reader_loop();
    void end_checked();

    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> status_;
    bool killed_ = false;  // the test side ended it with SIGKILL
    bool leak_checked_ = false;  // the agent itself, ended through its leak check
    mutable std::mutex lock_;
    std::string stderr_;
    std::thread reader_;
};

}  // namespace testsupport
