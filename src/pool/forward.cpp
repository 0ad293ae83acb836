#include "pool/forward.hpp"

#include <optional>
#include <vector>

#include "http/reverse_proxy.hpp"
#include "log/logger.hpp"

namespace junction::pool {
namespace {

// Passes everything on to the client's writer and remembers the first status
// it carried, informational ones included: that is what an attempt is judged by.
class statusWriter final : public http::ResponseWriter {
public:
    explicit statusWriter(http::ResponseWriter& client) : client_(client) {}

    int status() const { return status_; }

    http::HeaderMap& header() override { return client_.header(); }

    boost::asio::awaitable<void> writeHeader(int code) override {
        record(code);
        co_await client_.writeHeader(code);
    }

    boost::asio::awaitable<Result<void>> write(std::string_view bytes) override {
        record(200);
        co_return co_await client_.write(bytes);
    }

    boost::asio::awaitable<Result<void>> flush() override { co_return co_await client_.flush(); }
    void setTrailer(std::string_view name, std::string_view value) override { client_.setTrailer(name, value); }
    void abort() override { client_.abort(); }

private:
    void record(int code) {
        if (!wrote_) status_ = code;
        wrote_ = true;
    }

    http::ResponseWriter& client_;
    int status_ = 0;
    bool wrote_ = false;
};

// What one attempt came to; the failover loop decides on this alone.
enum class Outcome {
    answered,         // relayed a status below 500, or nothing at all
    answered5xx,      // relayed a 5xx: the backend is faulty, but the client has its answer
    transportFailed,  // nothing reached the client: another backend may take the request
    cancelled,        // the client went away while the backend was contacted
    abandoned,        // the response broke off part-way: the client connection is closed
};

struct Attempt {
    Outcome outcome;
    int status = 0;
    Error error;
};

// Lends the attempt's error slot to the request for the duration of one attempt.
class errorSlotLoan {
public:
    errorSlotLoan(http::Request& r, std::optional<Error>& slot) : r_(r), previous_(r.errorSlot) {
        r.errorSlot = &slot;
    }
    ~errorSlotLoan() { r_.errorSlot = previous_; }
    errorSlotLoan(const errorSlotLoan&) = delete;
    errorSlotLoan& operator=(const errorSlotLoan&) = delete;

private:
    http::Request& r_;
    std::optional<Error>* previous_;
};

boost::asio::awaitable<Attempt> attempt(const Backend& backend, http::ResponseWriter& w, http::Request& r) {
    std::optional<Error> transportError;
    statusWriter rw(w);
    http::ServeOutcome served;
    {
        errorSlotLoan loan(r, transportError);
        served = co_await backend.Proxy->serve(rw, r);
    }
    if (served == http::ServeOutcome::abandoned) co_return Attempt{Outcome::abandoned};
    if (transportError) {
        bool clientGone = r.clientGone != nullptr && r.clientGone->fired();
        co_return Attempt{clientGone ? Outcome::cancelled : Outcome::transportFailed, 0, std::move(*transportError)};
    }
    co_return Attempt{rw.status() >= 500 ? Outcome::answered5xx : Outcome::answered, rw.status()};
}

}  // namespace

boost::asio::awaitable<void> proxyRequest(http::ResponseWriter& w, http::Request& r, const lbState& lb,
                                          std::string_view label) {
    // The whole body is held in memory, without a size limit, so that every
    // attempt can send the same bytes.
    if (!co_await r.readBody()) {
        co_await http::errorReply(w, 400, "failed to read request body");
        co_return;
    }

    // Retry only while nothing has reached the client: after a transport
    // failure. Every backend is tried at most once; the first by weight,
    // the others in declaration order.
    std::vector<const Backend*> tried;
    for (Backend* backend = lb.pick(); backend != nullptr; backend = lb.pickExcluding(tried)) {
        tried.push_back(backend);
        const std::string& host = backend->URL.host;
        log::printf("{} {} [{}] -> {}", r.method, r.path, label, host);

        Attempt a = co_await attempt(*backend, w, r);
        switch (a.outcome) {
        case Outcome::answered:
        case Outcome::abandoned:
            co_return;
        case Outcome::cancelled:
            // Nobody is left to answer, and the backend did nothing wrong.
            w.abort();
            co_return;
        case Outcome::answered5xx:
            log::printf("[warn] {} -> {}: HTTP {} \u2014 marking dead", label, host, a.status);
            backend->markDead();
            co_return;
        case Outcome::transportFailed:
            log::printf("[error] {} -> {}: {} \u2014 retrying next backend", label, host, a.error.message());
            backend->markDead();
            continue;
        }
    }

    log::printf("[circuit] {}: all backends in cooldown, returning 503", label);
    co_await http::errorReply(w, 503, "all backends unavailable");
}

}  // namespace junction::pool
