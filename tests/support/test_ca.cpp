/*
 * Makes throwaway certificates by writing a shell script into a temporary directory and running
 * openssl through it. Two separate authorities each sign a certificate for localhost; ca.crt is a
 * copy of the first, so a client that trusts only ca.crt accepts server.crt and rejects
 * unknown-server.crt.
 */
#include "tests/support/test_ca.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/service_process.hpp"

namespace testsupport {
namespace {

// An authority "NAME-ca" and a server certificate "SERVER" that it signs.
std::string authority_script(const std::string& name, const std::string& server) {
    // With -nodes the keys are not encrypted, so a server can load them without a passphrase.
    const std::string key_opts = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    return "openssl req -x509" + key_opts + " -keyout " + name + "-ca.key -out " + name +
           "-ca.crt -days 30 -subj '/CN=testtool " + name +
           " test authority' -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign\n"
           "openssl req" + key_opts + " -keyout " + server + ".key -out " + server +
           ".csr -subj /CN=localhost\n"
           "openssl x509 -req -in " + server + ".csr -CA " + name + "-ca.crt -CAkey " + name +
           "-ca.key -CAcreateserial -days 30 -extfile server.ext -out " + server + ".crt\n";
}

}  // namespace

TestCa::TestCa() {
    dir_ = make_temp_dir("ca");
    if (dir_.empty()) {
        error_ = "no temporary directory";
        return;
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script reads it.
    std::ofstream(dir_ + "/server.ext")
        << "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=DNS:localhost,DNS:test.example,IP:127.0.0.1\n";
    // With set -e the first failing command ends the script with a nonzero status, which becomes
    // ok_ == false below, and the log becomes the error text.
    std::ofstream(dir_ + "/make.sh") << "set -e\n"
                                     << authority_script("trusted", "server")
                                     << authority_script("unknown", "unknown-server")
                                     << "cp trusted-ca.crt ca.crt\n"
                                     << "chmod 0644 *.key\n";
    const std::string command = "cd " + dir_ + " && sh make.sh > make.log 2>&1";
    ok_ = std::system(command.c_str()) == 0;
    if (!ok_) error_ = read_whole_file(dir_ + "/make.log");
}

TestCa::~TestCa() {
    if (dir_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
