/*
 * Puts generated files in place of the CA bundle and /etc/hosts for this process and its children.
 * The public functions mostly build the new content and pass it to overlay, which enters a private
 * mount namespace on first use, writes a numbered file and bind-mounts it over the target. One
 * Overlays object per process holds the directory and the list of targets, and undoes both at
 * exit. bind_in_private_namespace shares none of this state and makes a new namespace on each
 * call.
 */
#include "tests/support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/service_process.hpp"
#include "tests/support/test_ca.hpp"

namespace testsupport {
namespace {

constexpr const char* ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* test_hosts =
    "127.0.0.1 localhost\n"
    "::1 ip6-localhost ip6-loopback\n";

bool enter_private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // A new mount namespace keeps the propagation mode of the mounts it copies. Where those are
    // shared, later binds would show up in the machine's namespace, so the whole tree is made
    // private first.
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The calling process's own mount namespace, entered once.
bool private_mounts_once() {
    // The static is initialised once, so a failure is remembered too: later calls return false
    // without trying again or printing.
    static const bool entered = [] {
        if (enter_private_mounts()) return true;
        std::fprintf(stderr, "private mount namespace: %s (the tests need root)\n",
                     std::strerror(errno));
        return false;
    }();
    return entered;
}

// The files bound over the system's stay in one directory of the process until it exits
// (a bind mount whose file is unlinked cannot be bound over again in a child's namespace);
// at exit they are unmounted, newest first, and removed.
class Overlays {
public:
    Overlays() : dir_(make_temp_dir("overlay")) {}
    ~Overlays() {
        // A target bound twice is listed twice, and each umount2 takes off its topmost mount, so
        // the layers come off one by one.
        for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    void mounted(const std::string& target) { targets_.push_back(target); }

private:
    std::string dir_;
    std::vector<std::string> targets_;
};

Overlays& overlays() {
    static Overlays all;
    return all;
}

// Binds a file with this content over target.
bool overlay(const std::string& target, const std::string& content) {
    // This comes before the first use of overlays(), so no directory is made when the namespace
    // cannot be entered.
    if (!private_mounts_once()) return false;
    if (overlays().dir().empty()) {
        std::perror("overlay directory");
        return false;
    }
    // Each overlay gets its own file, "1", "2" and so on, so a file that is already bound is never
    // rewritten.
    static int serial = 0;
    const std::string path = overlays().dir() + "/" + std::to_string(++serial);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            std::fprintf(stderr, "overlay file %s: write failed\n", path.c_str());
            return false;
        }
    }
    ::chmod(path.c_str(), 0644);
    const bool bound = ::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!bound) {
        std::fprintf(stderr, "bind %s: %s\n", target.c_str(), std::strerror(errno));
        return false;
    }
    // Only successful binds are recorded, so the destructor unmounts nothing that was not mounted
    // here.
    overlays().mounted(target);
    return true;
}

std::string hosts_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text + test_hosts;
}

}  // namespace

bool trust_ca(const TestCa& ca) {
    if (!ca.ok()) {
        std::fprintf(stderr, "trust_ca: the test authority was not made: %s\n", ca.error().c_str());
        return false;
    }
    // The path is read through any earlier overlay, so a second authority is added to the first
    // instead of replacing it.
    std::string bundle = read_whole_file(ca_bundle);
    // Without the line break, the last END line of the bundle and the next BEGIN line would run
    // together.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    return overlay(ca_bundle, bundle + read_whole_file(ca.ca_cert()));
}

bool use_test_hosts() { return overlay("/etc/hosts", test_hosts); }

// Each call covers the whole file: lines from an earlier call are hidden, not kept, so all the
// entries needed at once belong in one call.
bool add_hosts_entries(const std::vector<std::string>& lines) {
    return overlay("/etc/hosts", hosts_text(lines));
}

bool write_hosts_file(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << hosts_text(lines);
    return static_cast<bool>(out);
}

// A forked child inherits private_mounts_once's result from its parent, and would skip the unshare
// and bind in the parent's namespace. Calling enter_private_mounts directly avoids that.
bool bind_in_private_namespace(const char* source, const char* target) {
    return enter_private_mounts() && ::mount(source, target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace testsupport
