/*
 * Keeps a worker's 64 KiB read buffers for reuse, lending the one returned last before allocating
 * another, and counts those lent.
 */
#include "http/read_buffers.hpp"

namespace junction::http {
namespace {

// At 64 KiB each, the spares take at most 16 MiB; a buffer returned beyond that is freed.
constexpr std::size_t maxSpares = 256;

}  // namespace

ReadBuffers& ReadBuffers::of(boost::asio::execution_context& context) {
    return boost::asio::use_service<ReadBuffers>(context);
}

Bytes ReadBuffers::take() {
    ++inUse_;
    if (spares_.empty()) return allocateBytes(bufferSize);
    auto buffer = std::move(spares_.back());
    spares_.pop_back();
    return buffer;
}

void ReadBuffers::give(Bytes buffer) {
    --inUse_;
    keepSpare(std::move(buffer));
}

void ReadBuffers::returnKept(Bytes buffer) { keepSpare(std::move(buffer)); }

void ReadBuffers::keepSpare(Bytes buffer) {
    if (spares_.size() < maxSpares) spares_.push_back(std::move(buffer));
}

}  // namespace junction::http
