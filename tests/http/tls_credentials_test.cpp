// Loading a TLS listener's certificate and key: what serves, and why a file
// does not (the faults of whole files a running program meets are tested
// through it, in tests/integration/tls_listener_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/test_pki.hpp"
#include "http/tls_credentials.hpp"

namespace junction::http {
namespace {

std::string contentOf(const std::string& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class TlsCredentialsTest : public ::testing::Test {
protected:
    testing::TestPki pki;
    std::pair<std::string, std::string> site = pki.issue("site", "IP:127.0.0.1");

    std::string writeFile(const std::string& name, const std::string& content) {
        std::ofstream(pki.path(name)) << content;
        return pki.path(name);
    }
};

TEST_F(TlsCredentialsTest, ACertificateFollowedByItsChainServesUntilItsNotAfter) {
    auto chain = writeFile("chain.pem", contentOf(site.first) + contentOf(pki.caFile()));
    auto loaded = TlsCredentials::load(chain, site.second);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Issued for two days from now.
    auto inTwoDays = std::time(nullptr) + 2 * 24 * 3600;
    EXPECT_NEAR(static_cast<double>((*loaded)->expiresAt()), static_cast<double>(inTwoDays), 120);
}

TEST_F(TlsCredentialsTest, RefusesFilesWithoutWhatTheyShouldHold) {
    auto encrypted = pki.path("encrypted.key");
    ASSERT_EQ(
        std::system(
            fmt::format("openssl pkey -in {} -aes256 -passout pass:secret -out {}", site.second, encrypted).c_str()),
        0);
    auto garbage = writeFile("garbage.pem", "not a certificate\n");
    struct Case {
        std::string name, cert, key, message;
    };
    for (const auto& c : std::vector<Case>{
             {"text", garbage, site.second, garbage + ": no certificate in PEM form"},
             {"a key for a certificate", site.second, site.second, site.second + ": no certificate in PEM form"},
             {"a certificate for a key", site.first, site.first,
              site.first + ": no private key in PEM form (an encrypted one cannot be used)"},
             {"an encrypted key", site.first, encrypted,
              encrypted + ": no private key in PEM form (an encrypted one cannot be used)"},
         }) {
        auto loaded = TlsCredentials::load(c.cert, c.key);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().message(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace junction::http
