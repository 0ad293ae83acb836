#pragma once
// A TLS client connection to 127.0.0.1, for tests that keep one open across
// what happens to the server: it trusts one certificate authority alone,
// verifies the server's address and offers http/1.1 by ALPN.
#include <chrono>
#include <optional>
#include <string>

#include "support.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace junction::testing {

class TlsClient {
public:
    // Connects and completes the handshake; connected() says whether it did.
    TlsClient(int port, const std::string& caFile);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return ssl_ != nullptr; }
    // The common name of the certificate the server showed.
    std::string peerName() const;
    // Sends `bytes` as one TLS record.
    bool send(const std::string& bytes);
    // Reads one response, or nothing once `limit` has passed or the server closed first.
    std::optional<HttpReply> receive(std::chrono::milliseconds limit = replyLimit);
    // True when the server closes the connection within `limit`, unasked.
    bool closedByServer(std::chrono::milliseconds limit);

private:
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string buffered_;  // read, and not yet part of a response received
};

}  // namespace junction::testing
