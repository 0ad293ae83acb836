#pragma once
// What a response body must obey whichever protocol carries it: the
// statuses that allow one, and the Content-Length a handler declared. The
// HTTP/1 and the HTTP/2 response writers both keep to them; inline, as the
// HTTP/1 writer runs them for every response.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/header_map.hpp"
#include "log/error.hpp"

namespace junction::http {

inline bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A Content-Length value, or -1 when it is no length.
inline std::int64_t parseContentLength(std::string_view text) {
    std::int64_t value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
    return value;
}

// The Content-Length of a final header as the handler set it, or -1; a
// malformed one is removed.
inline std::int64_t declaredLengthOf(HeaderMap& finalHeader) {
    if (!finalHeader.has("Content-Length")) return -1;
    std::int64_t length = parseContentLength(finalHeader.get("Content-Length"));
    if (length < 0) finalHeader.remove("Content-Length");
    return length;
}

// Counts `size` more body bytes into `written`, or tells why they may not be
// written under `status` and the declared length (-1 for none).
inline std::optional<Error> admitBody(int status, std::int64_t declaredLength, std::int64_t& written,
                                      std::size_t size) {
    if (!bodyAllowed(status)) return Error("http: request method or response status code does not allow body");
    auto more = static_cast<std::int64_t>(size);
    if (declaredLength >= 0 && written + more > declaredLength)
        return Error("http: wrote more than the declared Content-Length");
    written += more;
    return std::nullopt;
}

}  // namespace junction::http
