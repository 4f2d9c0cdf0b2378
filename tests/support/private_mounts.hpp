#pragma once
// Private views of system files for one test process: the calling process moves into a
// mount namespace of its own and files are bind-mounted over the system's. Every process
// it starts afterwards inherits the view; the rest of the machine never sees it.
// Call these on the test's main thread, before the processes that need the view start.
#include <string>
#include <vector>

namespace testsupport {

class TestCa;

// The system's CA bundle (/etc/ssl/certs/ca-certificates.crt) plus the test authority.
// False, with the reason on standard error, when it cannot be done.
bool trust_ca(const TestCa& ca);

// The tests' own /etc/hosts in place of the machine's, so that no test depends on what the
// machine maps its names to: localhost is 127.0.0.1 alone, ::1 is ip6-localhost.
bool use_test_hosts();

// The tests' own /etc/hosts with these lines ("ADDRESS NAME...") in front.
bool add_hosts_entries(const std::vector<std::string>& lines);

// Writes that hosts file (the lines, then the tests' own entries) to path.
bool write_hosts_file(const std::string& path, const std::vector<std::string>& lines);

// For a freshly forked child before exec (system calls only): a mount namespace of its own
// with source bind-mounted over target.
bool bind_in_private_namespace(const char* source, const char* target);

}  // namespace testsupport
