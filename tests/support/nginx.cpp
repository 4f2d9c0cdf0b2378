/*
 * Runs nginx on a generated configuration and reads its logs back. The constructor makes a
 * temporary directory, picks a port, writes nginx.conf and hands the command line to a
 * ServiceProcess; logs and temporary files all go under that directory, which the destructor
 * deletes. Requests are recorded in the "probe" log format and taken apart again by
 * parse_access_line, so the two must agree on the number and order of fields.
 */
#include "tests/support/nginx.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback.hpp"

namespace testsupport {

// The three empty values are http_extra, cert and key, so this form always serves plain HTTP.
Nginx::Nginx(std::string root, std::string server_extra)
    : Nginx(NginxOptions{std::move(root), std::move(server_extra), {}, {}, {}}) {}

Nginx::Nginx(const NginxOptions& options) {
    // A certificate without a key, or the reverse, leaves the server on plain HTTP.
    tls_ = !options.cert.empty() && !options.key.empty();
    char dir[] = "/tmp/testtool-nginx-XXXXXX";
    // On failure prefix_ stays empty and process_ null, so started() is false and the destructor
    // removes nothing.
    if (::mkdtemp(dir) == nullptr) return;
    prefix_ = dir;
    port_ = free_tcp_port();
    const std::string conf = prefix_ + "/nginx.conf";
    std::ostringstream text;
    // These two settings keep nginx in the foreground as a single process that serves the requests
    // itself, instead of forking away from its starter.
    text << "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid " << prefix_ << "/nginx.pid;\n"
            "error_log " << prefix_ << "/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "  log_format probe '$connection \"$request\" $status \"$http_host\" "
            "\"$http_user_agent\" \"$http_x_forwarded_for\" $server_protocol "
            "\"$ssl_server_name\" \"$http_accept_encoding\"';\n"
            "  access_log " << prefix_ << "/access.log probe;\n"
            "  client_body_temp_path " << prefix_ << "/body;\n"
            "  proxy_temp_path " << prefix_ << "/proxy;\n"
            "  fastcgi_temp_path " << prefix_ << "/fastcgi;\n"
            "  uwsgi_temp_path " << prefix_ << "/uwsgi;\n"
            "  scgi_temp_path " << prefix_ << "/scgi;\n"
            "  types { text/html html; text/css css; application/javascript js; "
            "text/plain txt; application/octet-stream bin; }\n"
            "  default_type application/octet-stream;\n"
            "  keepalive_requests 100000;\n"
         << options.http_extra << "\n"
            "  server {\n"
            "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl http2" : "") << ";\n"
            "    root " << options.root << ";\n";
    if (tls_) {
        text << "    ssl_certificate " << options.cert << ";\n"
             << "    ssl_certificate_key " << options.key << ";\n";
    }
    text << options.server_extra << "\n"
            "  }\n"
            "}\n";
    // The temporary stream is closed at the end of this statement, so the configuration is written
    // out before nginx starts.
    std::ofstream(conf) << text.str();
    const std::string error_path = prefix_ + "/error.log";
    process_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", prefix_, "-c", conf, "-e", error_path}, port_);
}

Nginx::~Nginx() {
    // The process object goes before the directory that holds its logs and temporary files.
    process_.reset();
    if (!prefix_.empty()) {
        // With an error code, remove_all reports a failed removal without throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(prefix_, ec);
    }
}

std::string Nginx::url(const std::string& suffix, const std::string& host) const {
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + suffix;
}

std::vector<std::string> Nginx::access_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_whole_file(prefix_ + "/access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The log is read again every 20 ms. After the deadline the result may hold fewer than count
// lines, so callers must check its size.
std::vector<std::string> Nginx::access_lines(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> lines = access_lines();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = access_lines();
    }
    return lines;
}

// Lines that do not parse are dropped, so there can be fewer entries than lines.
std::vector<AccessEntry> Nginx::access_entries() const {
    std::vector<AccessEntry> entries;
    for (const auto& line : access_lines()) {
        if (auto entry = parse_access_line(line)) entries.push_back(*entry);
    }
    return entries;
}

// The wait counts raw lines, not parsed ones, so fewer than n entries can come back even before
// the deadline.
std::vector<AccessEntry> Nginx::access_entries(std::size_t n) const {
    std::vector<AccessEntry> entries;
    for (const auto& line : access_lines(n)) {
        if (auto entry = parse_access_line(line)) entries.push_back(*entry);
    }
    return entries;
}

// For example, 3 "GET / HTTP/1.1" 200 "a:80" "-" "-" HTTP/1.1 "-" "gzip" gives nine fields:
// connection 3, status 200, host a:80 and accept_encoding gzip.
std::optional<AccessEntry> parse_access_line(const std::string& line) {
    // Fields are separated by blanks; a quoted field runs to its closing quote (nginx escapes
    // quotes inside values as \x22).
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        if (line[i] == '"') {
            // With "ab" in quotes at i = 0, end is 3, the field is the 2 characters from index 1,
            // and i moves on to 4. A missing closing quote, as in a half-written line, rejects the
            // whole line.
            const std::size_t end = line.find('"', i + 1);
            if (end == std::string::npos) return std::nullopt;
            fields.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            // The last field has no blank after it; min turns npos into the line's length.
            const std::size_t end = std::min(line.find(' ', i), line.size());
            fields.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    // Nine is the number of fields in the "probe" format; adding one there means changing this
    // check and the assignments below.
    if (fields.size() != 9) return std::nullopt;
    AccessEntry e;
    e.connection = fields[0];
    e.request = fields[1];
    e.status = std::atoi(fields[2].c_str());
    e.host = fields[3];
    e.user_agent = fields[4];
    e.forwarded_for = fields[5];
    e.protocol = fields[6];
    e.server_name = fields[7];
    e.accept_encoding = fields[8];
    return e;
}

std::string Nginx::error_log() const { return read_whole_file(prefix_ + "/error.log"); }

}  // namespace testsupport
