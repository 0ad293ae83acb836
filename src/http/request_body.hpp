#pragma once
// A request's body as handlers and forwarding see it: received from the
// client as it is needed, kept in a BodyStore so that every attempt can send
// the same bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/body_store.hpp"
#include "http/round_tripper.hpp"
#include "log/error.hpp"

namespace junction::http {

// Where the body of a request comes from: the client connection.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Receives the next bytes of the body into `store`. Returns them when they
    // arrived in one piece (the view lasts until the next call), else an
    // empty view. Fails when the client breaks off, sends a malformed body,
    // or sends more than the size limit (then with bodyTooLarge()).
    virtual boost::asio::awaitable<Result<std::string_view>> receive(BodyStore& store) = 0;
    // True when nothing of the body is left to receive.
    virtual bool finished() const = 0;
};

// The error of a body past the size limit.
Error bodyTooLarge();

class RequestBody final : public BodyStream {
public:
    // By the server: where the body comes from and the length the client
    // stated (-1 when chunked).
    void attach(BodySource* source, std::int64_t statedLength);
    // A body known in full, for requests made in-process.
    void assign(std::string_view bytes);
    void reset();

    // The length the client stated, -1 when chunked.
    std::int64_t statedLength() const { return statedLength_; }
    // Whether every byte is in the store (at once for a request without content).
    bool received() const { return source_ == nullptr || source_->finished(); }
    // Receives the rest of the body into the store.
    boost::asio::awaitable<Result<void>> receiveAll();
    // Why receiving failed: the size limit, or anything else.
    bool failed() const { return failed_; }
    bool tooLarge() const { return tooLarge_; }

    // The whole body as one view; call after receiveAll().
    Result<std::string_view> whole() { return store_.whole(); }
    // The whole body when it is received and held in memory, else none.
    std::optional<std::string_view> inMemory() const;

    // BodyStream: what an outbound request reads.
    std::uint64_t size() const override;
    boost::asio::awaitable<Result<std::string_view>> readAt(std::uint64_t offset, std::span<char> scratch) override;
    boost::asio::awaitable<Result<void>> readRest() override { return receiveAll(); }
    Result<std::size_t> copyAt(std::uint64_t offset, std::span<char> out) const override {
        return store_.copyAt(offset, out);
    }

private:
    // Notes why receiving failed.
    Error failure(Error error);

    BodySource* source_ = nullptr;
    BodyStore store_;
    std::int64_t statedLength_ = 0;
    bool failed_ = false;
    bool tooLarge_ = false;
};

}  // namespace junction::http
