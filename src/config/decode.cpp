// The reading rules of config.json, on top of Boost.JSON's parser:
// member names match exactly or regardless of letter case, unknown members
// and nulls are ignored (each unknown member logged with its place), every
// known member must have its exact JSON type, and bad UTF-8 inside strings
// becomes U+FFFD instead of failing.
#include <algorithm>
#include <charconv>
#include <optional>
#include <type_traits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "log/format.hpp"
#include "log/logger.hpp"

namespace junction::config {
namespace json = boost::json;
namespace {

// The decoder rejects deeper documents with a parse error; the walk below
// only descends through the fixed shape of the records.
constexpr std::size_t maxNestingDepth = 10000;

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// The UTF-16 unit of a "\uXXXX" escape starting at text[i], if one is there.
std::optional<unsigned> unicodeEscapeAt(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    auto digits = text.substr(i + 2, 4);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), unit, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Boost.JSON rejects invalid UTF-8 and unpaired surrogate escapes inside
// strings; this rewrites both to U+FFFD (each invalid byte on its own) so
// they decode as the replacement character. Text outside strings is left
// alone: a stray byte there stays a syntax error.
std::string replaceInvalidText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (!inString) {
            if (c == '"') inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            ++i;
        } else if (c == '\\') {
            auto unit = unicodeEscapeAt(text, i);
            if (unit && isHighSurrogate(*unit)) {
                auto next = unicodeEscapeAt(text, i + 6);
                if (next && isLowSurrogate(*next)) {
                    out.append(text, i, 12);
                    i += 12;
                } else {
                    out += "\\ufffd";
                    i += 6;
                }
            } else if (unit && isLowSurrogate(*unit)) {
                out += "\\ufffd";
                i += 6;
            } else {
                // Any other escape: copy the backslash and the escaped byte
                // so an escaped quote does not end the string.
                out.append(text, i, std::min<std::size_t>(2, text.size() - i));
                i += 2;
            }
        } else {
            char32_t rune = 0;
            std::size_t len = decodeRune(text, i, rune);
            if (len == 0) {
                out += replacementChar;
                ++i;
            } else {
                out.append(text, i, len);
                i += len;
            }
        }
    }
    return out;
}

std::size_t lineOf(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Letter case is ignored the way Unicode simple folding does for the ASCII
// keys of the schema: the Kelvin sign folds to k and the long s to s.
std::string foldName(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
            folded += 'k';
            i += 2;
        } else if (name.compare(i, 2, "\xC5\xBF") == 0) {
            folded += 's';
            i += 1;
        } else {
            char c = name[i];
            folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return folded;
}

std::string_view kindName(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    }
    return "value";
}

// Where a value sits in the document, as in listeners[0].backends[1], and
// the lines that report the members no record reads.
struct Place {
    std::string path;  // empty for the document itself
    std::vector<std::string>* unknownMembers;

    Place member(std::string_view key) const {
        return {path.empty() ? std::string(key) : fmt::format("{}.{}", path, key), unknownMembers};
    }
    Place element(std::size_t index) const { return {fmt::format("{}[{}]", path, index), unknownMembers}; }
    std::string_view name() const { return path.empty() ? std::string_view("config") : std::string_view(path); }
};

Error typeError(const Place& where, std::string_view expected, const json::value& found) {
    return Error(fmt::format("{}: expected {}, found {}", where.name(), expected, kindName(found)));
}

// Each read leaves its target untouched for a null value and fails on a
// value of another JSON type. Integers must be plain literals within int64:
// Boost.JSON gives uint64 above that range and double for a fraction or an
// exponent.
Result<void> read(const json::value& value, const Place& where, std::int64_t& out) {
    if (value.is_null()) return ok();
    if (!value.is_int64())
        return std::unexpected(
            typeError(where, "an integer (no fraction or exponent, within the signed 64-bit range)", value));
    out = value.get_int64();
    return ok();
}

Result<void> read(const json::value& value, const Place& where, std::string& out) {
    if (value.is_null()) return ok();
    if (!value.is_string()) return std::unexpected(typeError(where, "a string", value));
    out = value.get_string();
    return ok();
}

Result<void> read(const json::value& value, const Place& where, bool& out) {
    if (value.is_null()) return ok();
    if (!value.is_bool()) return std::unexpected(typeError(where, "true or false", value));
    out = value.get_bool();
    return ok();
}

// A null header value gives the header an empty value, as a null leaves
// any other string empty.
Result<void> read(const json::value& value, const Place& where, std::map<std::string, std::string>& out) {
    if (value.is_null()) {
        out.clear();
        return ok();
    }
    if (!value.is_object()) return std::unexpected(typeError(where, "an object of strings", value));
    for (const auto& entry : value.get_object()) {
        std::string& headerValue = out[std::string(entry.key())];
        if (auto r = read(entry.value(), where.member(entry.key()), headerValue); !r) return r;
    }
    return ok();
}

// Binds a record's JSON keys to its fields; the visit function of each
// record lists its members once for reading.
template <class Record>
Result<void> readRecord(const json::value& value, const Place& where, Record& record);

// A list holds records or integers (status codes); a null element stays
// empty or zero, as a null member does.
template <class Element>
Result<void> read(const json::value& value, const Place& where, std::vector<Element>& out) {
    if (value.is_null()) {
        out.clear();
        return ok();
    }
    if (!value.is_array()) return std::unexpected(typeError(where, "an array", value));
    std::vector<Element> elements(value.get_array().size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        Result<void> r = ok();
        if constexpr (std::is_integral_v<Element>)
            r = read(value.get_array()[i], where.element(i), elements[i]);
        else
            r = readRecord(value.get_array()[i], where.element(i), elements[i]);
        if (!r) return r;
    }
    out = std::move(elements);
    return ok();
}

Result<void> read(const json::value& value, const Place& where, BackendList& out) {
    if (value.is_null()) {
        out.reset();
        return ok();
    }
    std::vector<BackendConfig> backends;
    if (auto r = read(value, where, backends); !r) return r;
    out = std::move(backends);
    return ok();
}

Result<void> read(const json::value& value, const Place& where, ProxyConfig& out) {
    return readRecord(value, where, out);
}

Result<void> read(const json::value& value, const Place& where, TlsConfig& out) {
    return readRecord(value, where, out);
}

// The members of each record as (JSON key, field) pairs.
template <class Visit>
void members(ProxyConfig& r, Visit&& visit) {
    visit("https_proxy", r.HTTPSProxy);
    visit("http_proxy", r.HTTPProxy);
    visit("no_proxy", r.NoProxy);
}
template <class Visit>
void members(TlsConfig& r, Visit&& visit) {
    visit("cert_file", r.CertFile);
    visit("key_file", r.KeyFile);
}
template <class Visit>
void members(BackendConfig& r, Visit&& visit) {
    visit("url", r.URL);
    visit("weight", r.Weight);
    visit("disabled", r.Disabled);
    visit("headers", r.Headers);
    visit("max_in_flight", r.MaxInFlight);
}
template <class Visit>
void members(RouteConfig& r, Visit&& visit) {
    visit("prefix", r.Prefix);
    visit("backends", r.Backends);
}
template <class Visit>
void members(CookieRouteConfig& r, Visit&& visit) {
    visit("cookie", r.Cookie);
    visit("value", r.Value);
    visit("backends", r.Backends);
}
template <class Visit>
void members(BodyRouteConfig& r, Visit&& visit) {
    visit("field", r.Field);
    visit("value", r.Value);
    visit("backends", r.Backends);
}
template <class Visit>
void members(ListenerConfig& r, Visit&& visit) {
    visit("listen", r.Listen);
    visit("backends", r.Backends);
    visit("routes", r.Routes);
    visit("cookie_routes", r.CookieRoutes);
    visit("body_routes", r.BodyRoutes);
    visit("balance", r.Balance);
    visit("retry_statuses", r.RetryStatuses);
    visit("response_timeout_seconds", r.ResponseTimeoutSeconds);
    visit("queue_seconds", r.QueueSeconds);
    visit("tls", r.Tls);
}
template <class Visit>
void members(Config& r, Visit&& visit) {
    visit("cooldown_seconds", r.CooldownSeconds);
    visit("proxy", r.Proxy);
    visit("listeners", r.Listeners);
    visit("listen", r.Listen);
    visit("backends", r.Backends);
}

// Members are applied in document order, so of two members naming the same
// field the later one wins; members naming no field are skipped unread and
// noted, so that a misspelt key is seen.
template <class Record>
Result<void> readRecord(const json::value& value, const Place& where, Record& record) {
    if (value.is_null()) return ok();
    if (!value.is_object()) return std::unexpected(typeError(where, "an object", value));
    for (const auto& member : value.get_object()) {
        std::string name = foldName(member.key());
        bool known = false;
        Result<void> result = ok();
        members(record, [&](std::string_view key, auto& field) {
            if (name != key) return;
            known = true;
            result = read(member.value(), where.member(key), field);
        });
        if (!result) return result;
        if (!known)
            where.unknownMembers->push_back(
                fmt::format("[config] unknown key {} in {} ignored", quote(member.key()), where.name()));
    }
    return ok();
}

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
    std::string sanitized = replaceInvalidText(text);
    json::parse_options options;
    options.max_depth = maxNestingDepth;
    json::parser parser({}, options);
    json::error_code ec;
    std::size_t consumed = parser.write(sanitized.data(), sanitized.size(), ec);
    if (ec) return std::unexpected(Error(fmt::format("{} at line {}", ec.message(), lineOf(sanitized, consumed))));
    json::value document = parser.release();

    Config cfg;
    std::vector<std::string> unknownMembers;
    if (auto r = readRecord(document, Place{"", &unknownMembers}, cfg); !r) return std::unexpected(r.error());
    for (const auto& line : unknownMembers) log::line(line);
    return cfg;
}

}  // namespace junction::config
