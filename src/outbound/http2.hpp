#pragma once
// HTTP/2 to TLS backends that select it by ALPN. A worker keeps one
// connection per backend (per connection key) and shares it among its concurrent
// requests, each of which is one stream; a response body is handed on as
// its DATA frames arrive, and the flow-control window opens only as the
// body is read, so a slow client slows the backend instead of filling memory.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "outbound/http1.hpp"

namespace junction::outbound {

class Http2Connection;

// The HTTP/2 connections of one worker, by connection key. Like IdleConnections it is
// touched by its worker's thread only and dies with the io_context.
class Http2Connections : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Http2Connections(asio::execution_context& context) : service(context) {}

    static Http2Connections& of(asio::execution_context& context) {
        return asio::use_service<Http2Connections>(context);
    }

    // A connection under `key` with room for one more stream, or null when
    // the caller should take an HTTP/1 connection or dial. While a backend
    // that may speak HTTP/2 is being dialed, waits for that dial instead of
    // opening a second connection beside it. The request that was sent
    // more often (`resends`) waits ahead: the first streams of the new
    // connection are the ones within a per-connection limit that refused it.
    asio::awaitable<std::shared_ptr<Http2Connection>> find(const std::string& key, http::ClientGone* clientGone,
                                                           int resends);

    // Tells find() that a connection under `key` is being dialed, for as
    // long as it lives; its end wakes the requests waiting for the dial.
    class PendingDial {
    public:
        PendingDial(Http2Connections& connections, std::string key);
        ~PendingDial();
        PendingDial(const PendingDial&) = delete;
        PendingDial& operator=(const PendingDial&) = delete;
        // The backend chose HTTP/1.1: later requests need not wait for dials.
        void choseHttp1();

    private:
        Http2Connections& connections_;
        std::string key_;
    };

    // Starts HTTP/2 on a freshly dialed connection whose backend selected it
    // and keeps it for the later requests under its connection key.
    std::shared_ptr<Http2Connection> adopt(std::unique_ptr<BackendConnection> connection);

private:
    struct Backend {
        std::vector<std::shared_ptr<Http2Connection>> connections;
        int dialsUnderWay = 0;
        bool speaksHttp1 = false;
        Clock::time_point lastAsked{};  // what was learnt is forgotten after a long silence
        struct Waiter {
            asio::steady_timer* dialEnded;
            int resends;
        };
        std::vector<Waiter> waitingForDial;  // in the order they are woken
    };

    void shutdown() override;
    // Forgets dead connections and closes those idle for longer than the
    // idle timeout, at most once a second; backends nobody asked for during
    // that time are forgotten too (those of a replaced transport).
    void sweep(Clock::time_point now);

    std::unordered_map<std::string, Backend> backends_;
    Clock::time_point nextSweep_{};
};

// Sends the request as a new stream on `connection` and waits for the final
// response head, relaying informational ones to request.informational.
// request.body must outlive the response: it is sent as the window allows.
asio::awaitable<ExchangeResult> exchangeHttp2(std::shared_ptr<Http2Connection> connection,
                                              http::OutboundRequest& request, bool askGzip);

}  // namespace junction::outbound
