#include "outbound/gzip_body.hpp"

#include <zlib.h>

#include <vector>

#include <fmt/format.h>

namespace junction::outbound {
namespace {

constexpr std::size_t inflatedPieceSize = 16 * 1024;
constexpr int gzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper, largest window

class GzipResponse final : public http::BackendResponse {
public:
    explicit GzipResponse(std::unique_ptr<http::BackendResponse> compressed)
        : compressed_(std::move(compressed)), out_(inflatedPieceSize) {
        status = compressed_->status;
        headers = std::move(compressed_->headers);
        headers.remove("Content-Encoding");
        headers.remove("Content-Length");
        contentLength = -1;
        announcedTrailers = std::move(compressed_->announcedTrailers);
        inflateInit2(&zstream_, gzipWindowBits);
    }
    ~GzipResponse() override { inflateEnd(&zstream_); }

    void releaseHeads() override {
        BackendResponse::releaseHeads();
        compressed_->releaseHeads();
    }

    boost::asio::awaitable<Result<std::string_view>> read() override {
        for (;;) {
            // Leftover input is inflated before another piece is fetched, because its bytes belong
            // to the wrapped response and a fetch could invalidate them.
            if (zstream_.avail_in > 0) {
                auto inflated = inflatePending();
                if (!inflated) co_return std::unexpected(inflated.error());
                // Input such as a gzip header can be used up without giving output. An empty view
                // would mean the end of the body, so the loop goes on instead.
                if (!inflated->empty()) co_return *inflated;
            }
            if (ended_) {
                // An empty body is an empty answer; a cut stream is an error.
                if (memberOpen_) co_return std::unexpected(Error("gzip: unexpected EOF"));
                co_return std::string_view{};
            }
            auto piece = co_await compressed_->read();
            if (!piece) co_return std::unexpected(piece.error());
            if (piece->empty()) {
                ended_ = true;
                trailers = std::move(compressed_->trailers);
                continue;
            }
            zstream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
            zstream_.avail_in = static_cast<uInt>(piece->size());
        }
    }

private:
    Result<std::string_view> inflatePending() {
        if (!memberOpen_) {
            // A new gzip member starts (a body may hold several in a row).
            inflateReset(&zstream_);
            memberOpen_ = true;
        }
        zstream_.next_out = reinterpret_cast<Bytef*>(out_.data());
        zstream_.avail_out = static_cast<uInt>(out_.size());
        int rc = inflate(&zstream_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            memberOpen_ = false;
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            return std::unexpected(Error(fmt::format("gzip: {}", zstream_.msg ? zstream_.msg : "invalid data")));
        return std::string_view(out_.data(), out_.size() - zstream_.avail_out);
    }

    std::unique_ptr<http::BackendResponse> compressed_;
    std::vector<char> out_;
    z_stream zstream_{};
    bool memberOpen_ = false;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<http::BackendResponse> decompressGzip(std::unique_ptr<http::BackendResponse> compressed) {
    return std::make_unique<GzipResponse>(std::move(compressed));
}

}  // namespace junction::outbound
