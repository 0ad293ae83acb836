/*
 * Picks the handler for a request by its path. Serving first tests the path with an
 * allocation-free check and answers an unclean one with a 301 to its clean form, so patterns are
 * compared only with clean paths, CONNECT aside. The longest match then takes the request, and a
 * path without a match gets a 404. The mount list is read without a lock, so it must be complete
 * before serving starts.
 */
#include "http/router.hpp"

#include "http/url.hpp"

namespace junction::http {

// Works as a stack of views into `path`: "/a//b/../c/" pushes a and b, pops b, pushes c, and
// yields "/a/c/".
std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t position = 0;
    while (position <= path.size()) {
        auto slash = path.find('/', position);
        auto segment =
            path.substr(position, slash == std::string_view::npos ? std::string_view::npos : slash - position);
        if (segment == "..") {
            // At the root there is nothing to pop, so "/../a" becomes "/a".
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos) break;
        position = slash + 1;
    }
    std::string clean;
    for (auto segment : segments) {
        clean += '/';
        clean += segment;
    }
    if (clean.empty() || path.ends_with('/')) clean += '/';
    return clean;
}

bool isCleanPath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (std::size_t position = 1; position < path.size();) {
        auto slash = path.find('/', position);
        auto segment =
            path.substr(position, slash == std::string_view::npos ? std::string_view::npos : slash - position);
        // An empty segment here means a doubled slash; a single trailing slash passes, as the loop
        // ends before looking behind it.
        if (segment == "." || segment == ".." || (segment.empty() && slash != std::string_view::npos)) return false;
        if (slash == std::string_view::npos) break;
        position = slash + 1;
    }
    return true;
}

void Router::handle(std::string pattern, Handler handler) {
    mounts_.push_back({std::move(pattern), std::move(handler)});
}

const Router::Mount* Router::match(std::string_view path) const {
    const Mount* best = nullptr;
    for (const auto& mount : mounts_) {
        bool matches = mount.pattern.ends_with('/') ? path.starts_with(mount.pattern) : path == mount.pattern;
        // Two matches of equal length are the same pattern, so of duplicates the first registered
        // wins.
        if (matches && (!best || mount.pattern.size() > best->pattern.size())) best = &mount;
    }
    return best;
}

namespace {

boost::asio::awaitable<void> redirectToCleanPath(ResponseWriter& w, const Request& r) {
    auto location = escapePath(cleanPath(r.path));
    // Added after escaping, so that the "?" and the query go out as they are.
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.header().set("Location", location);
    co_await w.writeHeader(301);
}

}  // namespace

// Hands on the chosen handler's own coroutine: routing adds no frame of its own.
boost::asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
    // A CONNECT request names a host and port, not a path to clean.
    if (r.method != "CONNECT" && !isCleanPath(r.path)) return redirectToCleanPath(w, r);
    if (const Mount* mount = match(r.path)) return mount->handler(w, r);
    return errorReply(w, 404, "404 page not found");
}

}  // namespace junction::http
