/*
 * Writes text as a quoted JSON string into memory sized beforehand for the worst case, so the
 * writing functions check no bounds. appendJsonString() makes the room, writeJsonString() fills
 * it, and the returned end pointer gives the final length. Bytes marked in the table are copied
 * directly; the rest go through decodeRune().
 */
#include "log/json_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "log/format.hpp"

namespace junction {
namespace {

// Printable ASCII that stands for itself in the quoted string, by byte.
constexpr auto plain = [] {
    // Bytes from 0x7F up stay false, so non-ASCII text reaches the decoder.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x7F; ++c) table[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return table;
}();

char* writeEscape(char* out, char32_t rune) {
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '\\';
    *out++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = hex[(rune >> shift) & 0xF];
    return out;
}

char* writeTwo(char* out, char first, char second) {
    *out++ = first;
    *out++ = second;
    return out;
}

}  // namespace

char* writeJsonString(char* out, std::string_view text) {
    *out++ = '"';
    for (std::size_t i = 0; i < text.size();) {
        // Plain characters, most text, go through a byte at a time, which
        // for the short strings of a log record is cheaper than a copy call.
        while (i < text.size() && plain[static_cast<unsigned char>(text[i])]) *out++ = text[i++];
        // decodeRune() reads text[i] unchecked, so the end must be caught here.
        if (i == text.size()) break;
        char32_t rune = 0;
        std::size_t len = decodeRune(text, i, rune);
        if (len == 0) {
            // One bad byte becomes six, the largest growth maxJsonStringSize() allows for.
            out = writeEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        switch (rune) {
        case '"': out = writeTwo(out, '\\', '"'); break;
        case '\\': out = writeTwo(out, '\\', '\\'); break;
        case '\b': out = writeTwo(out, '\\', 'b'); break;
        case '\f': out = writeTwo(out, '\\', 'f'); break;
        case '\n': out = writeTwo(out, '\\', 'n'); break;
        case '\r': out = writeTwo(out, '\\', 'r'); break;
        case '\t': out = writeTwo(out, '\\', 't'); break;
        case '<':
        case '>':
        case '&':
        case 0x2028:
        case 0x2029: out = writeEscape(out, rune); break;
        default:
            if (rune < 0x20)
                out = writeEscape(out, rune);
            else
                out = std::copy(text.data() + i, text.data() + i + len, out);
        }
        i += len;
    }
    *out++ = '"';
    return out;
}

void appendJsonString(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    // The callback's result is the whole new length, old content included: appending "abc" asks
    // for start + 20 bytes and keeps start + 5. The buffer may move, so text must not view out.
    out.resize_and_overwrite(start + maxJsonStringSize(text.size()),
                             [&](char* data, std::size_t) { return writeJsonString(data + start, text) - data; });
}

}  // namespace junction
