#include "http/server.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <latch>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/client_connection.hpp"
#include "http/worker.hpp"
#include "log/logger.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::size_t cpusAllowed() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// System messages read "address already in use", as inside a longer text.
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
    return text;
}

Error listenError(std::string_view address, std::string_view what, const error_code& ec) {
    return Error(fmt::format("listen tcp {}: {}: {}", address, what, lowerFirst(ec.message())),
                 std::error_code(ec.value(), std::system_category()));
}

// An accepted descriptor on its way to a worker; closed if it never arrives.
struct AcceptedSocket {
    int fd;
    explicit AcceptedSocket(int descriptor) : fd(descriptor) {}
    AcceptedSocket(AcceptedSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~AcceptedSocket() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

Workers::Workers() : Workers(cpusAllowed()) {}

Workers::Workers(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) workers_.push_back(std::make_unique<Worker>());
}

Workers::~Workers() {
    for (auto& worker : workers_) worker->context.stop();
    for (auto& thread : threads_) thread.join();
}

void Workers::limitBodies(std::uint64_t maxBodySize) {
    for (auto& worker : workers_) worker->maxBodySize = maxBodySize;
}

void Workers::start() {
    for (auto& worker : workers_)
        threads_.emplace_back([&context = worker->context] {
            // Log lines of one turn of the loop are written with one call.
            log::gatherLines([&context] { asio::post(context, log::flushGathered); });
            auto keepRunning = asio::make_work_guard(context);
            context.run();
        });
}

void Workers::runOnEach(const std::function<void()>& task) {
    for (auto& worker : workers_) asio::post(worker->context, task);
}

void Workers::runOnEachAndWait(const std::function<void()>& task) {
    std::latch done(static_cast<std::ptrdiff_t>(workers_.size()));
    runOnEach([&] {
        task();
        done.count_down();
    });
    done.wait();
}

void Workers::drain() {
    // Listening sockets live on the first worker and are closed there, so
    // queueing the drain behind the closes there sees every connection they
    // accepted dealt out before it.
    asio::post(workers_.front()->context, [this] {
        for (auto& worker : workers_)
            asio::post(worker->context, [&worker = *worker] {
                worker.draining = true;
                closeIdleConnections(worker);
            });
    });
}

Worker& Workers::next() { return *workers_[nextIndex_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]; }

// The listening socket lives on the first worker; the accept loop shares it
// so that it stays valid until the loop has seen it closed.
struct SocketAndLoop {
    SocketAndLoop(Workers& all, std::string addressText)
        : workers(all), address(std::move(addressText)), acceptor(all.at(0).context) {}
    Workers& workers;
    std::string address;
    tcp::acceptor acceptor;
};

namespace {

bool acceptRetriesAtOnce(int error) {
    // Errors of the connection being accepted, not of the listening socket.
    switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: return true;
    default: return false;
    }
}

// Descriptors kept free for backend connections and the admin API.
constexpr int descriptorReserve = 64;

// Keeps client connections out of the descriptor reserve. Descriptors are
// numbered lowest free first, so one accepted at number n means at least
// n + 1 are open: past limit - reserve, the client connections idle for the
// longest are closed on every worker to make room, at most every 50 ms.
// One line is logged per episode of pressure. An episode ends only after a
// quiet spell: the relief frees low descriptor numbers, so a low number
// accepted right after it says nothing about the flood being over.
class DescriptorPressure {
public:
    explicit DescriptorPressure(Workers& workers) : workers_(workers) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            firstReserved_ = static_cast<int>(limit.rlim_cur) - descriptorReserve;
    }

    // After each accepted descriptor.
    void accepted(int fd) {
        if (fd >= firstReserved_)
            relieve(fmt::format("{} descriptors open of {}", fd + 1, firstReserved_ + descriptorReserve));
    }
    // After an accept that failed for lack of descriptors or memory.
    void refused(const std::error_code& cause) { relieve(lowerFirst(cause.message())); }

private:
    static constexpr auto episodeEndsAfter = std::chrono::seconds(10);
    static constexpr auto reliefInterval = std::chrono::milliseconds(50);

    void relieve(const std::string& why) {
        auto now = std::chrono::steady_clock::now();
        bool newEpisode = now - std::exchange(lastPressure_, now) >= episodeEndsAfter;
        if (newEpisode) log::printf("http: Accept error: {}; closing the longest-idle client connections", why);
        if (now - lastRelief_ < reliefInterval) return;
        lastRelief_ = now;
        std::size_t each = 2 * descriptorReserve / workers_.size() + 1;
        for (std::size_t i = 0; i < workers_.size(); ++i)
            asio::post(workers_.at(i).context, [&worker = workers_.at(i), each] { closeLongestIdle(worker, each); });
    }

    Workers& workers_;
    int firstReserved_ = std::numeric_limits<int>::max();
    // Far enough in the past that the first pressure opens an episode.
    std::chrono::steady_clock::time_point lastPressure_ = std::chrono::steady_clock::now() - episodeEndsAfter;
    std::chrono::steady_clock::time_point lastRelief_{};
};

asio::awaitable<void> acceptLoop(std::shared_ptr<SocketAndLoop> listening, std::shared_ptr<const Handler> handler,
                                 std::function<void(const Error&)> onFailure, std::shared_ptr<const TlsChoice> tls) {
    auto& acceptor = listening->acceptor;
    bool ipv6 = acceptor.local_endpoint().protocol() == tcp::v6();
    asio::steady_timer pause(acceptor.get_executor());
    DescriptorPressure pressure(listening->workers);
    for (;;) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;  // the server was destroyed
        if (ec) {
            onFailure(Error::system("accept", ec));
            co_return;
        }
        for (;;) {
            int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                pressure.accepted(fd);
                Worker& worker = listening->workers.next();
                asio::post(worker.context, [&worker, socket = AcceptedSocket(fd), ipv6, handler, tls]() mutable {
                    serveConnection(worker, socket.release(), ipv6, handler, *tls ? (*tls)() : nullptr);
                });
                continue;
            }
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            if (acceptRetriesAtOnce(error)) continue;
            auto cause = std::error_code(error, std::system_category());
            if (!outOfLocalResources(cause)) {
                onFailure(
                    Error(fmt::format("accept tcp {}: {}", listening->address, lowerFirst(cause.message())), cause));
                co_return;
            }
            // Out of descriptors or memory: make room, and try again once
            // the workers have had a moment to close connections.
            pressure.refused(cause);
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            break;
        }
    }
}

// Splits "host:port" and "[v6]:port"; an empty host means every interface.
// The port is left to the caller to check.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = address.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// Where to bind, in order of preference: every interface is the IPv6 any
// address taking IPv4 too, or the IPv4 one on a host without IPv6; a name
// binds its first IPv4 address when it has one.
Result<std::vector<tcp::endpoint>> candidateEndpoints(std::string_view address) {
    auto parts = splitHostPort(address);
    if (!parts) return std::unexpected(Error(fmt::format("listen tcp: address {}: missing port in address", address)));
    auto& [host, port] = *parts;
    // Checked here, as the resolver would wrap a number past 65535, take 0
    // as any free port and a name as a service.
    std::uint16_t number = 0;
    auto [end, invalid] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (invalid != std::errc() || end != port.data() + port.size() || number == 0)
        return std::unexpected(Error(fmt::format("listen tcp: address {}: invalid port", address)));
    asio::io_context resolving;
    tcp::resolver resolver(resolving);
    error_code ec;
    auto results = resolver.resolve(host.empty() ? std::string("0.0.0.0") : host, port, tcp::resolver::passive, ec);
    if (ec)
        return std::unexpected(Error(fmt::format("listen tcp: lookup {}: {}", address, lowerFirst(ec.message())),
                                     std::error_code(ec.value(), std::system_category())));
    std::vector<tcp::endpoint> endpoints;
    if (host.empty()) endpoints.emplace_back(tcp::v6(), results.begin()->endpoint().port());
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) endpoints.push_back(entry.endpoint());
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v6()) endpoints.push_back(entry.endpoint());
    return endpoints;
}

}  // namespace

Result<std::unique_ptr<ListeningSocket>> ListeningSocket::bind(Workers& workers, std::string_view address) {
    auto endpoints = candidateEndpoints(address);
    if (!endpoints) return std::unexpected(endpoints.error());
    auto listening = std::make_shared<SocketAndLoop>(workers, std::string(address));
    auto& acceptor = listening->acceptor;
    error_code ec;
    auto endpoint = endpoints->begin();
    for (; endpoint != endpoints->end(); ++endpoint) {
        acceptor.open(endpoint->protocol(), ec);
        if (ec != asio::error::address_family_not_supported) break;
    }
    if (ec) return std::unexpected(listenError(address, "socket", ec));
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint->address().is_v6() && endpoint->address().is_unspecified())
        acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(*endpoint, ec);
    if (ec) return std::unexpected(listenError(address, "bind", ec));
    acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return std::unexpected(listenError(address, "listen", ec));
    acceptor.non_blocking(true, ec);
    return std::unique_ptr<ListeningSocket>(new ListeningSocket(std::move(listening)));
}

Result<void> ListeningSocket::checkAddress(std::string_view address) {
    auto endpoints = candidateEndpoints(address);
    if (!endpoints) return std::unexpected(endpoints.error());
    return ok();
}

ListeningSocket::~ListeningSocket() { close(); }

void ListeningSocket::close() {
    asio::post(listening_->acceptor.get_executor(), [listening = listening_] {
        error_code ignored;
        listening->acceptor.close(ignored);
    });
}

std::uint16_t ListeningSocket::port() const {
    error_code ec;
    return listening_->acceptor.local_endpoint(ec).port();
}

void ListeningSocket::start(Handler handler, std::function<void(const Error&)> onFailure, TlsChoice tls) {
    asio::co_spawn(listening_->acceptor.get_executor(),
                   acceptLoop(listening_, std::make_shared<const Handler>(std::move(handler)), std::move(onFailure),
                              std::make_shared<const TlsChoice>(std::move(tls))),
                   [](std::exception_ptr error) {
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           log::printf("http: accept loop ended by an unexpected error: {}", e.what());
                       }
                   });
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log::printf("[warn] cannot raise the open-file limit: {}", std::strerror(errno));
}

}  // namespace junction::http
