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

// /etc/hosts with these lines ("ADDRESS NAME...") in front of its present content.
bool add_hosts_entries(const std::vector<std::string>& lines);

// Writes a hosts file (the lines, then the present /etc/hosts) to path.
bool write_hosts_file(const std::string& path, const std::vector<std::string>& lines);

// For a freshly forked child before exec (system calls only): a mount namespace of its own
// with source bind-mounted over target.
bool bind_in_private_namespace(const char* source, const char* target);

}  // namespace testsupport
