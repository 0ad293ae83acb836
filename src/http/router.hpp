#pragma once
// A path router: exact patterns ("/ruv") and subtree patterns ending in a
// slash ("/ruv/", "/"); the longest matching pattern wins. Unclean paths are
// redirected to their clean form before any handler runs.
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"

namespace junction::http {

// The path with repeated slashes collapsed and "." and ".." segments
// resolved; rooted, and keeping a trailing slash.
std::string cleanPath(std::string_view path);
// True when cleanPath would return `path` unchanged; found without allocating.
bool isCleanPath(std::string_view path);

class Router {
public:
    // Registration happens before serving starts; serving only reads.
    void handle(std::string pattern, Handler handler);
    boost::asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

private:
    struct Mount {
        std::string pattern;
        Handler handler;
    };
    const Mount* match(std::string_view path) const;

    std::vector<Mount> mounts_;
};

}  // namespace junction::http
