#pragma once
// HTTP/2 toward clients: one connection's session, in which every stream the
// client opens is a request of its own, served by the same handler as the
// requests of HTTP/1 connections.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/server.hpp"

namespace junction::http {

struct Worker;

// What a client speaking HTTP/2 sends first (RFC 9113 §3.4).
inline constexpr std::string_view http2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/2 on `stream`, a connection on `worker`'s loop, until the
// client leaves or the session has ended (GOAWAY) and the handler of every
// stream has returned. `alreadyRead` holds what was read off the connection
// before, beginning with the client preface; it is taken before the first
// wait. `remoteAddr` ("ip:port") is the client's. The caller keeps the
// connection counted and closes `stream` afterwards; a session that ended
// with GOAWAY has shut down its sending side already and read on until the
// client closed. Defined for boost::asio::ip::tcp::socket and
// the TLS stream over it (http/tls_stream.hpp).
// Lets go of what this thread's sessions keep of the streams that have
// ended, on a worker that has fallen quiet.
void releaseSpareStreamFields();

template <class Stream>
boost::asio::awaitable<void> serveHttp2(Stream& stream, std::string_view alreadyRead, Worker& worker,
                                        std::shared_ptr<const Handler> handler, std::string remoteAddr);

}  // namespace junction::http
