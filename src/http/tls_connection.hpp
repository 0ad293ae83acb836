#pragma once
// A connection accepted on a TLS listener: its handshake, bounded in time,
// and what it speaks once the handshake is done.
#include <openssl/types.h>

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"

namespace junction::http {

struct Worker;
class TlsCredentials;

// Offers by ALPN, on every connection made with `context`, the protocols
// that a TLS connection is served in.
void offerApplicationProtocols(SSL_CTX* context);

// Runs the handshake on `socket` with `tls` and then serves the connection
// with `handler`. A client that sends plain HTTP instead is answered 400
// and the connection closes; one that has not finished its handshake 10 s
// after connecting is dropped. Runs on `worker`'s thread.
void acceptTls(Worker& worker, boost::asio::ip::tcp::socket socket, std::shared_ptr<const TlsCredentials> tls,
               std::shared_ptr<const Handler> handler);

}  // namespace junction::http
