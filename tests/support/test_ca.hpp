#pragma once
// A private certificate authority for TLS tests, made with the openssl command line in a
// temporary directory that is removed again: a server certificate it signs for
// DNS:localhost, DNS:test.example and IP:127.0.0.1, and a second ("unknown") authority
// with a certificate for the same names that nobody trusts.
#include <string>

namespace testsupport {

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // False when openssl failed; error() then holds its output.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    std::string ca_cert() const { return dir_ + "/ca.crt"; }
    std::string server_cert() const { return dir_ + "/server.crt"; }
    std::string server_key() const { return dir_ + "/server.key"; }
    std::string unknown_server_cert() const { return dir_ + "/unknown-server.crt"; }
    std::string unknown_server_key() const { return dir_ + "/unknown-server.key"; }

private:
    std::string dir_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace testsupport
