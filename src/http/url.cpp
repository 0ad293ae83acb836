#include "http/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "http/request.hpp"

namespace junction::http {
namespace urls = boost::urls;
namespace {

constexpr std::string_view passwordMask = "xxxxx";

constexpr bool isAlphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isUnreserved(unsigned char c) { return isAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
constexpr bool isSubDelim(unsigned char c) {
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
// Tables: every request's path and Host are checked, and paths escaped,
// character by character.
template <class Member>
constexpr std::array<bool, 256> charTable(Member member) {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < table.size(); ++c) table[c] = member(static_cast<unsigned char>(c));
    return table;
}
constexpr auto pathChars =
    charTable([](unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; });
// Those of a host name or a user name.
constexpr auto nameChars = charTable([](unsigned char c) { return isUnreserved(c) || isSubDelim(c); });
bool isPathChar(unsigned char c) { return pathChars[c]; }
bool isUserInfoChar(unsigned char c) { return nameChars[c]; }
bool isFragmentChar(unsigned char c) { return isPathChar(c) || c == '?'; }
bool isResourceChar(unsigned char c) { return isPathChar(c) || c == '?' || c == '%'; }

std::string percentEncode(std::string_view text, bool (*keep)(unsigned char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Most text needs no escape: it is copied whole.
    if (std::all_of(text.begin(), text.end(), [&](char c) { return keep(static_cast<unsigned char>(c)); }))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// The authority of "scheme://authority/...", or npos when there is none.
std::pair<std::size_t, std::size_t> authorityRange(std::string_view text) {
    auto slashes = text.find("://");
    if (slashes == std::string_view::npos || slashes != text.find(':')) return {std::string_view::npos, 0};
    std::size_t start = slashes + 3;
    return {start, text.substr(start).find_first_of("/?#")};
}

// Brings text into the strict grammar of the parser the way a lenient
// reader would take it: a bare '@' in the user information is escaped (the
// host starts after the last one), and in path, query and fragment any byte
// outside the URL characters (a space, a non-ASCII letter) is
// percent-encoded. The scheme and host stay strict.
std::string prepareForParser(std::string_view text) {
    auto [start, length] = authorityRange(text);
    std::size_t resourceStart = start == std::string_view::npos    ? text.find(':') + 1
                                : length == std::string_view::npos ? text.size()
                                                                   : start + length;
    std::string out;
    if (start == std::string_view::npos) {
        out = text.substr(0, resourceStart);
    } else {
        std::string_view authority = text.substr(start, length);
        std::size_t hostStart = authority.rfind('@');
        hostStart = hostStart == std::string_view::npos ? 0 : hostStart;
        out = text.substr(0, start);
        for (char c : authority.substr(0, hostStart)) c == '@' ? out += "%40" : out += c;
        out += authority.substr(hostStart);
    }
    std::string_view resource = text.substr(resourceStart);
    auto hash = resource.find('#');
    out += percentEncode(resource.substr(0, hash), isResourceChar);
    if (hash != std::string_view::npos) out += '#' + percentEncode(resource.substr(hash + 1), isResourceChar);
    return out;
}

// Splits "host:port" or "[v6]:port" at the port's colon; npos when there is no port.
std::size_t portColonOf(std::string_view host) {
    if (host.starts_with('[')) {
        auto close = host.find(']');
        return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':'
                   ? close + 1
                   : std::string_view::npos;
    }
    return host.rfind(':');
}

bool isDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether text[i], a '%', starts an escape: two hexadecimal digits follow.
bool isEscapeAt(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
           std::isxdigit(static_cast<unsigned char>(text[i + 2]));
}

// The checks below name the common faults in words of their own; none of
// the messages repeats any part of the input, which may hold a password.
std::optional<std::string_view> firstFault(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "invalid control character in URL";
    auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return "missing protocol scheme";
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && !isEscapeAt(text, i)) return "invalid percent escape in URL";
    if (auto [start, length] = authorityRange(text); start != std::string_view::npos) {
        std::string_view authority = text.substr(start, length);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (auto portColon = portColonOf(authority); portColon != std::string_view::npos) {
            std::string_view port = authority.substr(portColon + 1);
            if (!isDigits(port)) return "invalid port after host";
            // An empty port means the scheme's default; any other must name a port.
            unsigned number = 0;
            if (!port.empty() && (std::from_chars(port.data(), port.data() + port.size(), number).ec != std::errc() ||
                                  number == 0 || number > 65535))
                return "port outside 1-65535";
        }
    }
    return std::nullopt;
}

// Decodes `text` into `out`; false when an escape is malformed.
bool percentDecode(std::string_view text, std::string& out) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto escape = text.find('%', i);
        out.append(text.substr(i, escape - i));
        if (escape == std::string_view::npos) break;
        if (escape + 2 >= text.size()) return false;
        int high = hex(text[escape + 1]), low = hex(text[escape + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i = escape + 2;
    }
    return true;
}

}  // namespace

std::string escapePath(std::string_view path) { return percentEncode(path, isPathChar); }

bool parseTarget(Request& request) {
    std::string_view target = request.target;
    std::string_view authority;
    if (request.method == "CONNECT" && !target.starts_with('/')) {
        request.host.assign(target);
        return !target.empty();
    }
    if (!target.starts_with('/')) {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return false;
        target.remove_prefix(scheme + 3);
        auto pathStart = target.find_first_of("/?");
        authority = target.substr(0, pathStart);
        target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
    }
    auto question = target.find('?');
    std::string_view escapedPath = target.substr(0, question);
    if (question != std::string_view::npos) request.rawQuery.assign(target.substr(question + 1));
    if (!percentDecode(escapedPath, request.path)) return false;
    // A path without escapes whose characters need none is its own escaped form.
    bool plain = escapedPath.find('%') == std::string_view::npos && escapesNothing(escapedPath);
    if (!plain && escapePath(request.path) != escapedPath) request.rawPath.assign(escapedPath);
    request.host.assign(authority.empty() ? request.headers.get("Host") : authority);
    return true;
}

bool isValidHostHeader(std::string_view value) {
    auto portColon = portColonOf(value);
    std::string_view host = value.substr(0, portColon);
    std::string_view port = portColon == std::string_view::npos ? std::string_view{} : value.substr(portColon + 1);
    if (!isDigits(port)) return false;
    // An IP literal is the address between brackets, colons allowed (and
    // a zone's "%25"); a name has none.
    bool literal = host.starts_with('[');
    if (literal) {
        if (host.size() < 3 || !host.ends_with(']')) return false;
        host = host.substr(1, host.size() - 2);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        auto c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            if (!isEscapeAt(host, i)) return false;
            i += 2;
        } else if (!nameChars[c] && !(literal && c == ':')) {
            return false;
        }
    }
    return true;
}

bool escapesNothing(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](char c) { return isPathChar(static_cast<unsigned char>(c)); });
}

Result<Url> parseUrl(std::string_view text) {
    if (auto fault = firstFault(text)) return std::unexpected(Error(std::string(*fault)));
    std::string prepared = prepareForParser(text);
    auto parsed = urls::parse_uri(prepared);
    if (!parsed) return std::unexpected(Error("malformed URL"));
    const urls::url_view& u = *parsed;

    Url url;
    url.scheme = std::string(u.scheme());
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.hasUser = u.has_userinfo();
    url.user = u.user();
    url.hasPassword = u.has_password();
    url.password = u.password();
    url.host = std::string(u.encoded_host_and_port());
    url.path = u.path();
    if (std::string_view written = u.encoded_path(); written != escapePath(url.path))
        url.rawPath = std::string(written);
    url.rawQuery = std::string(u.encoded_query());
    url.fragment = u.fragment();
    return url;
}

std::string Url::hostname() const { return std::string(hostnameView()); }

std::string_view Url::hostnameView() const {
    std::string_view name = std::string_view(host).substr(0, portColonOf(host));
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    return name;
}

std::string Url::port() const {
    auto colon = portColonOf(host);
    return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

std::string Url::escapedPath() const { return rawPath.empty() ? escapePath(path) : rawPath; }

std::string Url::redacted() const {
    std::string out = scheme + ":";
    if (!host.empty() || hasUser) {
        out += "//";
        if (hasUser) {
            out += percentEncode(user, isUserInfoChar);
            if (hasPassword) out.append(":").append(passwordMask);
            out += '@';
        }
        out += host;
    }
    std::string escaped = escapedPath();
    if (!escaped.empty() && escaped.front() != '/' && !host.empty()) out += '/';
    out += escaped;
    if (!rawQuery.empty()) out.append("?").append(rawQuery);
    if (!fragment.empty()) out.append("#").append(percentEncode(fragment, isFragmentChar));
    return out;
}

std::string Url::requestUri() const {
    std::string uri = escapedPath();
    if (uri.empty()) uri = "/";
    if (!rawQuery.empty()) uri.append("?").append(rawQuery);
    return uri;
}

std::string maskPassword(std::string_view text) {
    // Text without a scheme is read as the proxy and backend settings are:
    // as an http URL.
    constexpr std::string_view assumedScheme = "http://";
    bool hasScheme = authorityRange(text).first != std::string_view::npos;
    std::string candidate = hasScheme ? std::string(text) : std::string(assumedScheme) + std::string(text);
    std::size_t shift = hasScheme ? 0 : assumedScheme.size();
    std::size_t authorityStart = authorityRange(candidate).first - shift;  // offset in text
    std::string masked(text);

    // Replaces what lies between the user name's colon and the '@'.
    auto maskBetween = [&](std::size_t colon, std::size_t at) {
        if (colon == std::string_view::npos || colon >= at) return masked;
        return masked.replace(colon + 1, at - colon - 1, passwordMask);
    };
    std::string_view authority = std::string_view(text).substr(authorityStart);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto colon = authority.find(':');
        return maskBetween(colon == std::string_view::npos ? colon : authorityStart + colon, authorityStart + at);
    }
    if (parseUrl(candidate)) return masked;
    // Unparseable text may hold a password with characters that end the
    // authority early: hide everything from the first colon after the
    // scheme to the last '@'.
    auto at = text.rfind('@');
    if (at == std::string_view::npos || at < authorityStart) return masked;
    return maskBetween(text.find(':', authorityStart), at);
}

}  // namespace junction::http
