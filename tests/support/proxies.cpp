/*
 * Runs tinyproxy and Dante as child processes and learns from their logs what they were asked to
 * do. Both classes work alike: the constructor makes a temporary directory, picks a port, writes
 * the configuration and an optional hosts file, and starts a ServiceProcess; the destructor drops
 * the process and then the directory. requests() and connections() read the whole log afresh on
 * each call and pick out parts of the matching lines, so they depend on the wording of each
 * proxy's log.
 */
#include "tests/support/proxies.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/loopback.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/private_mounts.hpp"

namespace testsupport {
namespace {

// An empty name means that the constructor never got a directory. The error code keeps a failed
// removal from throwing out of a destructor.
void remove_dir(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A final line break adds no empty line at the end, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The server's own hosts file in its directory; empty when it needs none.
std::string own_hosts_file(const std::string& dir, const std::vector<std::string>& hosts) {
    if (hosts.empty()) return {};
    const std::string path = dir + "/hosts";
    return write_hosts_file(path, hosts) ? path : std::string();
}

}  // namespace

Tinyproxy::Tinyproxy(const TinyproxyOptions& options) {
    dir_ = make_temp_dir("tinyproxy");
    // With no directory, process_ stays null and started() reports false.
    if (dir_.empty()) return;
    port_ = free_tcp_port();
    const std::string conf = dir_ + "/tinyproxy.conf";
    {
        // The inner block closes the stream, so the whole configuration is in the file before
        // tinyproxy reads it.
        std::ofstream out(conf);
        out << "Port " << port_ << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 60\n"
            << "MaxClients 200\n"
            << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
            << "LogLevel Connect\n"
            << "Allow 127.0.0.1\n"
            // No ConnectPort line: CONNECT is allowed to every port.
            << "DisableViaHeader Yes\n";
        // Without a user there is no BasicAuth line, and a password given alone is ignored.
        if (!options.user.empty()) {
            out << "BasicAuth " << options.user << " " << options.password << "\n";
        }
    }
    // The -d option keeps tinyproxy in the foreground, so it remains the process that was started.
    process_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}, port_,
        own_hosts_file(dir_, options.hosts));
}

Tinyproxy::~Tinyproxy() {
    // The proxy's process object goes first, since its log and configuration live in the directory
    // removed next.
    process_.reset();
    remove_dir(dir_);
}

std::string Tinyproxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const { return read_whole_file(dir_ + "/tinyproxy.log"); }

std::vector<std::string> Tinyproxy::requests() const {
    // "CONNECT   Dec 15 19:00:13.852 [28655]: Request (file descriptor 5): GET http://... HTTP/1.1"
    static const std::string marker = "]: Request (file descriptor ";
    std::vector<std::string> out;
    for (const auto& line : lines_of(log())) {
        const std::size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        const std::size_t colon = line.find("): ", at + marker.size());
        if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
    }
    return out;
}

Dante::Dante(const std::vector<std::string>& hosts) {
    dir_ = make_temp_dir("dante");
    if (dir_.empty()) return;
    port_ = free_tcp_port();
    const std::string conf = dir_ + "/danted.conf";
    // The temporary stream lasts until the end of this statement, so the file is closed before
    // Dante starts. Outgoing connections use lo, which keeps the destinations on loopback.
    std::ofstream(conf) << "logoutput: " << dir_ << "/danted.log\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: lo\n"
                        << "clientmethod: none\n"
                        << "socksmethod: none\n"
                        // The test's namespace has only root; Dante must not switch users.
                        << "user.privileged: root\n"
                        << "user.unprivileged: root\n"
                        << "client pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n"
                        << "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect\n"
                           "  log: connect error\n}\n";
    process_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-N", "1"}, port_,
        own_hosts_file(dir_, hosts));
}

Dante::~Dante() {
    // As with Tinyproxy, the process object is dropped before its directory.
    process_.reset();
    remove_dir(dir_);
}

std::string Dante::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Dante::log() const { return read_whole_file(dir_ + "/danted.log"); }

std::vector<std::string> Dante::connections() const {
    // "... pass(1): tcp/connect [: 127.0.0.1.56718 127.0.0.1.11080 -> 127.0.0.1.50107 127.0.0.1.18080"
    std::vector<std::string> out;
    for (const auto& line : lines_of(log())) {
        if (line.find("tcp/connect") == std::string::npos) continue;
        // Lines about a connect that have no arrow name no destination and are skipped.
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        std::string rest = line.substr(arrow + 4);
        // After the arrow the example leaves "127.0.0.1.50107 127.0.0.1.18080": Dante's own end,
        // then the destination. The text after the last blank, 127.0.0.1.18080, is the one wanted;
        // with no blank, the whole rest is taken.
        const std::size_t blank = rest.rfind(' ');
        out.push_back(blank == std::string::npos ? rest : rest.substr(blank + 1));
    }
    return out;
}

}  // namespace testsupport
