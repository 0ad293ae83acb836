#pragma once
// A certificate authority made with the openssl command at test time, and
// the certificates it signs, in a fresh folder (removed afterwards): no
// private key is ever kept in the tree.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace junction::testing {

class TestPki {
public:
    TestPki() {
        std::string pattern = (std::filesystem::temp_directory_path() / "junction-pki-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        makeCa("ca");
        makeCa("stranger-ca");
    }
    ~TestPki() { std::filesystem::remove_all(dir_); }

    // A key and certificate (signed by `ca`, valid for `days` from now) for
    // the given subjectAltName.
    std::pair<std::string, std::string> issue(const std::string& name, const std::string& altNames,
                                              const std::string& ca = "ca", int days = 2) {
        request(name, altNames);
        run("openssl x509 -req -in " + path(name + ".csr") + " -CA " + path(ca + ".pem") + " -CAkey " +
            path(ca + ".key") + " -CAcreateserial -days " + std::to_string(days) + " -out " + path(name + ".pem") +
            " -extfile " + path(name + ".ext"));
        return {path(name + ".pem"), path(name + ".key")};
    }

    // The same signed by "ca", but valid only on the first day of 2020.
    std::pair<std::string, std::string> issueExpired(const std::string& name, const std::string& altNames) {
        request(name, altNames);
        std::ofstream(path("ca.cnf")) << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << path("index.txt")
                                      << "\nnew_certs_dir = " << dir_.string() << "\nserial = " << path("serial")
                                      << "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n";
        std::ofstream(path("index.txt"), std::ios::app);
        if (!std::filesystem::exists(path("serial"))) std::ofstream(path("serial")) << "01\n";
        run("openssl ca -batch -config " + path("ca.cnf") + " -cert " + path("ca.pem") + " -keyfile " + path("ca.key") +
            " -in " + path(name + ".csr") + " -startdate 20200101000000Z -enddate 20200102000000Z" + " -extfile " +
            path(name + ".ext") + " -out " + path(name + ".pem"));
        return {path(name + ".pem"), path(name + ".key")};
    }

    std::string caFile(const std::string& ca = "ca") const { return path(ca + ".pem"); }
    std::string path(const std::string& file) const { return (dir_ / file).string(); }

private:
    void makeCa(const std::string& name) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
            path(name + ".key") + " -out " + path(name + ".pem") + " -subj /CN=" + name);
    }
    void request(const std::string& name, const std::string& altNames) {
        std::ofstream(path(name + ".ext")) << "subjectAltName=" << altNames << "\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + path(name + ".key") +
            " -out " + path(name + ".csr") + " -subj /CN=" + name);
    }
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

    std::filesystem::path dir_;
};

}  // namespace junction::testing
