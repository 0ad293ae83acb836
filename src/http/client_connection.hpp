#pragma once
// Serving one accepted client connection on its worker.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/client_stream.hpp"
#include "http/server.hpp"

namespace junction::http {

struct Worker;
class TlsCredentials;

// Takes ownership of the accepted descriptor `fd` and serves requests on it
// until the client leaves: plain HTTP, or TLS with `tls` when it is not
// null. Runs on `worker`'s thread.
void serveConnection(Worker& worker, int fd, bool ipv6, std::shared_ptr<const Handler> handler,
                     std::shared_ptr<const TlsCredentials> tls);

// Serves HTTP/1.x on a connection that is ready for it: a plain socket, or
// TLS once its handshake is done.
void serveHttp1(Worker& worker, boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler);
void serveHttp1(Worker& worker, TlsStream stream, std::shared_ptr<const Handler> handler);
// Serves HTTP/2 on a TLS connection whose handshake agreed on it by ALPN.
void serveHttp2(Worker& worker, TlsStream stream, std::shared_ptr<const Handler> handler);

// Runs a connection's coroutine on its worker; an exception that escapes it
// is logged.
void runConnectionTask(Worker& worker, boost::asio::awaitable<void> task);

// Lets the sessions go that wait to serve the worker's next connections,
// on a worker that has fallen quiet. Runs on `worker`'s thread.
void releaseIdleSessions(Worker& worker);

// Closes the worker's connections that have no request under way (parked,
// or still receiving a head); the others go on to the end of their current
// request. Runs on `worker`'s thread. Defined with the parking of idle
// connections (http/parking.cpp).
void closeIdleConnections(Worker& worker);
// The same for at most `count` of them, those idle for the longest first;
// returns how many it closed.
std::size_t closeLongestIdle(Worker& worker, std::size_t count);

}  // namespace junction::http
