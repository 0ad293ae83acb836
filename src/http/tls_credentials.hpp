#pragma once
// A TLS listener's certificate chain and private key, read and checked
// whole, and the settings of every connection accepted with them: TLS 1.2
// and 1.3 with the system's default ciphers, resumption by session ticket,
// and the application protocols of tls_connection.cpp offered by ALPN.
// Compiling the configuration (start-up, every reload) loads them anew; a
// connection keeps the ones it was accepted with.
#include <cstdint>
#include <memory>
#include <string>

#include "log/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace junction::http {

class TlsCredentials {
public:
    // Reads the PEM files `certFile` (the certificate, then any chain that
    // signed it) and `keyFile`. Refuses a file that cannot be read ("open
    // <file>: <reason>", "read <file>: <reason>"), one without a certificate
    // or an unencrypted private key, a certificate past its notAfter, and a
    // key that is not the certificate's.
    static Result<std::shared_ptr<const TlsCredentials>> load(const std::string& certFile, const std::string& keyFile);

    TlsCredentials(std::unique_ptr<boost::asio::ssl::context> context, std::int64_t notAfter);
    ~TlsCredentials();

    // What a connection's TLS stream is made with; every worker shares it.
    boost::asio::ssl::context& context() const { return *context_; }
    SSL_CTX* nativeHandle() const;
    // The certificate's notAfter, in seconds since the Unix epoch.
    std::int64_t expiresAt() const { return notAfter_; }

private:
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::int64_t notAfter_;
};

}  // namespace junction::http
