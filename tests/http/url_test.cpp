#include <gtest/gtest.h>

#include "http/request.hpp"
#include "http/url.hpp"

namespace junction::http {
namespace {

TEST(ParseUrlTest, SplitsAbsoluteUrls) {
    struct Case {
        std::string_view text;
        std::string scheme, host, hostname, port, path, rawPath, rawQuery, fragment, requestUri;
    };
    for (const auto& c : {
             Case{"http://127.0.0.1:8080", "http", "127.0.0.1:8080", "127.0.0.1", "8080", "", "", "", "", "/"},
             Case{"HTTP://Example.com/api/?x=1&y=%20#top", "http", "Example.com", "Example.com", "", "/api/", "",
                  "x=1&y=%20", "top", "/api/?x=1&y=%20"},
             Case{"http://h/a%2Fb", "http", "h", "h", "", "/a/b", "/a%2Fb", "", "", "/a%2Fb"},
             Case{"http://h/a%41", "http", "h", "h", "", "/aA", "/a%41", "", "", "/a%41"},
             Case{"http://h/a%20b", "http", "h", "h", "", "/a b", "", "", "", "/a%20b"},
             Case{"http://h/caf%C3%A9", "http", "h", "h", "", "/caf\xC3\xA9", "", "", "", "/caf%C3%A9"},
             Case{"http://[::1]:9000/x", "http", "[::1]:9000", "::1", "9000", "/x", "", "", "", "/x"},
             Case{"https://[fe80::1]", "https", "[fe80::1]", "fe80::1", "", "", "", "", "", "/"},
             // Bytes outside the URL grammar in path and query are taken escaped.
             Case{"http://h/a{b} c?q=\"x y\"", "http", "h", "h", "", "/a{b} c", "", "q=%22x%20y%22", "",
                  "/a%7Bb%7D%20c?q=%22x%20y%22"},
         }) {
        auto url = parseUrl(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().message();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->hostname(), c.hostname) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->rawPath, c.rawPath) << c.text;
        EXPECT_EQ(url->rawQuery, c.rawQuery) << c.text;
        EXPECT_EQ(url->fragment, c.fragment) << c.text;
        EXPECT_EQ(url->requestUri(), c.requestUri) << c.text;
    }
}

TEST(ParseUrlTest, KeepsUserInformationButNeverShowsThePassword) {
    auto url = parseUrl("https://proxy%20user:p%40ss@proxy.local:3128/");
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_TRUE(url->hasUser);
    EXPECT_EQ(url->user, "proxy user");
    EXPECT_TRUE(url->hasPassword);
    EXPECT_EQ(url->password, "p@ss");
    EXPECT_EQ(url->redacted(), "https://proxy%20user:xxxxx@proxy.local:3128/");

    // The host starts after the last '@'.
    auto bareAt = parseUrl("http://u:p@x@h:1/p");
    ASSERT_TRUE(bareAt) << bareAt.error().message();
    EXPECT_EQ(bareAt->password, "p@x");
    EXPECT_EQ(bareAt->host, "h:1");
    EXPECT_EQ(bareAt->redacted(), "http://u:xxxxx@h:1/p");

    auto userOnly = parseUrl("socks5://u@h:1080");
    ASSERT_TRUE(userOnly);
    EXPECT_FALSE(userOnly->hasPassword);
    EXPECT_EQ(userOnly->redacted(), "socks5://u@h:1080");

    auto plain = parseUrl("http://h:80/a%2Fb?q=1#frag");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->redacted(), "http://h:80/a%2Fb?q=1#frag");
}

TEST(ParseUrlTest, PortMustBeOneTo65535OrEmpty) {
    struct Case {
        std::string_view text;
        bool valid;
        std::string_view port;
    };
    for (auto [text, valid, port] : {
             Case{"http://h:1", true, "1"},
             Case{"http://h:65535/", true, "65535"},
             Case{"http://h:080", true, "080"},
             Case{"http://h:", true, ""},  // the scheme's default
             Case{"http://[::1]:", true, ""},
             Case{"http://h:0", false, ""},
             Case{"http://h:65536", false, ""},
             Case{"http://u:p@h:99999/x", false, ""},
             Case{"socks5://[::1]:123456789012345678901", false, ""},
         }) {
        auto url = parseUrl(text);
        ASSERT_EQ(url.has_value(), valid) << text;
        if (valid)
            EXPECT_EQ(url->port(), port) << text;
        else
            EXPECT_EQ(url.error().message(), "port outside 1-65535") << text;
    }
}

TEST(ParseUrlTest, RejectsMalformedUrlsWithoutRepeatingThePassword) {
    for (std::string_view text : {
             "http://user:s3cret@h:abc",
             "http://user:s3cret@h:80a/",
             "http://user:s3cret@[::1]:x/",
             "http://user:s3cret@h/%zz",
             "http://user:s3cret@h/%4",
             "http://user:s3cret@h/a%",
             "http://user:s3cret@h/\x01",
             "http://user:s3cret@h/a\x7f",
             "http://user:s3cret@h/a\nb",
             "://user:s3cret@h",
             "",
             "s3cret",
             "http://user:s3cret@exa mple/",
         }) {
        auto url = parseUrl(text);
        ASSERT_FALSE(url) << text;
        EXPECT_EQ(url.error().message().find("s3cret"), std::string::npos) << url.error().message();
    }
}

TEST(ParseTargetTest, SplitsEveryFormOfTargetAndKeepsTheRawPathOnlyWhereItDiffers) {
    struct Case {
        std::string_view method, target;
        std::string path, rawPath, rawQuery, host;
    };
    for (const auto& c : {
             Case{"GET", "/", "/", "", "", "from-header"},
             Case{"GET", "/a%2Fb%20c?q=%2F", "/a/b c", "/a%2Fb%20c", "q=%2F", "from-header"},
             Case{"GET", "/a%20b", "/a b", "", "", "from-header"},  // escaped as the default would
             Case{"GET", "/caf%c3%a9", "/caf\xC3\xA9", "/caf%c3%a9", "", "from-header"},  // lower-case escapes
             Case{"GET", "/x?", "/x", "", "", "from-header"},
             Case{"GET", "/x?a?b", "/x", "", "a?b", "from-header"},
             Case{"GET", "http://other:81/p?z", "/p", "", "z", "other:81"},
             Case{"GET", "http://other:81?z", "", "", "z", "other:81"},
             Case{"GET", "http://other:81", "", "", "", "other:81"},
             Case{"GET", "http:///p", "/p", "", "", "from-header"},  // no authority: the Host header's
             Case{"CONNECT", "example.com:443", "", "", "", "example.com:443"},
             Case{"CONNECT", "/tunnel", "/tunnel", "", "", "from-header"},
         }) {
        Request request;
        request.method = c.method;
        request.target = c.target;
        request.headers.add("Host", "from-header");
        ASSERT_TRUE(parseTarget(request)) << c.target;
        EXPECT_EQ(request.path, c.path) << c.target;
        EXPECT_EQ(request.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(request.rawQuery, c.rawQuery) << c.target;
        EXPECT_EQ(request.host, c.host) << c.target;
    }
}

TEST(ParseTargetTest, MalformedTargetsAreRefused) {
    struct Case {
        std::string_view method, target;
    };
    for (auto [method, target] : {
             Case{"GET", "/a%zz"},
             Case{"GET", "/a%4"},
             Case{"GET", "/a%"},
             Case{"GET", "*"},
             Case{"GET", "example.com/p"},
             Case{"GET", "://h/p"},
             Case{"CONNECT", ""},
         }) {
        Request request;
        request.method = method;
        request.target = target;
        EXPECT_FALSE(parseTarget(request)) << method << " " << target;
    }
}

TEST(EscapePathTest, EscapesAllButPathCharacters) {
    struct Case {
        std::string_view path, escaped;
    };
    for (auto [path, escaped] : {
             Case{"", ""},
             Case{"/a/b", "/a/b"},
             Case{"/a b", "/a%20b"},
             Case{"/a?b#c%d", "/a%3Fb%23c%25d"},
             Case{"/caf\xC3\xA9", "/caf%C3%A9"},
             Case{"/!$&'()*+,;=:@-._~", "/!$&'()*+,;=:@-._~"},
             Case{"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
         }) {
        EXPECT_EQ(escapePath(path), escaped) << path;
    }
}

TEST(MaskPasswordTest, HidesOnlyThePassword) {
    struct Case {
        std::string_view text, masked;
    };
    for (auto [text, masked] : {
             Case{"http://u:p@h:1", "http://u:xxxxx@h:1"},
             Case{"socks5://u:p%40q@h", "socks5://u:xxxxx@h"},
             Case{"u:p@proxy.local:3128", "u:xxxxx@proxy.local:3128"},  // no scheme, as configured
             Case{"http://u:@h", "http://u:xxxxx@h"},
             Case{"http://u:p@x@h:1/p", "http://u:xxxxx@h:1/p"},
             Case{"u:p@h/x?next=http://y", "u:xxxxx@h/x?next=http://y"},
             Case{"http://u@h:80", "http://u@h:80"},
             Case{"http://u@h", "http://u@h"},
             Case{"proxy.local:3128", "proxy.local:3128"},
             Case{"http://h/x?mail=a:b@c", "http://h/x?mail=a:b@c"},
             Case{"", ""},
             // Unparseable text is masked generously.
             Case{"http://u:p@h:abc", "http://u:xxxxx@h:abc"},
             Case{"http://u:p/x y@h", "http://u:xxxxx@h"},
         }) {
        EXPECT_EQ(maskPassword(text), masked) << text;
    }
}

}  // namespace
}  // namespace junction::http
