#include "http/request.hpp"

namespace junction::http {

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
