#include "http/request.hpp"

namespace junction::http {

void Request::reset() {
    // Bodies read into memory may be of any size; one that large is not kept for the next request.
    constexpr std::size_t keptBodyCapacity = 64 * 1024;
    method.clear();
    target.clear();
    path.clear();
    rawPath.clear();
    rawQuery.clear();
    version = 11;
    headers.clear();
    host.clear();
    remoteAddr.clear();
    bodySource = nullptr;
    if (body.capacity() > keptBodyCapacity) body = std::string();
    body.clear();
    bodyBuffered = false;
    contentLength = 0;
    clientGone = nullptr;
}

bool Request::readBodyNow() {
    if (!bodyBuffered && bodySource && !bodySource->finished()) return false;
    bodyBuffered = true;
    contentLength = static_cast<std::int64_t>(body.size());
    return true;
}

boost::asio::awaitable<Result<void>> Request::readBody() {
    if (bodyBuffered) co_return ok();
    if (bodySource) {
        auto read = co_await bodySource->readAll(body);
        if (!read) co_return read;
    }
    bodyBuffered = true;
    contentLength = static_cast<std::int64_t>(body.size());
    co_return ok();
}

}  // namespace junction::http
