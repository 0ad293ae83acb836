#include "tls_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace junction::testing {

TlsClient::TlsClient(int port, const std::string& caFile) : context_(SSL_CTX_new(TLS_client_method())) {
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to sockets the server may have closed
    SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char http1[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context_, http1, sizeof http1 - 1);
    fd_ = connectLoopback(port);
    if (fd_ < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set1_host(ssl, "127.0.0.1");
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd_);
    if (SSL_connect(ssl) == 1)
        ssl_ = ssl;
    else
        SSL_free(ssl);
}

TlsClient::~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(context_);
}

std::string TlsClient::peerName() const {
    if (!ssl_) return {};
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (!certificate) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    X509_free(certificate);
    return name;
}

bool TlsClient::send(const std::string& bytes) {
    return ssl_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::optional<HttpReply> TlsClient::receive(std::chrono::milliseconds limit) {
    if (!ssl_) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holdsWholeReply(buffered_, false)) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        timeval timeout{.tv_sec = left.count() / 1000000, .tv_usec = left.count() % 1000000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char chunk[16384];
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
    auto reply = parseReply(buffered_);
    // What follows the declared body is the next response's.
    if (long length = contentLength(reply->head); length >= 0) reply->body.resize(static_cast<std::size_t>(length));
    buffered_.erase(0, reply->head.size() + reply->body.size());
    return reply;
}

bool TlsClient::closedByServer(std::chrono::milliseconds limit) {
    if (!ssl_) return true;
    timeval timeout{.tv_sec = limit.count() / 1000, .tv_usec = (limit.count() % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    int n = SSL_read(ssl_, &byte, 1);
    return n <= 0 && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
}

}  // namespace junction::testing
