#pragma once
// Absolute URLs as the proxy uses them: a decoded path kept apart from the
// raw (escaped) path, and a standard string form with the password masked.
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace junction::http {

struct Request;

struct Url {
    std::string scheme;    // lower case, e.g. "http"
    std::string user;      // decoded user name of the user information, if any
    std::string password;  // decoded password, if any
    bool hasUser = false;
    bool hasPassword = false;
    std::string host;      // host with port as written: "example.com:8080", "[::1]:80"
    std::string path;      // decoded path
    std::string rawPath;   // escaped path when it differs from escapePath(path), else empty
    std::string rawQuery;  // without the '?'
    std::string fragment;  // decoded

    std::string hostname() const;           // host without port and brackets
    std::string_view hostnameView() const;  // the same, viewed in host
    std::string port() const;      // port digits, or empty
    // rawPath when set, else path escaped by the default rules.
    std::string escapedPath() const;
    // scheme://[user[:mask]@]host[path][?query][#fragment]; the password is
    // replaced by "xxxxx" (the text never shows a password in clear).
    std::string redacted() const;
    // Request target for an origin-form request line: escaped path (or "/") and query.
    std::string requestUri() const;
};

// Parses an absolute URL. Errors name the fault without repeating any
// password of the input.
Result<Url> parseUrl(std::string_view text);

// Splits the request's target into path, raw path, query and host (the
// target's authority in the absolute form, else the Host header; the
// authority itself for CONNECT). False when the target is malformed.
bool parseTarget(Request& request);

// Whether a Host header value has the form uri-host [":" port] (RFC 9110
// §7.2): a name of URL host characters (percent escapes allowed) or a
// bracketed IP literal, then digits after a colon. Empty is valid.
bool isValidHostHeader(std::string_view value);

// Escapes a decoded path by the default rules (RFC 3986 path characters kept).
std::string escapePath(std::string_view path);
// True when escapePath would return `path` unchanged.
bool escapesNothing(std::string_view path);

// `text` with the password of a URL's user information replaced by "xxxxx";
// unchanged when it holds none. Works on any text that looks like a URL.
std::string maskPassword(std::string_view text);

}  // namespace junction::http
