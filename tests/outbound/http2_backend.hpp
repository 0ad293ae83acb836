/*
 * Runs a scriptable HTTP/2 server over TLS for tests. FakeServer accepts a connection and calls
 * serve() on a thread of its own; after the handshake, runSession() loops over progress(), sending
 * and reading. nghttp2 callbacks collect each stream's request in an Exchange and ask the handler
 * for a reply once the request ends; progress() then submits the head and readReply() supplies the
 * body. A connection's Session is touched only by its thread, while recorded requests and resets
 * are shared under mutex_ and the counters are atomic.
 */
#pragma once
// A TLS backend that speaks HTTP/2 only (ALPN "h2" and nothing else), with a
// scripted reply per request. Each connection runs an HTTP/2 server session
// on its own thread over blocking TLS. It can end each connection after a
// number of streams, as servers with a per-connection request limit do.
#include <nghttp2/nghttp2.h>

#include <deque>
#include <map>

#include "outbound/relays.hpp"

namespace junction::outbound::fakes {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Http2Request {
    Fields headers;  // as received, pseudo-headers included
    std::string body;

    // Returns the first match, and an empty string both for an absent field and for one with an
    // empty value; has() tells the two apart.
    std::string get(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return {};
    }
    bool has(std::string_view name) const {
        for (const auto& field : headers)
            if (field.first == name) return true;
        return false;
    }
};

// A nonzero resetWith wins over the other contents: no head, informational response or body is
// sent. `released` must be set whenever piecesBeforeHold can be reached, since calling an empty
// std::function throws; with the default SIZE_MAX it is never called.
struct Http2Reply {
    int status = 200;
    Fields headers;
    std::vector<std::string> body;  // each piece goes out as its own DATA frame
    Fields trailers;
    std::vector<std::pair<int, Fields>> informational;  // 1xx heads sent before the reply
    std::uint32_t resetWith = 0;                        // nonzero: RST_STREAM with this code instead of a reply
    bool resetAfterBody = false;                        // RST_STREAM INTERNAL_ERROR in place of the body's end
    bool goAwayAfter = false;                           // GOAWAY once the reply is done, then the connection closes
    // Pieces sent before the reply waits for `released`; 0 holds the head as well.
    std::size_t piecesBeforeHold = SIZE_MAX;
    std::function<bool()> released;
};

class Http2Backend {
public:
    using Handler = std::function<Http2Reply(const Http2Request&)>;

    // `certificate` holds two PEM file paths, the chain first and the private key second. SIGPIPE
    // is ignored for the whole process because SSL_write on a connection the client has closed
    // would otherwise kill the test program.
    Http2Backend(std::pair<std::string, std::string> certificate, Handler handler,
                 std::uint32_t maxConcurrentStreams = 100)
        : context_(SSL_CTX_new(TLS_server_method())),
          handler_(std::move(handler)),
          maxConcurrentStreams_(maxConcurrentStreams),
          server_([this](Peer& peer) { serve(peer); }) {
        ::signal(SIGPIPE, SIG_IGN);
        SSL_CTX_use_certificate_chain_file(context_, certificate.first.c_str());
        SSL_CTX_use_PrivateKey_file(context_, certificate.second.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_alpn_select_cb(context_, selectH2Only, nullptr);
    }
    ~Http2Backend() { SSL_CTX_free(context_); }

    // From now on each connection takes `streams` requests, then sends
    // GOAWAY naming the last of them, leaves later streams unprocessed (reset
    // with REFUSED_STREAM) and closes once its streams are answered.
    void endConnectionsAfter(std::size_t streams) { streamsPerConnection_ = streams; }

    int port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    // Counts connections from the end of their TLS handshake until their session ends, whereas
    // accepted() also includes failed handshakes and never goes down.
    int openConnections() const { return openSessions_; }
    std::string url(std::string_view path = "/") const {
        return "https://localhost:" + std::to_string(port()) + std::string(path);
    }
    std::vector<Http2Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Body bytes handed to the session so far; it takes them only as the
    // client's flow-control window allows.
    std::size_t bodyBytesSent() const { return bodyBytesSent_; }
    // Error codes of streams the client closed with RST_STREAM.
    std::vector<std::uint32_t> resetsByClient() const {
        std::lock_guard lock(mutex_);
        return resetsByClient_;
    }

private:
    // State of one stream. `reply` stays empty until the request has ended; nextPiece and offset
    // mark the next body byte to send, and `deferred` says that nghttp2 has stopped asking for
    // body data until it is resumed.
    struct Exchange {
        Http2Request request;
        std::optional<Http2Reply> reply;
        bool headSent = false;
        std::size_t nextPiece = 0;
        std::size_t offset = 0;
        bool deferred = false;
        bool refused = false;  // past the connection's limit: never processed
    };

    // Passed to nghttp2 as the user pointer, through which the callbacks reach both the
    // connection's streams and the backend.
    struct Session {
        Http2Backend* backend;
        nghttp2_session* session = nullptr;
        std::map<std::int32_t, Exchange> exchanges;
        std::size_t streamsTaken = 0;
    };

    static int selectH2Only(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                            unsigned int inLength, void*) {
        unsigned char* selected = nullptr;
        // ALPN lists put a length byte before each name, and sizeof minus 1 leaves out the
        // terminating zero. The array is static because `selected` may point into it after this
        // function returns.
        static constexpr unsigned char h2[] = "\x02h2";
        if (SSL_select_next_proto(&selected, outLength, h2, sizeof h2 - 1, in, inLength) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }

    static Session& sessionOf(void* user) { return *static_cast<Session*>(user); }

    // The entry only points at the two strings. Without the NO_COPY flags nghttp2 copies them when
    // a frame is submitted, so they need to live just until that call returns.
    static nghttp2_nv field(const std::string& name, const std::string& value) {
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                NGHTTP2_NV_FLAG_NONE};
    }

    static std::vector<nghttp2_nv> fieldsOf(const Fields& fields) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) nva.push_back(field(name, value));
        return nva;
    }

    // nghttp2 calls this when it has room for a DATA frame. A call never mixes two pieces, and a
    // piece longer than `length` takes several: with a length of 16384, a piece of 20000 bytes
    // goes out as 16384 and then 3616.
    static ssize_t readReply(nghttp2_session* session, std::int32_t id, std::uint8_t* out, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto& exchange = sessionOf(user).exchanges.at(id);
        auto& reply = *exchange.reply;
        // Tested before the end of the body, so a hold equal to the number of pieces sends them
        // all but keeps the stream open. With a hold of 1, piece 0 goes out and the next call
        // defers.
        if (exchange.nextPiece >= reply.piecesBeforeHold && !reply.released()) {
            exchange.deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        if (exchange.nextPiece == reply.body.size()) {
            // This error makes nghttp2 reset just this stream with INTERNAL_ERROR; other streams
            // on the connection go on.
            if (reply.resetAfterBody) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // EOF alone would put END_STREAM on this DATA frame and leave no place for trailers.
            // NO_END_STREAM holds it back, and the trailer frame ends the stream instead.
            if (!reply.trailers.empty()) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                auto nva = fieldsOf(reply.trailers);
                nghttp2_submit_trailer(session, id, nva.data(), nva.size());
            }
            return 0;
        }
        const std::string& piece = reply.body[exchange.nextPiece];
        std::size_t n = std::min(length, piece.size() - exchange.offset);
        std::copy_n(piece.data() + exchange.offset, n, out);
        exchange.offset += n;
        sessionOf(user).backend->bodyBytesSent_ += n;
        if (exchange.offset == piece.size()) {
            ++exchange.nextPiece;
            exchange.offset = 0;
        }
        return static_cast<ssize_t>(n);
    }

    // Sends what may go out now: replies whose head was held, deferred bodies.
    static void progress(Session& s) {
        // The submit calls below only queue frames. The stream-close callback, which erases
        // exchanges, runs during mem_send or mem_recv, so the map does not change under this loop.
        for (auto& [id, exchange] : s.exchanges) {
            if (!exchange.reply) continue;
            auto& reply = *exchange.reply;
            if (!exchange.headSent) {
                if (reply.piecesBeforeHold == 0 && !reply.released()) continue;
                // Set before either branch, so that a reset or a head is submitted once even
                // though progress() runs on each turn of the connection's loop.
                exchange.headSent = true;
                if (reply.resetWith) {
                    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, reply.resetWith);
                    continue;
                }
                for (auto& [code, fields] : reply.informational) {
                    Fields head{{":status", std::to_string(code)}};
                    head.insert(head.end(), fields.begin(), fields.end());
                    auto nva = fieldsOf(head);
                    // Sent without END_STREAM, which leaves the stream open for further
                    // informational heads and the final one.
                    nghttp2_submit_headers(s.session, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(), nullptr);
                }
                Fields head{{":status", std::to_string(reply.status)}};
                head.insert(head.end(), reply.headers.begin(), reply.headers.end());
                auto nva = fieldsOf(head);
                // The source pointer stays null because readReply() finds the reply by stream id.
                // A provider is passed even for an empty body, so END_STREAM then comes on an
                // empty DATA frame and not on the head.
                nghttp2_data_provider body{.source = {.ptr = nullptr}, .read_callback = readReply};
                nghttp2_submit_response(s.session, id, nva.data(), nva.size(), &body);
            } else if (exchange.deferred && reply.released()) {
                exchange.deferred = false;
                // nghttp2 does not call readReply() again for a deferred stream until it is
                // resumed here.
                nghttp2_session_resume_data(s.session, id);
            }
        }
    }

    void serve(Peer& peer) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, peer.fd());
        // A client that does not offer h2 fails here, through selectH2Only(), and never reaches a
        // session. SSL_free leaves the socket open, as FakeServer owns and closes it.
        if (SSL_accept(ssl) == 1) runSession(ssl, peer.fd());
        SSL_free(ssl);
    }

    void runSession(SSL* ssl, int fd) {
        ++openSessions_;
        Session s{.backend = this};
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, [](nghttp2_session* session,
                                                                              const nghttp2_frame* frame, void* user) {
            // Trailers also arrive as HEADERS, but in another category; counting them would use up
            // the connection's limit twice for one request.
            if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
            auto& s = sessionOf(user);
            auto& exchange = s.exchanges[frame->hd.stream_id];
            // With a limit of 2, the first stream only raises streamsTaken to 1, the second makes
            // it 2 and submits a GOAWAY naming itself, and a third that gets this far is reset.
            const std::size_t limit = s.backend->streamsPerConnection_;
            if (limit == 0) return 0;
            if (s.streamsTaken == limit) {
                // Streams that crossed the GOAWAY on the wire.
                exchange.refused = true;
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            } else if (++s.streamsTaken == limit) {
                nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
            }
            return 0;
        });
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks,
            [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
               const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
                // nghttp2 owns the name and value only during the callback, hence the copies.
                // Request trailers come through here too and are appended to the same list.
                sessionOf(user).exchanges[frame->hd.stream_id].request.headers.emplace_back(
                    std::string(reinterpret_cast<const char*>(name), nameLength),
                    std::string(reinterpret_cast<const char*>(value), valueLength));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                          void* user) {
                sessionOf(user).exchanges[id].request.body.append(reinterpret_cast<const char*>(data), length);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
                auto& s = sessionOf(user);
                // A request without a body or with trailers ends on HEADERS, others on DATA.
                bool requestEnds = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                   (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
                if (!requestEnds) return 0;
                auto& exchange = s.exchanges[frame->hd.stream_id];
                if (exchange.refused) return 0;
                {
                    std::lock_guard lock(s.backend->mutex_);
                    s.backend->requests_.push_back(exchange.request);
                }
                // Called with mutex_ released, so a handler may call requests() without deadlock.
                // It runs on the connection's thread: it holds up that connection while it works,
                // and handlers of several connections may run at once.
                exchange.reply = s.backend->handler_(exchange.request);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t errorCode, void* user) {
                auto& s = sessionOf(user);
                auto& exchange = s.exchanges[id];
                // A reset the client sent, not one of our own replies.
                if (errorCode != NGHTTP2_NO_ERROR && !(exchange.reply && exchange.reply->resetWith)) {
                    std::lock_guard lock(s.backend->mutex_);
                    s.backend->resetsByClient_.push_back(errorCode);
                }
                // Terminating only when the stream closes lets the reply go out first. Afterwards
                // nghttp2 wants neither to read nor to write, which ends the loop in runSession().
                if (exchange.reply && exchange.reply->goAwayAfter)
                    nghttp2_session_terminate_session(s.session, NGHTTP2_NO_ERROR);
                // Comes last because `exchange` refers to the entry removed here.
                s.exchanges.erase(id);
                return 0;
            });
        nghttp2_session_server_new(&s.session, callbacks, &s);
        // The session keeps its own copy of the callbacks, so the table can go at once.
        nghttp2_session_callbacks_del(callbacks);
        // A server has to open with a SETTINGS frame; this one also tells the client how many
        // streams it may have open at a time.
        nghttp2_settings_entry limit{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams_};
        nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, &limit, 1);

        std::vector<char> buffer(16384);
        for (;;) {
            // Runs before sending, so that replies made by the last read or released since then go
            // out in this turn.
            progress(s);
            const std::uint8_t* data;
            ssize_t n;
            bool writable = true;
            // mem_send returns one chunk at a time, valid until the next call, and 0 when nothing
            // is left or flow control blocks the rest.
            while (writable && (n = nghttp2_session_mem_send(s.session, &data)) > 0)
                writable = SSL_write(ssl, data, static_cast<int>(n)) == n;
            if (!writable || (!nghttp2_session_want_read(s.session) && !nghttp2_session_want_write(s.session))) break;
            // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling
            // then could wait for data that is already here.
            if (SSL_pending(ssl) == 0) {
                // Short waits, so that held replies are looked at again soon.
                pollfd readable{fd, POLLIN, 0};
                // A timeout goes back to progress(), so a released reply waits about 10 ms at most
                // on an idle connection.
                if (::poll(&readable, 1, 10) == 0) continue;
            }
            int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (got <= 0) break;
            if (nghttp2_session_mem_recv(s.session, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                         static_cast<std::size_t>(got)) < 0)
                break;
        }
        nghttp2_session_del(s.session);
        --openSessions_;
    }

    SSL_CTX* context_;
    Handler handler_;
    std::uint32_t maxConcurrentStreams_;
    // Atomic because the connection threads write these while the test's thread reads or sets them
    // without taking mutex_.
    std::atomic<std::size_t> bodyBytesSent_{0};
    std::atomic<std::size_t> streamsPerConnection_{0};  // 0: connections take any number of streams
    std::atomic<int> openSessions_{0};
    mutable std::mutex mutex_;  // guards requests_ and resetsByClient_
    std::vector<Http2Request> requests_;
    std::vector<std::uint32_t> resetsByClient_;
    FakeServer server_;  // last: its sessions end before the members they use
};

}  // namespace junction::outbound::fakes
