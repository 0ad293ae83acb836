#pragma once
// Parking: how a client connection waits between requests. A parked
// connection holds its socket and one pending wait for input, and nothing
// else: no read buffer, no request state, no coroutine frame. Input serves
// it again; an end of input drops it, and so does a close of the worker's
// idle connections (a graceful stop, or making room for new ones), which
// closes the longest idle first.
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "http/cancel.hpp"
#include "http/client_stream.hpp"
#include "http/worker.hpp"

namespace junction::http {

// Waits for the client's socket to become readable. Started once a request
// has been read whole, it tells of a client that leaves while the handler
// runs (end of input or an error, told apart from early input by a peek;
// under TLS a close_notify ends the input too).
// Still pending when the response is done, it is the wait the connection is
// parked in, so that falling idle costs no system call of its own. Starting
// a wait re-arms the socket in the event loop, so input or an end of input
// that arrived before (even with the request itself) is reported too; so is
// input the TLS layer of the connection holds already.
class InputWatch {
public:
    enum class Readiness { pending, input, ended };

    bool pending() const { return state_ && state_->readiness == Readiness::pending; }

    // Starts watching unless a watch runs already. `clientGone`, when not
    // null, is fired if the input ends before handlerDone(), and the socket
    // is looked at only until then.
    void start(ClientStream stream, ClientGone* clientGone);

    // The handler has returned: there is nobody left to tell of a departure.
    void handlerDone() {
        if (state_) state_->clientGone = nullptr;
    }

    // Ends a watch that is over and tells what it saw.
    Readiness end() { return std::exchange(state_, nullptr)->readiness; }

    // Ends the watch without waiting for it, so that other reads may follow.
    void cancel(boost::asio::ip::tcp::socket& socket);

    // Hands an idle connection over to the pending watch: `serveAgain` holds
    // the connection and runs when input arrives; when the input ends it is
    // dropped, and the connection with it.
    void park(std::move_only_function<void()> serveAgain) {
        // The pending wait keeps the state, and the state the connection.
        std::exchange(state_, nullptr)->serveAgain = std::move(serveAgain);
    }

private:
    // Owned by the pending wait.
    struct State {
        Readiness readiness = Readiness::pending;
        ClientGone* clientGone = nullptr;
        int socket = -1;                             // to tell an end of input from input while a handler runs
        TlsStream* tls = nullptr;                    // the same under TLS, where the records tell
        std::move_only_function<void()> serveAgain;  // while parked
    };
    static void readable(State& state, boost::system::error_code ec);

    std::shared_ptr<State> state_;
};

// A connection that serves several requests at once (HTTP/2), which alone
// can tell whether one is under way.
class SharedConnection {
public:
    // Ends the connection if no request of it is under way; true when it does.
    virtual bool closeIfIdle() = 0;

protected:
    ~SharedConnection() = default;
};

// A client connection's place in its worker's list, which runs from the
// connection idle for the shortest time to the one idle for the longest,
// and how far the connection's current request has come.
class ParkingSpot final : public ConnectionLink {
public:
    // readingHead: no request under way, but the next one's head is being read.
    // shared: the connection's requests are its own to count.
    enum class Phase { serving, readingHead, parked, shared };

    // Listed first, as a connection that has just been idle.
    ParkingSpot(Worker& worker, boost::asio::ip::tcp::socket& socket);
    ParkingSpot(Worker& worker, boost::asio::ip::tcp::socket& socket, SharedConnection& shared)
        : ParkingSpot(worker, socket) {
        phase = Phase::shared;
        shared_ = &shared;
    }
    ~ParkingSpot() { unlink(); }

    // The connection has fallen idle: it moves to the front of the list.
    void park() {
        phase = Phase::parked;
        unlink();
        insertAfter(list_);
    }
    // Ends the connection if no request of it is under way: parked with no
    // input waiting (its watch then drops it), or waiting for the rest of a
    // head (its read then fails). True when it does.
    bool closeIfIdle();

    Phase phase = Phase::serving;

private:
    ConnectionLink& list_;
    boost::asio::ip::tcp::socket& socket_;
    SharedConnection* shared_ = nullptr;
};

}  // namespace junction::http
