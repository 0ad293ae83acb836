#include "http/server_response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/request.hpp"
#include "http/socket_io.hpp"
#include "http/tunnel_end.hpp"
#include "metrics/counters.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string_view reasonPhrase(int code) {
    // Codes registered after the parser's table was written.
    switch (code) {
    case 103: return "Early Hints";
    case 418: return "I'm a teapot";
    case 425: return "Too Early";
    }
    auto known = beast::http::int_to_status(static_cast<unsigned>(code));
    if (known == beast::http::status::unknown) return {};
    return beast::http::obsolete_reason(known);
}

std::string statusLine(int code) {
    auto line = fmt::format("HTTP/1.1 {:03d} ", code);
    if (auto reason = reasonPhrase(code); !reason.empty())
        line.append(reason);
    else
        line.append("status code ").append(std::to_string(code));
    return line.append("\r\n");
}

// Built once per code: this runs for every response.
void appendStatusLine(std::string& out, int code) {
    static const auto common = [] {
        std::array<std::string, 600> lines;
        for (int c = 100; c < 600; ++c) lines[static_cast<std::size_t>(c)] = statusLine(c);
        return lines;
    }();
    if (code >= 100 && code < 600)
        out.append(common[static_cast<std::size_t>(code)]);
    else
        out.append(statusLine(code));
}

bool breaksLine(char c) { return c == '\r' || c == '\n'; }

// A name that would break the head: empty, or holding a colon, a space or a
// line break. Names are nearly always tokens, which is the quick check.
bool unsendableName(std::string_view name) {
    if (isToken(name)) return false;
    return name.empty() || std::ranges::any_of(name, [](char c) { return c == ':' || c == ' ' || breaksLine(c); });
}

bool holdsLineBreak(std::string_view value) {
    return std::memchr(value.data(), '\r', value.size()) || std::memchr(value.data(), '\n', value.size());
}

// Fields whose name could not be sent are left out; line breaks inside a
// value would let it forge further header lines.
void appendFields(std::string& out, const HeaderMap& fields) {
    for (const auto& field : fields) {
        if (unsendableName(field.name)) continue;
        out += field.name;
        out += ": ";
        auto valueStart = out.size();
        out += field.value;
        if (holdsLineBreak(field.value))
            std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(valueStart), out.end(), breaksLine, ' ');
        out += "\r\n";
    }
}

std::int64_t parseContentLength(std::string_view text) {
    std::int64_t value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
    return value;
}

}  // namespace

void ServerResponse::begin(asio::ip::tcp::socket& socket, SwitchableConnection& connection, const Request& request,
                           bool keepAlive, const bool& stopping) {
    socket_ = &socket;
    connection_ = &connection;
    stopping_ = &stopping;
    header_.clear();
    finalHeader_.clear();
    trailers_.clear();
    status_ = 0;
    headRequest_ = request.method == "HEAD";
    http10_ = request.version == 10;
    keepAlive_ = keepAlive;
    closeAfter_ = false;
    headSent_ = false;
    aborted_ = false;
    switched_ = false;
    announcesTrailers_ = false;
    framing_ = Framing::none;
    declaredLength_ = -1;
    written_ = 0;
    bytesSent_ = 0;
    head_.clear();
    pending_.clear();
    failure_.clear();
}

std::optional<Error> ServerResponse::unusable() const {
    if (aborted_) return Error("response aborted");
    if (failure_) return writeFailure();
    return std::nullopt;
}

asio::awaitable<void> ServerResponse::writeHeader(int code) {
    if (status_ != 0 || unusable()) co_return;
    if (code >= 100 && code < 200 && code != 101) {
        head_.clear();
        appendStatusLine(head_, code);
        appendFields(head_, header_);
        head_ += "\r\n";
        header_.clear();
        auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(head_), asio::as_tuple(asio::use_awaitable));
        metrics::local().sentBytes.add(n);
        bytesSent_ += n;
        if (ec) failure_ = ec;
        head_.clear();
        co_return;
    }
    chooseStatus(code);
}

void ServerResponse::chooseStatus(int code) {
    status_ = code;
    std::swap(finalHeader_, header_);  // swapped, not moved: both keep their spare fields
    header_.clear();
    if (finalHeader_.has("Content-Length")) {
        declaredLength_ = parseContentLength(finalHeader_.get("Content-Length"));
        if (declaredLength_ < 0) finalHeader_.remove("Content-Length");
    }
}

// Counts `bytes` into the body, or tells why they may not be written.
std::optional<Error> ServerResponse::admit(std::string_view bytes) {
    if (auto error = unusable()) return error;
    if (status_ == 0) chooseStatus(200);
    if (!bodyAllowed(status_)) return Error("http: request method or response status code does not allow body");
    auto size = static_cast<std::int64_t>(bytes.size());
    if (declaredLength_ >= 0 && written_ + size > declaredLength_)
        return Error("http: wrote more than the declared Content-Length");
    written_ += size;
    return std::nullopt;
}

asio::awaitable<Result<void>> ServerResponse::write(std::string_view bytes) {
    if (auto refused = admit(bytes)) co_return std::unexpected(std::move(*refused));
    if (headRequest_) co_return ok();
    if (pending_.size() + bytes.size() <= writeBufferSize) {
        pending_.append(bytes);
        co_return ok();
    }
    co_return co_await send(bytes, Send::more);
}

asio::awaitable<Result<void>> ServerResponse::flush() {
    if (auto error = unusable()) co_return std::unexpected(*error);
    if (status_ == 0) chooseStatus(200);
    if (headSent_ && pending_.empty()) co_return ok();
    co_return co_await send({}, Send::flushed);
}

// Not a coroutine itself: the send it usually comes to is handed out as it
// is, without a frame of this call around it, for every event of a stream.
asio::awaitable<Result<void>> ServerResponse::writeAndFlush(std::string_view bytes) {
    if (auto refused = admit(bytes)) return settled(std::unexpected(std::move(*refused)));
    if (headRequest_) bytes = {};
    if (headSent_ && pending_.empty() && bytes.empty()) return settled(ok());
    return send(bytes, Send::flushed);
}

asio::awaitable<std::unique_ptr<TunnelEnd>> ServerResponse::switchProtocols() {
    if (status_ != 0 || unusable()) co_return nullptr;
    status_ = 101;
    switched_ = true;
    auto client = connection_->handOver();
    head_.clear();
    appendStatusLine(head_, 101);
    appendFields(head_, header_);
    head_ += "\r\n";
    auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(head_), asio::as_tuple(asio::use_awaitable));
    bytesSent_ += n;
    headSent_ = true;
    if (ec) co_return nullptr;
    co_return client;
}

asio::awaitable<bool> ServerResponse::finish(bool closeAfter) {
    if (aborted_ || switched_) co_return false;
    if (closeAfter) closeAfter_ = true;
    if (status_ == 0) chooseStatus(200);
    if (!failure_) co_await send({}, Send::last);
    if (failure_) co_return false;
    if (framing_ == Framing::length && written_ < declaredLength_)
        co_return false;  // the client would wait for the rest
    co_return keepAlive_ && !closeAfter_;
}

// Chooses the framing and builds the head. `last`: the handler has ended, so
// a body that is all in pending_ can be sent with its length.
void ServerResponse::commit(bool last) {
    auto& fields = finalHeader_;
    fields.remove("Transfer-Encoding");
    bool mayHaveBody = bodyAllowed(status_);
    if (last && declaredLength_ < 0 && mayHaveBody && !fields.has("Trailer") && (!headRequest_ || written_ > 0)) {
        declaredLength_ = written_;
        fields.set("Content-Length", std::to_string(written_));
    }
    if (!mayHaveBody || headRequest_) {
        framing_ = Framing::none;
    } else if (declaredLength_ >= 0) {
        framing_ = Framing::length;
    } else if (!http10_) {
        framing_ = Framing::chunked;
        fields.set("Transfer-Encoding", "chunked");
    } else {
        framing_ = Framing::untilClose;
        closeAfter_ = true;
    }
    bool handlerCloses = hasToken(fields.get("Connection"), "close");
    if (handlerCloses || *stopping_) closeAfter_ = true;
    if (closeAfter_ || !keepAlive_) {
        if (!http10_ && !handlerCloses) fields.add("Connection", "close");
    } else if (http10_) {
        fields.set("Connection", "keep-alive");
    }
    head_.clear();
    appendStatusLine(head_, status_);
    appendFields(head_, fields);
    head_ += "\r\n";
}

// One gathered write: the head when not yet sent, pending_ and `extra` as the
// next piece of the body, and the end of a chunked body when it is the last.
asio::awaitable<Result<void>> ServerResponse::send(std::string_view extra, Send kind) {
    const bool last = kind == Send::last;
    const bool withHead = !headSent_;
    if (withHead) commit(last);
    std::size_t bodySize = pending_.size() + extra.size();
    bool chunked = framing_ == Framing::chunked;
    // The chunk's size line is written by hand: formatting it cost some 500
    // instructions, a tenth of what an event of a stream cost.
    std::array<char, 20> sizeLine;
    std::size_t sizeLineLength = 0;
    std::string chunkEnd;
    if (chunked && bodySize > 0) {
        char* end = std::to_chars(sizeLine.data(), sizeLine.data() + sizeLine.size() - 2, bodySize, 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        sizeLineLength = static_cast<std::size_t>(end - sizeLine.data());
        chunkEnd = "\r\n";
    }
    if (chunked && last) {
        chunkEnd += "0\r\n";
        if (announcesTrailers_ || finalHeader_.has("Trailer")) appendFields(chunkEnd, trailers_);
        chunkEnd += "\r\n";
    }
    std::array<asio::const_buffer, 5> buffers{asio::buffer(head_), asio::buffer(sizeLine.data(), sizeLineLength),
                                              asio::buffer(pending_), asio::buffer(extra), asio::buffer(chunkEnd)};
    // writeAll() spelled out: on every response, its coroutine frame would
    // cost an allocation and ~370 instructions.
    boost::system::error_code ec;
    std::size_t written = writeNow(*socket_, buffers, ec);
    if (!ec && written < asio::buffer_size(buffers)) {
        std::size_t more = 0;
        std::tie(ec, more) = co_await writeRest(*socket_, buffers, written);
        written += more;
    }
    metrics::local().sentBytes.add(written);
    bytesSent_ += written;
    headSent_ = true;
    head_.clear();
    pending_.clear();
    if (withHead && kind == Send::flushed) {
        // A body flushed from its start streams, maybe for hours: the memory
        // of its head goes now rather than at the end.
        announcesTrailers_ = finalHeader_.has("Trailer");
        header_ = {};
        finalHeader_ = {};
        std::string().swap(head_);
    }
    if (ec) {
        failure_ = ec;
        co_return std::unexpected(writeFailure());
    }
    co_return ok();
}

}  // namespace junction::http
