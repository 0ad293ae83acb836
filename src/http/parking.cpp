#include "http/parking.hpp"

#include <sys/socket.h>

#include <limits>

#include <boost/asio/post.hpp>

#include "http/client_connection.hpp"
#include "http/tls_stream.hpp"

namespace junction::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

void InputWatch::start(ClientStream stream, ClientGone* clientGone) {
    if (state_) return;
    state_ = std::make_shared<State>();
    state_->clientGone = clientGone;
    state_->socket = stream.socket->native_handle();
    state_->tls = stream.tls;
    auto report = [state = state_](error_code ec) { readable(*state, ec); };
    // The socket would not tell of it: told on the next turn of the loop, as the socket's readiness would be.
    if (stream.holdsInput())
        asio::post(stream.socket->get_executor(), [report] { report({}); });
    else
        stream.socket->async_wait(tcp::socket::wait_read, std::move(report));
}

void InputWatch::cancel(tcp::socket& socket) {
    if (pending()) {
        error_code ignored;
        socket.cancel(ignored);
    }
    state_.reset();
}

void InputWatch::readable(State& state, error_code ec) {
    bool ended = static_cast<bool>(ec);
    if (!ended && state.clientGone) {
        // While the handler runs the connection is alive and its socket open:
        // an end of input means the client has gone, input is pipelined.
        char byte;
        ended = state.tls ? state.tls->inputEnded() : ::recv(state.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    state.readiness = ended ? Readiness::ended : Readiness::input;
    if (ended && state.clientGone) state.clientGone->fire();
    // A parked connection is served again (its first read tells an end of
    // input), or dropped with its socket.
    if (!state.serveAgain) return;
    if (ended)
        state.serveAgain = nullptr;
    else
        state.serveAgain();
}

ParkingSpot::ParkingSpot(Worker& worker, tcp::socket& socket) : list_(worker.connections), socket_(socket) {
    insertAfter(list_);
}

bool ParkingSpot::closeIfIdle() {
    if (phase == Phase::shared) return shared_->closeIfIdle();
    error_code ec;
    bool idle = phase == Phase::readingHead || (phase == Phase::parked && socket_.available(ec) == 0);
    if (!idle) return false;
    socket_.cancel(ec);
    return true;
}

void closeIdleConnections(Worker& worker) { closeLongestIdle(worker, std::numeric_limits<std::size_t>::max()); }

std::size_t closeLongestIdle(Worker& worker, std::size_t count) {
    std::size_t closed = 0;
    for (ConnectionLink* link = worker.connections.previous; link != &worker.connections && closed < count;
         link = link->previous)
        if (static_cast<ParkingSpot*>(link)->closeIfIdle()) ++closed;
    return closed;
}

}  // namespace junction::http
