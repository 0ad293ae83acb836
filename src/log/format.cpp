/*
 * Turns raw bytes, clock readings and durations into the text that log lines show. quote() walks
 * its input one decodeRune() step at a time and picks an escape for each character; a length of 0
 * from the decoder makes it escape a single byte and try again at the next. The two time helpers
 * stand apart from that path, and none of the functions keeps state between calls.
 */
#include "log/format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace junction {

std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& rune) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    if (len == 1) {
        rune = b;
        return 1;
    }
    // Keeps the lead byte's payload bits: for three bytes the mask is 0x0F, so 0xE2 leaves 2.
    char32_t r = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        r = (r << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. 0xC0 0xAF decodes to 0x2F,
    // below 0x80, and is refused as overlong.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < minimum[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    rune = r;
    return len;
}

namespace {

bool isPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    return true;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        char32_t r = 0;
        std::size_t len = decodeRune(text, i, r);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            // Only one byte is skipped, so a valid sequence right after a broken one is still
            // decoded.
            ++i;
            continue;
        }
        switch (r) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (isPrintable(r))
                out.append(text.substr(i, len));
            else if (r < 0x80)
                out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
            else if (r < 0x10000)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
            else
                out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string clockTime(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string humanDuration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d < 0ns) return "-" + humanDuration(-d);
    // Rounding comes before the unit is chosen: 999,600 ns rounds to 1000 µs, fails this test and
    // prints as "1ms".
    if (auto us = round<microseconds>(d); us < 1ms) return fmt::format("{}\u00b5s", us.count());
    auto ms = round<milliseconds>(d).count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string out;
    if (auto h = ms / 3'600'000) out += fmt::format("{}h", h);
    // Once hours are shown, zero minutes are too: 3,605,000 ms gives "1h0m5s".
    if (auto m = ms / 60'000 % 60; m || !out.empty()) out += fmt::format("{}m", m);
    out += fmt::format("{}", ms / 1000 % 60);
    if (auto fraction = ms % 1000) {
        // Padding to three digits keeps the place value, then trailing zeros go: 4250 ms has
        // fraction 250, ".250", and ends as "4.25s".
        auto digits = fmt::format(".{:03}", fraction);
        out += digits.substr(0, digits.find_last_not_of('0') + 1);
    }
    return out + "s";
}

}  // namespace junction
