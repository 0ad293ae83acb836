#include "http/server_response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <tuple>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/body_rules.hpp"
#include "http/request.hpp"
#include "http/socket_io.hpp"
#include "http/tls_stream.hpp"
#include "http/tunnel_end.hpp"
#include "metrics/counters.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::string_view reasonPhrase(int code) {
    // Codes registered after the parser's table was written.
    switch (code) {
    case 103: return "Early Hints";
    case 418: return "I'm a teapot";
    case 425: return "Too Early";
    }
    auto known = beast::http::int_to_status(static_cast<unsigned>(code));
    // Beast's text for an unknown code is a placeholder, so an empty view is returned and
    // statusLine() finds its own words.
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
    // The table's entries below 100 are empty strings and it ends at 599, so codes outside that
    // range get a line built on the spot.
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
// value would let it forge further header lines. Every response's head
// passes through here: the lines are copied into place in one pass.
void appendFields(std::string& out, const HeaderMap& fields) {
    std::size_t start = out.size(), most = start;
    for (const auto& field : fields) most += field.name.size() + field.value.size() + 4;
    out.resize_and_overwrite(most, [&](char* text, std::size_t) {
        char* end = text + start;
        auto put = [&](std::string_view part) { end = std::copy(part.begin(), part.end(), end); };
        for (const auto& field : fields) {
            if (unsendableName(field.name)) continue;
            put(field.name);
            put(": ");
            char* value = end;
            put(field.value);
            if (holdsLineBreak(field.value)) std::replace_if(value, end, breaksLine, ' ');
            put("\r\n");
        }
        return static_cast<std::size_t>(end - text);
    });
}

}  // namespace

void ServerResponse::begin(ClientStream stream, SwitchableConnection& connection, const Request& request,
                           bool keepAlive, const bool& stopping) {
    stream_ = stream;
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
    streaming_ = false;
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

bool ServerResponse::writeHeaderAtOnce(int code) {
    if (status_ != 0 || unusable()) return true;
    if (code >= 100 && code < 200 && code != 101) return false;  // sent at once, by writeHeader()
    chooseStatus(code);
    return true;
}

asio::awaitable<void> ServerResponse::writeHeader(int code) {
    if (writeHeaderAtOnce(code)) co_return;
    head_.clear();
    appendStatusLine(head_, code);
    appendFields(head_, header_);
    head_ += "\r\n";
    header_.clear();
    std::array<asio::const_buffer, 1> buffers{asio::buffer(head_)};
    auto [ec, n] = co_await writeAll(stream_, buffers);
    metrics::local().sentBytes.add(n);
    bytesSent_ += n;
    if (ec) failure_ = ec;
    head_.clear();
}

void ServerResponse::chooseStatus(int code) {
    status_ = code;
    std::swap(finalHeader_, header_);  // swapped, not moved: both keep their spare fields
    header_.clear();
    declaredLength_ = declaredLengthOf(finalHeader_);
}

std::optional<Result<void>> ServerResponse::writeAtOnce(std::string_view bytes) {
    if (auto error = unusable()) return std::unexpected(*error);
    if (status_ == 0) chooseStatus(200);
    // Checked on a copy: when the bytes are left to write(), nothing is done yet.
    auto written = written_;
    if (auto refused = admitBody(status_, declaredLength_, written, bytes.size())) return std::unexpected(*refused);
    if (!headRequest_ && pending_.size() + bytes.size() > writeBufferSize) return std::nullopt;  // sent by write()
    written_ = written;
    if (!headRequest_) pending_.append(bytes);
    return ok();
}

asio::awaitable<Result<void>> ServerResponse::write(std::string_view bytes) {
    if (auto done = writeAtOnce(bytes)) co_return std::move(*done);
    written_ += static_cast<std::int64_t>(bytes.size());  // admitted by writeAtOnce()
    if (!sendNow(bytes, Send::more)) co_await sendRest();
    co_return sent();
}

asio::awaitable<Result<void>> ServerResponse::flush() {
    if (auto error = unusable()) co_return std::unexpected(*error);
    if (status_ == 0) chooseStatus(200);
    if (headSent_ && pending_.empty()) co_return ok();
    if (!sendNow({}, Send::flushed)) co_await sendRest();
    co_return sent();
}

// Not a coroutine itself: a send the socket takes at once is handed out
// settled, without a frame of this call, for every event of a stream.
asio::awaitable<Result<void>> ServerResponse::writeAndFlush(std::string_view bytes) {
    if (auto error = unusable()) return settled(std::unexpected(*error));
    if (status_ == 0) chooseStatus(200);
    if (auto refused = admitBody(status_, declaredLength_, written_, bytes.size()))
        return settled(std::unexpected(std::move(*refused)));
    if (headRequest_) bytes = {};
    if (headSent_ && pending_.empty() && bytes.empty()) return settled(ok());
    if (sendNow(bytes, Send::flushed)) return settled(sent());
    return sentAfterRest();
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
    std::array<asio::const_buffer, 1> buffers{asio::buffer(head_)};
    auto [ec, n] = co_await writeAll(stream_, buffers);
    bytesSent_ += n;
    headSent_ = true;
    if (ec) co_return nullptr;
    co_return client;
}

bool ServerResponse::finishNow(bool closeAfter) {
    if (aborted_ || switched_) return true;
    if (closeAfter) closeAfter_ = true;
    if (status_ == 0) chooseStatus(200);
    return failure_ || sendNow({}, Send::last);
}

bool ServerResponse::keepsConnection() const {
    if (aborted_ || switched_ || failure_) return false;
    if (framing_ == Framing::length && written_ < declaredLength_) return false;  // the client would wait for the rest
    return keepAlive_ && !closeAfter_;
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
// next piece of the body, and the end of a chunked body when it is the last,
// written as far as the socket takes it at once. True when nothing is left
// for sendRest(), which `extra` must outlive.
bool ServerResponse::sendNow(std::string_view extra, Send kind) {
    const bool last = kind == Send::last;
    const bool withHead = !headSent_;
    if (withHead) commit(last);
    std::size_t bodySize = pending_.size() + extra.size();
    bool chunked = framing_ == Framing::chunked;
    // The chunk's size line is written by hand: formatting it cost some 500
    // instructions, a tenth of what an event of a stream cost.
    sizeLineLength_ = 0;
    chunkEnd_.clear();
    if (chunked && bodySize > 0) {
        char* end = std::to_chars(sizeLine_.data(), sizeLine_.data() + sizeLine_.size() - 2, bodySize, 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        sizeLineLength_ = static_cast<std::uint8_t>(end - sizeLine_.data());
        chunkEnd_ = "\r\n";
    }
    if (chunked && last) {
        chunkEnd_ += "0\r\n";
        if (announcesTrailers_ || finalHeader_.has("Trailer")) appendFields(chunkEnd_, trailers_);
        chunkEnd_ += "\r\n";
    }
    extra_ = extra;
    if (withHead && kind == Send::flushed) {
        // A body flushed from its start streams, maybe for hours: the memory
        // of its heads goes now rather than at the end (the head's own once
        // it is sent).
        streaming_ = true;
        announcesTrailers_ = finalHeader_.has("Trailer");
        header_ = {};
        finalHeader_ = {};
    }
    // TLS writes through its layer, which may have to wait: sendRest() does it all.
    sentAtOnce_ = 0;
    if (stream_.tls) return false;
    boost::system::error_code ec;
    auto pieces = unsent();
    sentAtOnce_ = writeNow(*stream_.socket, pieces, ec);
    if (!ec && sentAtOnce_ < asio::buffer_size(pieces)) return false;
    sendEnded(ec, sentAtOnce_);
    return true;
}

std::array<asio::const_buffer, 5> ServerResponse::unsent() const {
    return {asio::buffer(head_), asio::buffer(sizeLine_.data(), sizeLineLength_), asio::buffer(pending_),
            asio::buffer(extra_), asio::buffer(chunkEnd_)};
}

asio::awaitable<void> ServerResponse::sendRest() {
    const auto pieces = unsent();
    auto [ec, more] = stream_.tls ? co_await stream_.tls->writeAll(pieces)
                                  : co_await writeRest(*stream_.socket, pieces, sentAtOnce_);
    sendEnded(ec, sentAtOnce_ + more);
}

void ServerResponse::sendEnded(boost::system::error_code ec, std::size_t written) {
    metrics::local().sentBytes.add(written);
    bytesSent_ += written;
    headSent_ = true;
    head_.clear();
    if (streaming_) head_.shrink_to_fit();
    pending_.clear();
    extra_ = {};
    if (ec) failure_ = ec;
}

Result<void> ServerResponse::sent() const {
    if (failure_) return std::unexpected(writeFailure());
    return ok();
}

asio::awaitable<Result<void>> ServerResponse::sentAfterRest() {
    co_await sendRest();
    co_return sent();
}

}  // namespace junction::http
