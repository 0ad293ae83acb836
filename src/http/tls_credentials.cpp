#include "http/tls_credentials.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>

#include <boost/asio/ssl/context.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "http/tls_connection.hpp"
#include "log/read_file.hpp"

namespace junction::http {
namespace {

namespace ssl = boost::asio::ssl;

std::unexpected<Error> failure(std::string message) { return std::unexpected(Error(std::move(message))); }

// An encrypted key would make OpenSSL ask for its passphrase on the terminal.
int refusePassphrase(char*, int, int, void*) { return -1; }

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<EVP_PKEY, KeyFree> readPrivateKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, refusePassphrase, nullptr));
    BIO_free(bio);
    return key;
}

// Seconds since the Unix epoch; 0 for a time OpenSSL cannot read.
std::int64_t unixSeconds(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return 0;
    return static_cast<std::int64_t>(timegm(&parts));
}

void applyConnectionSettings(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Sessions resume by ticket alone, so the server keeps nothing per
    // client. (Each connection's TlsStream sets the modes that keep an idle
    // one free of record buffers.) One ticket per TLS 1.3 handshake, not
    // OpenSSL's two: the second cost 6 % of a full handshake's CPU.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 1);
    offerApplicationProtocols(context);
}

}  // namespace

TlsCredentials::TlsCredentials(std::unique_ptr<ssl::context> context, std::int64_t notAfter)
    : context_(std::move(context)), notAfter_(notAfter) {}

TlsCredentials::~TlsCredentials() = default;

SSL_CTX* TlsCredentials::nativeHandle() const { return context_->native_handle(); }

Result<std::shared_ptr<const TlsCredentials>> TlsCredentials::load(const std::string& certFile,
                                                                   const std::string& keyFile) {
    auto chain = readWholeFile(certFile);
    if (!chain) return std::unexpected(chain.error());
    auto keyText = readWholeFile(keyFile);
    if (!keyText) return std::unexpected(keyText.error());

    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* handle = context->native_handle();
    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(*chain), ec);
    ERR_clear_error();  // what a failed parse left behind is not this thread's next error
    if (ec) return failure(fmt::format("{}: no certificate in PEM form", certFile));
    X509* certificate = SSL_CTX_get0_certificate(handle);
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    std::int64_t expiry = unixSeconds(notAfter);
    if (X509_cmp_current_time(notAfter) < 0)
        return failure(fmt::format("{}: certificate expired on {:%Y-%m-%d %H:%M:%S} UTC", certFile,
                                   fmt::gmtime(static_cast<std::time_t>(expiry))));

    auto key = readPrivateKey(*keyText);
    ERR_clear_error();
    if (!key) return failure(fmt::format("{}: no private key in PEM form (an encrypted one cannot be used)", keyFile));
    if (X509_check_private_key(certificate, key.get()) != 1) {
        ERR_clear_error();
        return failure(fmt::format("{} does not match the certificate in {}", keyFile, certFile));
    }
    SSL_CTX_use_PrivateKey(handle, key.get());
    applyConnectionSettings(handle);
    return std::make_shared<const TlsCredentials>(std::move(context), expiry);
}

}  // namespace junction::http
