/*
 * Hands out a request body by offset, pulling bytes from the source into the store only when a
 * reader gets past what is stored. Received bytes stay in the store, so the same offsets can be
 * read again. A failed receive is remembered until reset(), and later calls that need more bytes
 * fail without asking the source.
 */
#include "http/request_body.hpp"

#include <system_error>

namespace junction::http {

Error bodyTooLarge() { return Error("request body too large", std::make_error_code(std::errc::file_too_large)); }

void RequestBody::attach(BodySource* source, std::int64_t statedLength) {
    source_ = source;
    statedLength_ = source ? statedLength : 0;
}

void RequestBody::assign(std::string_view bytes) {
    // Drops the source too, so received() is true at once.
    reset();
    (void)store_.append(bytes);  // kept in memory: assigned bodies are small
    statedLength_ = static_cast<std::int64_t>(bytes.size());
}

void RequestBody::reset() {
    store_.clear();
    source_ = nullptr;
    statedLength_ = 0;
    failed_ = tooLarge_ = false;
}

Error RequestBody::failure(Error error) {
    failed_ = true;
    tooLarge_ = error.code() == std::errc::file_too_large;
    return error;
}

boost::asio::awaitable<Result<void>> RequestBody::receiveAll() {
    if (failed_) co_return std::unexpected(Error("request body could not be received"));
    while (!received()) {
        auto piece = co_await source_->receive(store_);
        if (!piece) co_return std::unexpected(failure(std::move(piece.error())));
    }
    co_return ok();
}

std::optional<std::string_view> RequestBody::inMemory() const {
    if (!received() || store_.spilled()) return std::nullopt;
    return store_.inMemory();
}

std::uint64_t RequestBody::size() const {
    // For a chunked body the stated -1 becomes the largest 64-bit value until everything is
    // received.
    return received() ? store_.size() : static_cast<std::uint64_t>(statedLength_);
}

boost::asio::awaitable<Result<std::string_view>> RequestBody::readAt(std::uint64_t offset, std::span<char> scratch) {
    // Bytes not received yet are received now; fresh ones are handed on where they lie.
    while (offset >= store_.size() && !received()) {
        if (failed_) co_return std::unexpected(Error("request body could not be received"));
        std::uint64_t before = store_.size();
        auto piece = co_await source_->receive(store_);
        if (!piece) co_return std::unexpected(failure(std::move(piece.error())));
        // The piece starts at `offset` only if the store ended there: with 100 bytes stored and 20
        // arriving, offset 100 gets the piece, while offset 110 is looked up in the store below.
        if (!piece->empty() && before == offset) co_return *piece;
    }
    if (offset < store_.inMemory().size()) co_return store_.inMemory().substr(static_cast<std::size_t>(offset));
    auto copied = store_.copyAt(offset, scratch);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return std::string_view(scratch.data(), *copied);
}

}  // namespace junction::http
