/*
 * Trims and lower-cases UTF-8 text one code point at a time. Both public functions step through
 * their input with decode, which moves at least one byte on non-empty text, so malformed input
 * cannot stall their loops. trimSpace only narrows the view it was given, while toLower builds a
 * new string through encode. Case mapping beyond ASCII goes through a locale object shared by all
 * calls.
 */
#include "log/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "log/format.hpp"

namespace junction {
namespace {

constexpr char32_t invalid = 0xFFFD;

// Decodes one UTF-8 sequence at the front of `text`; `length` is the number
// of bytes used (1 for an invalid byte, which decodes as U+FFFD).
char32_t decode(std::string_view text, std::size_t& length) {
    char32_t code = 0;
    length = decodeRune(text, 0, code);
    if (length == 0) {
        length = 1;
        return invalid;
    }
    return code;
}

// Picks the shortest UTF-8 form: U+00E9 takes the two-byte branch and gives 0xC3 0xA9.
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
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
    }
}

// The lead byte position of the last UTF-8 sequence in a non-empty text.
std::size_t lastSequenceStart(std::string_view text) {
    std::size_t start = text.size() - 1;
    // A sequence has at most three continuation bytes (10xxxxxx), so three steps back reach its
    // lead byte; the bound also keeps a long run of stray ones from being walked again and again.
    for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back)
        --start;
    return start;
}

// The UTF-8 locale's case tables are the full Unicode ones, independent of
// the process locale.
locale_t unicodeLocale() {
    // Created once, on first use, and kept for the life of the process. It is null if the system
    // cannot provide the locale, which toLower checks for.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return locale;
}

}  // namespace

// The result points into the caller's bytes, so it is valid only as long as they are.
std::string_view trimSpace(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && isSpace(decode(text, length))) text.remove_prefix(length);
    while (!text.empty()) {
        std::size_t start = lastSequenceStart(text);
        // The decoded sequence must also reach the end of the text. For a space followed by a
        // stray 0x80, start lands on the space and length is 1, one byte short of the end, so
        // trimming stops and the stray byte stays.
        if (!isSpace(decode(text.substr(start), length)) || start + length != text.size()) break;
        text.remove_suffix(length);
    }
    return text;
}

std::string toLower(std::string_view text) {
    std::string out;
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
        // Without the locale, letters beyond ASCII keep their case.
        if (locale && code != invalid) code = static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale));
        encode(code, out);
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace junction
