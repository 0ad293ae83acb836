// The HTTP/2 session over TLS, as a listener that selects "h2" by ALPN runs
// it: curl's requests reach the handler and its answers come back whole, and
// a head HTTP/2 cannot carry as it stands is sent in the form it can; a
// session waiting for its client holds no read buffer.
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <chrono>
#include <future>
#include <memory>
#include <string_view>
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
#include "http/read_buffers.hpp"
#include "http/tls_loopback_client.hpp"
#include "http/tls_stream.hpp"
#include "http/worker.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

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

// A listener on a loopback port whose connections are TLS with a
// certificate made for the test, each served as HTTP/2 by `answer`.
class Http2ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir);
        output(
            fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                        "/CN=localhost -keyout {} -out {} 2>&1",
                        key, certificate));
        tls.use_certificate_chain_file(certificate);
        tls.use_private_key_file(key, asio::ssl::context::pem);
        SSL_CTX_set_alpn_select_cb(tls.native_handle(), selectH2, nullptr);
        asio::co_spawn(worker.context, serve(), asio::detached);
        loop = std::thread([this] { worker.context.run(); });
    }
    void TearDown() override {
        asio::post(worker.context, [this] { acceptor.close(); });
        worker.context.stop();
        loop.join();
        std::filesystem::remove_all(dir);
    }

    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(
                worker.context,
                [this, stream = std::make_shared<TlsStream>(std::move(socket),
                                                            tls.native_handle())]() -> asio::awaitable<void> {
                    auto [handshake, n] = co_await stream->handshake();
                    if (!handshake) co_await serveHttp2(*stream, {}, worker, handler, "127.0.0.1:1");
                },
                asio::detached);
        }
    }

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    std::string url() const { return fmt::format("https://127.0.0.1:{}", port()); }

    // The read buffers the worker has lent, once it has nothing else to do.
    std::size_t buffersInUse() {
        std::promise<std::size_t> count;
        asio::post(worker.context, [&] { count.set_value(ReadBuffers::of(worker.context).inUse()); });
        return count.get_future().get();
    }

    std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("junction-h2-tls-{}", ::getpid());
    std::string key = (dir / "key.pem").string(), certificate = (dir / "cert.pem").string();
    asio::ssl::context tls{asio::ssl::context::tls_server};
    Worker worker;
    tcp::acceptor acceptor{worker.context, {asio::ip::make_address("127.0.0.1"), 0}};
    std::shared_ptr<const Handler> handler = std::make_shared<const Handler>(answer);
    std::thread loop;
};

TEST_F(Http2ServerTest, ServesStreamsOverTls) {
    // Three requests on one connection, the last with a body.
    auto curl = fmt::format(
        "curl -sSk --http2 --max-time 10 -w ' %{{http_version}}\\n' {0}/a {0}/large --next "
        "-sSk --http2 --max-time 10 -w ' %{{http_version}}\\n' -d 12345 {0}/b",
        url());
    auto replies = output(curl);
    EXPECT_NE(replies.find("GET /a host=127.0.0.1:"), std::string::npos) << replies;
    EXPECT_NE(replies.find(std::string(300 * 1024, 'l') + " 2\n"), std::string::npos) << replies.size();
    EXPECT_NE(replies.find("POST /b host=127.0.0.1:"), std::string::npos) << replies;
    EXPECT_NE(replies.find("body=5\n 2\n"), std::string::npos) << replies;
    // Names in lower case, values without line breaks or the blanks around
    // them, and no field of an HTTP/1 connection: else curl refuses the answer.
    auto head = output(fmt::format("curl -sSik --http2 --max-time 10 {}/head", url()));
    EXPECT_TRUE(head.starts_with("HTTP/2 200")) << head;
    EXPECT_NE(head.find("\r\nx-spaced: spaced\r\nx-folded: one   two\r\n"), std::string::npos) << head;
    for (auto name : {"connection", "keep-alive", "upgrade", "transfer-encoding", "bad name"})
        EXPECT_EQ(head.find(name), std::string::npos) << name << " in " << head;
}

// A session waiting for the client's next frame waits for the socket, not
// in a read: it holds no read buffer, as on a plain connection.
TEST_F(Http2ServerTest, AnIdleSessionOverTlsHoldsNoReadBuffer) {
    TlsLoopbackClient client(port(), certificate);
    constexpr std::string_view emptySettings("\0\0\0\4\0\0\0\0\0", 9);
    client.send(std::string(http2Preface) + std::string(emptySettings));
    ASSERT_GE(client.receive(9).size(), 9u);  // the server's SETTINGS: its session runs
    std::size_t inUse = 1;
    for (int i = 0; i < 200 && (inUse = buffersInUse()) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(inUse, 0u);
}

}  // namespace
}  // namespace junction::http
