#pragma once
// Fixtures for forwarding tests: a scripted outbound transport that records what a
// backend would receive, a response writer that records what a client would
// receive, standard-error capture for log lines, and a coroutine runner.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/round_tripper.hpp"
#include "http/tunnel_end.hpp"
#include "log/logger.hpp"

namespace junction::fixtures {

// Runs a coroutine to its end on a private io_context.
template <class T>
T runCoroutine(boost::asio::awaitable<T> coroutine) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void runCoroutine(boost::asio::awaitable<void> coroutine) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// What a backend receives: a snapshot of one outbound request.
struct SentRequest {
    std::string method;
    http::Url url;
    std::string host;
    http::HeaderMap headers;
    std::string body;
};

// What one side of a tunnel sends and what reached it.
struct TunnelScript {
    std::vector<std::string> sends;     // read from this side, piece by piece, then its end of input
    std::optional<std::string> breaks;  // after the pieces, instead of the end
    std::string received;
    bool shutDown = false;  // its end of input was passed on to it
    bool closed = false;
};

class ScriptedTunnelEnd final : public http::TunnelEnd {
public:
    explicit ScriptedTunnelEnd(std::shared_ptr<TunnelScript> script) : script_(std::move(script)) {}

    boost::asio::awaitable<void> waitReadable() override { co_return; }
    boost::asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) override {
        if (script_->closed) co_return std::unexpected(Error("use of closed connection"));
        if (next_ == script_->sends.size()) {
            if (script_->breaks) co_return std::unexpected(Error(*script_->breaks));
            co_return 0;
        }
        const std::string& piece = script_->sends[next_++];
        std::copy(piece.begin(), piece.end(), into.begin());
        co_return piece.size();
    }
    boost::asio::awaitable<Result<void>> writeAll(std::string_view bytes) override {
        if (script_->closed || script_->shutDown) co_return std::unexpected(Error("broken pipe"));
        script_->received += bytes;
        co_return ok();
    }
    void shutdownSend() override { script_->shutDown = true; }
    void close() override { script_->closed = true; }

private:
    std::shared_ptr<TunnelScript> script_;
    std::size_t next_ = 0;
};

// One backend's scripted answer.
struct CannedAnswer {
    std::optional<std::string> transportError;  // no response at all
    std::error_code transportErrorCode;         // the system error under it, if any
    bool clientLeavesMeanwhile = false;         // the client goes away while this exchange waits
    std::vector<std::pair<int, http::HeaderMap>> informational;
    int status = 200;
    http::HeaderMap headers;
    std::int64_t contentLength = -1;
    std::vector<std::string> bodyPieces;
    std::optional<std::string> bodyError;  // after the pieces, instead of the end
    std::vector<std::string> announcedTrailers;
    http::HeaderMap trailers;
    std::shared_ptr<TunnelScript> tunnel;  // the backend's side after a 101
};

class CannedResponse final : public http::BackendResponse {
public:
    explicit CannedResponse(const CannedAnswer& answer) : answer_(answer) {
        status = answer.status;
        headers = answer.headers;
        contentLength = answer.contentLength;
        announcedTrailers = answer.announcedTrailers;
    }

    boost::asio::awaitable<Result<std::string_view>> read() override {
        if (next_ < answer_.bodyPieces.size()) co_return std::string_view(answer_.bodyPieces[next_++]);
        if (answer_.bodyError) co_return std::unexpected(Error(*answer_.bodyError));
        trailers = answer_.trailers;
        co_return std::string_view();
    }

    std::unique_ptr<http::TunnelEnd> takeTunnelEnd() override {
        if (!answer_.tunnel) return nullptr;
        return std::make_unique<ScriptedTunnelEnd>(answer_.tunnel);
    }

private:
    const CannedAnswer& answer_;
    std::size_t next_ = 0;
};

// A client's body as the server hands it out: in pieces of `pieceSize`,
// breaking off after them when `breaksOff`.
class ClientBody final : public http::BodySource {
public:
    explicit ClientBody(std::string bytes, bool breaksOff = false, std::size_t pieceSize = std::string::npos)
        : bytes_(std::move(bytes)), breaksOff_(breaksOff), pieceSize_(pieceSize) {}
    int reads = 0;

    boost::asio::awaitable<Result<std::string_view>> receive(http::BodyStore& store) override {
        ++reads;
        if (at_ == bytes_.size()) co_return std::unexpected(Error("unexpected EOF"));
        std::string_view piece = std::string_view(bytes_).substr(at_, pieceSize_);
        at_ += piece.size();
        if (auto stored = store.append(piece); !stored) co_return std::unexpected(stored.error());
        co_return piece;
    }
    bool finished() const override { return at_ == bytes_.size() && !breaksOff_; }

private:
    std::string bytes_;
    bool breaksOff_;
    std::size_t pieceSize_;
    std::size_t at_ = 0;
};

// Reads a body the way a backend connection does, piece by piece.
inline boost::asio::awaitable<std::string> readOutboundBody(http::OutboundRequest& request) {
    if (!request.bodyStream) co_return std::string(request.body);
    std::string bytes;
    char scratch[65536];
    while (bytes.size() < request.bodyStream->size()) {
        auto piece = co_await request.bodyStream->readAt(bytes.size(), scratch);
        if (!piece) break;
        bytes += *piece;
    }
    co_return bytes;
}

// The shared outbound transport as the pool sees it. Answers by the Host a
// request is sent to; a host without an answer refuses the connection.
class FakeTransport final : public http::RoundTripper {
public:
    std::map<std::string, CannedAnswer> answers;
    std::vector<SentRequest> sent;

    std::vector<std::string> hostsContacted() const {
        std::vector<std::string> hosts;
        for (const auto& s : sent) hosts.push_back(s.host);
        return hosts;
    }

    boost::asio::awaitable<http::SendResult> roundTrip(http::OutboundRequest& request) override {
        // Like a backend connection, it sends the whole body before an answer can come.
        std::string body = co_await readOutboundBody(request);
        sent.push_back({request.method, request.url, request.host, request.headers, std::move(body)});
        if (request.bodyStream && sent.back().body.size() != request.bodyStream->size())
            co_return std::unexpected(Error("write: the body broke off"));
        auto found = answers.find(request.host);
        if (found == answers.end())
            co_return std::unexpected(Error("dial tcp " + request.host + ": connection refused"));
        const CannedAnswer& answer = found->second;
        if (answer.clientLeavesMeanwhile) {
            request.clientGone->fire();
            co_return std::unexpected(Error("request canceled"));
        }
        if (answer.transportError) co_return std::unexpected(Error(*answer.transportError, answer.transportErrorCode));
        for (const auto& [code, headers] : answer.informational)
            co_await request.informational->informational(code, headers);
        co_return std::make_unique<CannedResponse>(answer);
    }
};

// A client's view of a response: every call as one line of text.
// "header 200 [A: 1, B: 2]" for a status (with the header map sent with it),
// "write <bytes>", "flush", "trailer <name>: <value>", "abort".
class RecordingWriter final : public http::ResponseWriter {
public:
    std::vector<std::string> events;
    bool failWrites = false;               // the client connection is broken
    std::shared_ptr<TunnelScript> tunnel;  // the client's side after a switch; none: it cannot switch

    http::HeaderMap& header() override { return header_; }

    boost::asio::awaitable<void> writeHeader(int code) override {
        events.push_back("header " + std::to_string(code) + " [" + fields() + "]");
        if (code >= 100 && code < 200)
            header_.clear();
        else if (status_ == 0)
            status_ = code;
        co_return;
    }
    boost::asio::awaitable<Result<void>> write(std::string_view bytes) override {
        if (failWrites) co_return std::unexpected(Error("write: broken pipe"));
        events.push_back("write " + std::string(bytes));
        co_return ok();
    }
    boost::asio::awaitable<Result<void>> flush() override {
        events.push_back("flush");
        co_return ok();
    }
    void setTrailer(std::string_view name, std::string_view value) override {
        events.push_back("trailer " + std::string(name) + ": " + std::string(value));
    }
    void abort() override {
        events.push_back("abort");
        aborted_ = true;
    }
    int finalStatus() const override { return status_ != 0 ? status_ : aborted_ ? 0 : 200; }
    boost::asio::awaitable<std::unique_ptr<http::TunnelEnd>> switchProtocols() override {
        if (!tunnel) co_return nullptr;
        events.push_back("switch 101 [" + fields() + "]");
        co_return std::make_unique<ScriptedTunnelEnd>(tunnel);
    }

private:
    std::string fields() const {
        std::string text;
        for (const auto& f : header_) text += (text.empty() ? "" : ", ") + f.name + ": " + f.value;
        return text;
    }

    http::HeaderMap header_;
    int status_ = 0;
    bool aborted_ = false;
};

// Collects what the process logger writes to standard error while alive.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        log::flush(std::chrono::seconds(5));  // what earlier tests logged is not this one's
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        log::flush(std::chrono::seconds(5));  // what was logged meanwhile lands here
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The lines written so far, without the date and time prefix.
    std::vector<std::string> lines() const {
        log::flush(std::chrono::seconds(5));
        std::string text;
        char buffer[4096];
        std::size_t n;
        std::rewind(file_);
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        std::vector<std::string> out;
        constexpr std::size_t prefix = sizeof "YYYY/MM/DD HH:MM:SS " - 1;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = std::min(text.find('\n', start), text.size());
            out.push_back(text.substr(start + prefix, end - start - prefix));
            start = end + 1;
        }
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

}  // namespace junction::fixtures
