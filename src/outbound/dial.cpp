#include "outbound/dial.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/format.hpp"
#include "outbound/client_gone_guard.hpp"
#include "outbound/deadline.hpp"
#include "outbound/response_parser.hpp"

namespace junction::outbound {
namespace {

// Connecting may take as long as a backend's accept queue is slow; a
// handshake (TLS, a proxy's CONNECT or SOCKS5 answer) is a few round trips,
// so a peer silent for longer never completes it.
constexpr std::chrono::seconds connectLimit{30};
// One limit covers a whole step: all that traverseProxy does shares 10 seconds, and TLS with the
// target gets 10 of its own. Together with connecting, a dial through a proxy can take up to 30 +
// 10 + 10 = 50 seconds.
constexpr std::chrono::seconds handshakeLimit{10};

// A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the port:
// "::1" and "8080" give "[::1]:8080", while "localhost" gives "localhost:8080".
std::string authorityOf(std::string_view host, std::string_view port) {
    bool bracketed = host.find(':') != std::string_view::npos;
    std::string authority;
    if (bracketed) authority.append("[");
    authority.append(host);
    if (bracketed) authority.append("]");
    return authority.append(":").append(port);
}

// An attempt lasts until it connects, the system gives up, the client goes
// away or connectLimit passes.
asio::awaitable<Result<TcpSocket>> connectTcp(const std::string& host, const std::string& port,
                                              http::ClientGone* clientGone) {
    auto executor = co_await asio::this_coro::executor;
    TcpSocket socket(executor);
    asio::ip::tcp::resolver resolver(executor);
    auto abort = [&] {
        resolver.cancel();
        error_code ignored;
        socket.close(ignored);
    };
    ClientGoneGuard guard(clientGone, abort);
    StepDeadline deadline(executor, connectLimit, abort);
    const std::string authority = authorityOf(host, port);

    std::uint16_t portNumber = 0;
    auto [end, portError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (portError != std::errc() || end != port.data() + port.size())
        co_return std::unexpected(Error(fmt::format("dial tcp {}: invalid port", authority)));

    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        std::tie(ec) = co_await socket.async_connect({address, portNumber}, asTuple);
    } else {
        auto [lookupError, endpoints] = co_await resolver.async_resolve(host, port, asTuple);
        if (clientLeft(clientGone)) co_return std::unexpected(canceledError());
        if (lookupError)
            co_return std::unexpected(
                Error(fmt::format("dial tcp: lookup {}: {}", host, describe(lookupError)), lookupError));
        std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, asTuple);
    }
    if (clientLeft(clientGone)) co_return std::unexpected(canceledError());
    if (ec)
        co_return std::unexpected(
            deadline.explain(Error(fmt::format("dial tcp {}: connect: {}", authority, describe(ec)), ec),
                             fmt::format("dial tcp {}", authority), connectLimit));
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // Non-blocking, so that a tunnel can read and write at once (see the stream).
    socket.non_blocking(true, ec);
    co_return std::move(socket);
}

// Fills the whole of `out`, however the bytes are split on the way: for 4 bytes that arrive as 1
// and 3, the second read starts at offset 1. It takes nothing beyond them, so later bytes stay in
// the stream for the next step. An empty span returns at once.
asio::awaitable<Result<void>> readExactly(Stream& stream, std::span<std::uint8_t> out, std::string_view peer) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto [ec, n] = co_await stream.readSome(asio::buffer(out.data() + got, out.size() - got));
        // The peer hanging up gets a message of its own, since this is how some proxies refuse a
        // client.
        if (isEndOfStream(ec)) co_return std::unexpected(Error("connection closed during the handshake", ec));
        if (ec) co_return std::unexpected(ioError("read", peer, ec));
        got += n;
    }
    co_return ok();
}

// The bytes are not copied here, so the caller must keep them alive and unchanged until the await
// finishes.
asio::awaitable<Result<void>> writeBytes(Stream& stream, std::span<const std::uint8_t> bytes, std::string_view peer) {
    std::array buffers{asio::const_buffer(bytes.data(), bytes.size())};
    auto [ec, n] = co_await stream.writeAll(buffers);
    if (ec) co_return std::unexpected(ioError("write", peer, ec));
    co_return ok();
}

std::string_view socksReplyText(std::uint8_t code) {
    static constexpr std::array<std::string_view, 9> texts{"succeeded",
                                                           "general SOCKS server failure",
                                                           "connection not allowed by ruleset",
                                                           "network unreachable",
                                                           "host unreachable",
                                                           "connection refused",
                                                           "TTL expired",
                                                           "command not supported",
                                                           "address type not supported"};
    return code < texts.size() ? texts[code] : "unknown failure";
}

// The SOCKS5 greeting, optional user/password sub-negotiation (RFC 1929) and
// CONNECT request (RFC 1928); the target's name goes to the proxy unresolved.
asio::awaitable<Result<void>> socksConnect(Stream& stream, const Destination& destination, const http::Url& proxy,
                                           std::string_view peer) {
    constexpr std::uint8_t version = 5, noAuth = 0, userPassword = 2, noAcceptable = 0xff;
    const bool withCredentials = proxy.hasUser;
    if (withCredentials && (proxy.user.size() > 255 || proxy.password.size() > 255))
        co_return std::unexpected(Error("user name or password longer than 255 bytes"));

    std::vector<std::uint8_t> message{version, 1, noAuth};
    if (withCredentials) message = {version, 2, noAuth, userPassword};
    if (auto sent = co_await writeBytes(stream, message, peer); !sent) co_return sent;
    std::array<std::uint8_t, 2> choice{};
    if (auto got = co_await readExactly(stream, choice, peer); !got) co_return got;
    if (choice[0] != version) co_return std::unexpected(Error("not a SOCKS5 server"));
    if (choice[1] == noAcceptable) co_return std::unexpected(Error("no acceptable authentication methods"));

    if (choice[1] == userPassword) {
        if (!withCredentials) co_return std::unexpected(Error("proxy asks for a user name and password"));
        message = {1, static_cast<std::uint8_t>(proxy.user.size())};
        message.insert(message.end(), proxy.user.begin(), proxy.user.end());
        message.push_back(static_cast<std::uint8_t>(proxy.password.size()));
        message.insert(message.end(), proxy.password.begin(), proxy.password.end());
        if (auto sent = co_await writeBytes(stream, message, peer); !sent) co_return sent;
        std::array<std::uint8_t, 2> status{};
        if (auto got = co_await readExactly(stream, status, peer); !got) co_return got;
        if (status[1] != 0) co_return std::unexpected(Error("username/password authentication failed"));
    } else if (choice[1] != noAuth) {
        co_return std::unexpected(Error(fmt::format("unsupported authentication method {}", choice[1])));
    }

    constexpr std::uint8_t connectCommand = 1, ipv4 = 1, domainName = 3, ipv6 = 4;
    message = {version, connectCommand, 0};
    error_code notAnAddress;
    auto address = asio::ip::make_address(destination.host, notAnAddress);
    if (notAnAddress) {
        if (destination.host.size() > 255) co_return std::unexpected(Error("host name too long"));
        message.push_back(domainName);
        message.push_back(static_cast<std::uint8_t>(destination.host.size()));
        message.insert(message.end(), destination.host.begin(), destination.host.end());
    } else if (address.is_v4()) {
        message.push_back(ipv4);
        auto bytes = address.to_v4().to_bytes();
        message.insert(message.end(), bytes.begin(), bytes.end());
    } else {
        message.push_back(ipv6);
        auto bytes = address.to_v6().to_bytes();
        message.insert(message.end(), bytes.begin(), bytes.end());
    }
    auto port = static_cast<std::uint16_t>(std::stoul(destination.port));
    message.push_back(static_cast<std::uint8_t>(port >> 8));
    message.push_back(static_cast<std::uint8_t>(port & 0xff));
    if (auto sent = co_await writeBytes(stream, message, peer); !sent) co_return sent;

    std::array<std::uint8_t, 4> reply{};
    if (auto got = co_await readExactly(stream, reply, peer); !got) co_return got;
    if (reply[1] != 0)
        co_return std::unexpected(
            Error(fmt::format("connect to {}: {}", destination.authority, socksReplyText(reply[1]))));
    std::size_t boundLength = reply[3] == ipv4 ? 4 : reply[3] == ipv6 ? 16 : 0;
    if (reply[3] == domainName) {
        std::array<std::uint8_t, 1> length{};
        if (auto got = co_await readExactly(stream, length, peer); !got) co_return got;
        boundLength = length[0];
    }
    std::vector<std::uint8_t> bound(boundLength + 2);  // the bound address and port, unused
    co_return co_await readExactly(stream, bound, peer);
}

asio::awaitable<Result<void>> openTunnel(Stream& stream, const Destination& destination, const http::Url& proxy,
                                         std::string_view peer) {
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", destination.authority);
    if (auto credentials = basicAuthorization(proxy); !credentials.empty())
        request += fmt::format("Proxy-Authorization: {}\r\n", credentials);
    request += "\r\n";
    std::array buffers{asio::const_buffer(request.data(), request.size())};
    if (auto [ec, n] = co_await stream.writeAll(buffers); ec) co_return std::unexpected(ioError("write", peer, ec));

    ReadBuffer buffer(http::ReadBuffers::of(asio::query(stream.socket().get_executor(), asio::execution::context)));
    ResponseParser parser;
    parser.skip(true);  // an answer to CONNECT has no body
    bool answerStarted = false;
    if (auto head = co_await readHead(stream, buffer, parser, peer, answerStarted); !head) co_return head;
    if (parser.status / 100 != 2)
        co_return std::unexpected(
            Error(fmt::format("CONNECT {} answered with status {}", destination.authority, parser.status)));
    co_return ok();
}

// ALPN offers, in wire form. A backend may choose HTTP/2 unless the
// connection is to switch protocols; a proxy is always spoken to in HTTP/1.1
// (CONNECT and absolute-form requests).
constexpr std::string_view http2OrHttp1Protocols("\x02h2\x08http/1.1");
// Each name has its length in the byte before it: 8 for the eight characters of "http/1.1".
constexpr std::string_view http1Protocols("\x08http/1.1");

// Starts TLS on the stream with SNI, ALPN and a certificate check for `host`.
asio::awaitable<Result<void>> startTls(Stream& stream, asio::ssl::context& context, const std::string& host,
                                       std::string_view protocols) {
    SSL* ssl = stream.startTls(context);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protocols.data()),
                        static_cast<unsigned int>(protocols.size()));
    error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    auto ec = co_await stream.handshake();
    if (!ec) co_return ok();
    if (long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK)
        co_return std::unexpected(Error(
            fmt::format("tls: certificate of {} not accepted: {}", host, X509_verify_cert_error_string(verdict)), ec));
    co_return std::unexpected(Error(fmt::format("tls handshake with {}: {}", host, describe(ec)), ec));
}

// Reaches the target through the proxy; the stream ends up speaking to the
// target (or, for requests an http proxy forwards itself, to the proxy).
asio::awaitable<Result<void>> traverseProxy(Stream& stream, const Destination& destination, const http::Url& proxy,
                                            asio::ssl::context& tlsContext, std::string_view peer) {
    if (proxy.scheme == "socks5" || proxy.scheme == "socks5h")
        co_return co_await socksConnect(stream, destination, proxy, peer);
    if (proxy.scheme == "https")
        if (auto secured = co_await startTls(stream, tlsContext, proxy.hostname(), http1Protocols); !secured)
            co_return secured;
    if (destination.sendsThroughProxy()) co_return ok();
    co_return co_await openTunnel(stream, destination, proxy, peer);
}

// dial asks this before it connects, because traverseProxy would treat an unknown scheme like
// plain http.
bool isSupportedProxyScheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

}  // namespace

// Any scheme not named here, http among them, gets 80.
std::string defaultPort(std::string_view scheme) {
    if (scheme == "https") return "443";
    if (scheme == "socks5" || scheme == "socks5h") return "1080";
    return "80";
}

Destination makeDestination(const http::Url& target, const http::Url* proxy, std::string_view keyPrefix, bool upgrade) {
    Destination destination{.scheme = target.scheme,
                            .host = target.hostname(),
                            .port = target.port().empty() ? defaultPort(target.scheme) : target.port(),
                            .proxy = proxy,
                            .upgrade = upgrade};
    destination.authority = authorityOf(destination.host, destination.port);
    if (!proxy)  // built for every request, so without a format string
        destination.connectionKey.append(keyPrefix)
            .append(" ")
            .append(destination.scheme)
            .append("://")
            .append(destination.authority);
    else if (destination.sendsThroughProxy())  // every http target shares the proxy's connections
        destination.connectionKey = fmt::format("{} via {}://{}", keyPrefix, proxy->scheme, proxy->host);
    else
        destination.connectionKey = fmt::format("{} {}://{} via {}://{}", keyPrefix, destination.scheme,
                                                destination.authority, proxy->scheme, proxy->host);
    return destination;
}

// Returns an empty string when the URL has no user; callers take that as "send no header". A user
// with an empty password still gives a value.
std::string basicAuthorization(const http::Url& url) {
    if (!url.hasUser) return {};
    std::string credentials = url.user + ":" + url.password;
    // Base64 turns each 3 bytes, or the remainder, into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero: "a:b" needs 4 + 1 = 5 bytes. The returned length, 4, leaves out the zero,
    // which the resize then cuts off.
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(credentials.data()),
                                 static_cast<int>(credentials.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

asio::awaitable<Result<std::unique_ptr<BackendConnection>>> dial(const Destination& destination,
                                                                 std::shared_ptr<asio::ssl::context> tlsContext,
                                                                 http::ClientGone* clientGone, Protocols offered) {
    const http::Url* proxy = destination.proxy;
    // Errors on the way through a proxy name it (never its password).
    auto viaProxy = [&](Error error) {
        return std::unexpected(Error::wrap(fmt::format("proxy {}: ", proxy->host), error));
    };
    if (proxy && !isSupportedProxyScheme(proxy->scheme))
        co_return viaProxy(Error(fmt::format("unsupported proxy scheme {}", quote(proxy->scheme))));

    // One plain co_await: g++ 12 corrupts results awaited inside a ?: expression.
    std::string host = proxy ? proxy->hostname() : destination.host;
    std::string port = !proxy ? destination.port : proxy->port().empty() ? defaultPort(proxy->scheme) : proxy->port();
    auto socket = co_await connectTcp(host, port, clientGone);
    if (!socket) co_return proxy ? viaProxy(socket.error()) : std::unexpected(socket.error());

    auto connection = std::make_unique<BackendConnection>(
        BackendConnection{.tlsContext = std::move(tlsContext), .stream = Stream(std::move(*socket))});
    Stream& stream = connection->stream;
    connection->peer = peerAddress(stream.socket());
    connection->connectionKey = destination.connectionKey;
    ClientGoneGuard guard(clientGone, [&stream] { stream.close(); });

    auto executor = co_await asio::this_coro::executor;
    if (proxy) {
        StepDeadline deadline(executor, handshakeLimit, [&stream] { stream.close(); });
        auto reached = co_await traverseProxy(stream, destination, *proxy, *connection->tlsContext, connection->peer);
        if (clientLeft(clientGone)) co_return std::unexpected(canceledError());
        if (!reached) co_return viaProxy(deadline.explain(reached.error(), "handshake", handshakeLimit));
    }
    if (destination.scheme == "https") {
        StepDeadline deadline(executor, handshakeLimit, [&stream] { stream.close(); });
        auto protocols = offered == Protocols::http1Only ? http1Protocols : http2OrHttp1Protocols;
        auto secured = co_await startTls(stream, *connection->tlsContext, destination.host, protocols);
        if (clientLeft(clientGone)) co_return std::unexpected(canceledError());
        if (!secured)
            co_return std::unexpected(deadline.explain(
                secured.error(), fmt::format("tls handshake with {}", destination.host), handshakeLimit));
    }
    co_return connection;
}

}  // namespace junction::outbound
