/*
 * Trims and lower-cases UTF-8 text by Unicode rules while tolerating malformed bytes. Both public
 * functions walk the text through decode, which reports at least one byte used, so their loops
 * always advance. trimSpace returns a view into its input, while toLower builds a new string in
 * which each invalid byte becomes U+FFFD.
 */
#include "outbound/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace junction::outbound {
namespace {

constexpr char32_t invalid = 0xFFFD;

// Decodes one UTF-8 sequence at the front of `text`; `length` is the number
// of bytes used (1 for an invalid byte, which decodes as U+FFFD).
char32_t decode(std::string_view text, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    length = 1;
    if (lead < 0x80) return lead;
    // Stray continuation bytes and 0xC0 or 0xC1 get size 0. Leads above 0xF4 fall into the
    // three-byte case here and are rejected by the next line.
    std::size_t size = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (size == 0 || lead > 0xF4 || text.size() < size) return invalid;
    // The mask keeps the lead's payload bits: 0x1F for size 2, 0x0F for 3, 0x07 for 4. For C3 A9
    // that gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t code = lead & (0x7F >> size);
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return invalid;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[size] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return invalid;
    // Set only after every check has passed; a failed sequence uses one byte, and its remaining
    // bytes are decoded afresh.
    length = size;
    return code;
}

// The reverse of decode, without validation: U+20AC becomes E2 82 AC. Callers must pass a valid
// code point.
void encode(char32_t code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool isSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The lead byte position of the last UTF-8 sequence in a non-empty text.
std::size_t lastSequenceStart(std::string_view text) {
    std::size_t start = text.size() - 1;
    // Three steps back suffice, as a sequence has at most four bytes. In malformed text the result
    // may not be the true start, so the caller checks the decoded length.
    for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) --start;
    return start;
}

// The UTF-8 locale's case tables are the full Unicode ones, independent of
// the process locale.
locale_t unicodeLocale() {
    // Created once on first use and kept for the life of the process; null if the system lacks
    // this locale.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return locale;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && isSpace(decode(text, length))) text.remove_prefix(length);
    while (!text.empty()) {
        std::size_t start = lastSequenceStart(text);
        // The sequence must reach the end exactly. For a space followed by a stray 0x80, start
        // lands on the space with length 1, one byte short, so trimming stops.
        if (!isSpace(decode(text.substr(start), length)) || start + length != text.size()) break;
        text.remove_suffix(length);
    }
    return text;
}

std::string toLower(std::string_view text) {
    std::string out;
    // Only a first estimate: an invalid byte grows to the three bytes EF BF BD.
    out.reserve(text.size());
    locale_t locale = unicodeLocale();
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
            text.remove_prefix(1);
            continue;
        }
        std::size_t length = 0;
        char32_t code = decode(text, length);
        // Without the locale, characters outside ASCII keep their case.
        if (locale && code != invalid) code = static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale));
        encode(code, out);
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace junction::outbound
