#include "http/read_buffers.hpp"

namespace junction::http {
namespace {

constexpr std::size_t maxSpares = 256;

}  // namespace

ReadBuffers& ReadBuffers::of(boost::asio::execution_context& context) {
    return boost::asio::use_service<ReadBuffers>(context);
}

std::unique_ptr<char[]> ReadBuffers::take() {
    ++inUse_;
    if (spares_.empty()) return std::make_unique_for_overwrite<char[]>(bufferSize);
    auto buffer = std::move(spares_.back());
    spares_.pop_back();
    return buffer;
}

void ReadBuffers::give(std::unique_ptr<char[]> buffer) {
    --inUse_;
    if (spares_.size() < maxSpares) spares_.push_back(std::move(buffer));
}

}  // namespace junction::http
