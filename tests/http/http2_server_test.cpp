// The HTTP/2 session over TLS, as a listener that selects "h2" by ALPN runs
// it: curl's requests reach the handler and its answers come back whole, and
// a head HTTP/2 cannot carry as it stands is sent in the form it can.
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/http2_server.hpp"
#include "http/tls_stream.hpp"
#include "http/worker.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What a shell command printed (bounded in time by the command itself).
std::string output(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[4096];
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    return out;
}

int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
             void*) {
    static constexpr unsigned char h2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, h2, sizeof h2, in, inLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

asio::awaitable<void> answer(ResponseWriter& w, Request& r) {
    auto body = co_await r.body.receiveAll();
    EXPECT_TRUE(body);
    w.header().set("Content-Type", "text/plain");
    auto whole = r.body.whole();
    std::string text = fmt::format("{} {} host={} body={}\n", r.method, r.path, r.host, whole ? whole->size() : 0);
    if (r.path == "/large") text += std::string(300 * 1024, 'l');
    if (r.path == "/head") {
        for (auto name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Bad Name"})
            w.header().add(name, "x");
        w.header().add("X-Spaced", " \tspaced \r\n");
        w.header().add("X-Folded", "one\r\n two");
    }
    (void)co_await w.write(text);
}

TEST(Http2ServerTest, ServesStreamsOverTls) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("junction-h2-tls-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto key = (dir / "key.pem").string(), certificate = (dir / "cert.pem").string();
    output(
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                    "/CN=localhost -keyout {} -out {} 2>&1",
                    key, certificate));
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(certificate);
    tls.use_private_key_file(key, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), selectH2, nullptr);

    Worker worker;
    tcp::acceptor acceptor(worker.context, {asio::ip::make_address("127.0.0.1"), 0});
    auto handler = std::make_shared<const Handler>(answer);
    auto serve = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(
                worker.context,
                [&, stream = std::make_shared<TlsStream>(std::move(socket),
                                                         tls.native_handle())]() -> asio::awaitable<void> {
                    auto [handshake, n] = co_await stream->handshake();
                    if (!handshake) co_await serveHttp2(*stream, {}, worker, handler, "127.0.0.1:1");
                },
                asio::detached);
        }
    };
    asio::co_spawn(worker.context, serve(), asio::detached);
    std::thread loop([&] { worker.context.run(); });

    auto url = fmt::format("https://127.0.0.1:{}", acceptor.local_endpoint().port());
    // Three requests on one connection, the last with a body.
    auto curl = fmt::format(
        "curl -sSk --http2 --max-time 10 -w ' %{{http_version}}\\n' {0}/a {0}/large --next "
        "-sSk --http2 --max-time 10 -w ' %{{http_version}}\\n' -d 12345 {0}/b",
        url);
    auto replies = output(curl);
    EXPECT_NE(replies.find("GET /a host=127.0.0.1:"), std::string::npos) << replies;
    EXPECT_NE(replies.find(std::string(300 * 1024, 'l') + " 2\n"), std::string::npos) << replies.size();
    EXPECT_NE(replies.find("POST /b host=127.0.0.1:"), std::string::npos) << replies;
    EXPECT_NE(replies.find("body=5\n 2\n"), std::string::npos) << replies;
    // Names in lower case, values without line breaks or the blanks around
    // them, and no field of an HTTP/1 connection: else curl refuses the answer.
    auto head = output(fmt::format("curl -sSik --http2 --max-time 10 {}/head", url));
    EXPECT_TRUE(head.starts_with("HTTP/2 200")) << head;
    EXPECT_NE(head.find("\r\nx-spaced: spaced\r\nx-folded: one   two\r\n"), std::string::npos) << head;
    for (auto name : {"connection", "keep-alive", "upgrade", "transfer-encoding", "bad name"})
        EXPECT_EQ(head.find(name), std::string::npos) << name << " in " << head;

    asio::post(worker.context, [&] { acceptor.close(); });
    worker.context.stop();
    loop.join();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace junction::http
