/*
 * Feeds JSON text to decodeConfig and checks what comes back: a Config, an error whose message
 * names the place, or warnings on stderr about unknown keys. Most tests go through decodeOk, which
 * reports a failed decode and carries on with an empty Config, while those about errors look at
 * the result itself. The log tests capture stderr around one decode, and since the logger is
 * shared by the whole process they flush it before and after. Together the cases fix the reader's
 * rules for case, null, duplicates, number range, broken text and nesting depth.
 */
#include <chrono>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "log/logger.hpp"

namespace junction::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// EXPECT_TRUE does not leave the function, so value_or supplies an empty Config after a failure
// and the caller's own checks still run. The streamed message is evaluated just when the
// expectation fails, which is when there is an error to read.
Config decodeOk(std::string_view text) {
    auto cfg = decodeConfig(text);
    EXPECT_TRUE(cfg) << text << ": " << cfg.error().message();
    return cfg.value_or(Config{});
}

// An integer member must be written as a plain integer: 30.0 and 3e1 are refused although their
// values are whole. 9223372036854775808 is INT64_MAX plus one and is refused instead of being
// wrapped or clamped. Strings, booleans and arrays are not converted to numbers either, and text
// after the closing brace, a note included, makes the document malformed.
TEST(DecodeConfigTest, RejectsMalformedTextAndWrongTypes) {
    for (std::string_view text : {
             "",
             " \n",
             "\xEF\xBB\xBF{}",
             "{} {}",
             "{} x",
             "{",
             R"({"a":1,})",
             "{} // note",
             "[]",
             "1",
             R"("{}")",
             R"({"cooldown_seconds": 30.0})",
             R"({"cooldown_seconds": 3e1})",
             R"({"cooldown_seconds": 1.5})",
             R"({"cooldown_seconds": "30"})",
             R"({"cooldown_seconds": true})",
             R"({"cooldown_seconds": 9223372036854775808})",
             R"({"cooldown_seconds": -9223372036854775809})",
             R"({"proxy": "http://p:3128"})",
             R"({"proxy": {"http_proxy": 3128}})",
             R"({"listen": 18001})",
             R"({"backends": {}})",
             R"({"listeners": {}})",
             R"({"listeners": [1]})",
             R"({"listeners": [[]]})",
             R"({"listeners": [{"listen": null, "backends": [{"weight": "1"}]}]})",
             R"({"listeners": [{"backends": [{"disabled": 0}]}]})",
             R"({"listeners": [{"backends": [{"disabled": "false"}]}]})",
             R"({"listeners": [{"backends": [{"headers": []}]}]})",
             R"({"listeners": [{"backends": [{"headers": {"X-A": 1}}]}]})",
             R"({"listeners": [{"routes": [{"backends": {}}]}]})",
             R"({"listeners": [{"cookie_routes": [{"value": 1}]}]})",
             R"({"listeners": [{"body_routes": [{"field": ["a"]}]}]})",
             R"({"listeners": [{"balance": 1}]})",
             R"({"listeners": [{"balance": ["rotation"]}]})",
             R"({"listeners": [{"retry_statuses": 429}]})",
             R"({"listeners": [{"retry_statuses": {"429": true}}]})",
             R"({"listeners": [{"retry_statuses": ["429"]}]})",
             R"({"listeners": [{"retry_statuses": [429.0]}]})",
             R"({"listeners": [{"retry_statuses": [true]}]})",
             R"({"listeners": [{"retry_statuses": [[429]]}]})",
             R"({"listeners": [{"response_timeout_seconds": "30"}]})",
             R"({"listeners": [{"response_timeout_seconds": 1.5}]})",
             R"({"listeners": [{"queue_seconds": true}]})",
             R"({"listeners": [{"queue_seconds": 1e1}]})",
             R"({"listeners": [{"backends": [{"max_in_flight": "4"}]}]})",
             R"({"listeners": [{"backends": [{"max_in_flight": [4]}]}]})",
             R"({"listeners": [{"tls": "cert.pem"}]})",
             R"({"listeners": [{"tls": [{"cert_file": "cert.pem"}]}]})",
             R"({"listeners": [{"tls": {"cert_file": 1}}]})",
             R"({"listeners": [{"tls": {"key_file": ["key.pem"]}}]})",
             "{\"listen\": \"a\x01\"}",  // raw control character inside a string
             "{\"listen\": \"a\"\xff}",  // stray byte outside a string
         }) {
        EXPECT_FALSE(decodeConfig(text)) << text;
    }
}

// Indexes in the reported place count from zero: the bad weight sits in the second backend of the
// first listener, hence listeners[0].backends[1].weight. An array element is named by its own
// index, as in retry_statuses[1].
TEST(DecodeConfigTest, ErrorNamesTheOffendingMember) {
    struct Case {
        std::string_view text, place;
    };
    for (auto [text, place] : {
             Case{R"({"listeners": [{"backends": [{}, {"weight": 1.5}]}]})", "listeners[0].backends[1].weight"},
             Case{R"({"listeners": [{}, {"retry_statuses": [429, "503"]}]})", "listeners[1].retry_statuses[1]"},
         }) {
        auto cfg = decodeConfig(text);
        // ASSERT leaves the test if the decode succeeded, because the lines below read an error
        // that would not exist then.
        ASSERT_FALSE(cfg) << text;
        // Searching for the place inside the message leaves the rest of the wording free to
        // change.
        EXPECT_NE(cfg.error().message().find(place), std::string::npos) << cfg.error().message();
    }
}

TEST(DecodeConfigTest, NullAndEmptyDocumentsGiveAnEmptyConfig) {
    // White space around the document is accepted, and a bare null counts as an empty object.
    // Empty text does not; it is among the rejected cases above.
    for (std::string_view text : {"null", " {} \n", R"({"cooldown_seconds": null, "proxy": null, "listeners": null})"})
        EXPECT_EQ(decodeOk(text), Config{}) << text;
}

// The unknown member "comment" holds a "listeners" string and the number 2.5e300, both of which
// would be type errors in known members. They must be skipped whole: names are matched at their
// own level, and skipped values need to be valid JSON but have no type to meet.
TEST(DecodeConfigTest, MatchesNamesRegardlessOfCaseAndIgnoresUnknownMembers) {
    Config cfg = decodeOk(R"({
        "Cooldown_Seconds": 12,
        "comment": {"nested": [1, 2.5e300, {"x": null}], "listeners": "not ours"},
        "PROXY": {"Https_Proxy": "https://p:1", "NO_PROXY": "a"},
        "listeners": [{
            "LISTEN": ":1",
            "Backends": [{"URL": "http://127.0.0.1:2", "Weight": 4, "DISABLED": true,
                          "comment": "ignored", "Headers": {"x-key": "v"}}],
            "Cookie_Routes": [{"Cookie": "c", "VALUE": "v"}],
            "body_ROUTES": [{"FIELD": "f"}],
            "Routes": [{"PREFIX": "/p"}],
            "Balance": "least_requests", "RETRY_STATUSES": [429, 503], "Response_Timeout_Seconds": 30,
            "queue_SECONDS": 5, "TLS": {"Cert_File": "c.pem", "KEY_FILE": "k.pem"}
        }]
    })");
    EXPECT_EQ(cfg.CooldownSeconds, 12);
    EXPECT_EQ(cfg.Proxy, (ProxyConfig{.HTTPSProxy = "https://p:1", .NoProxy = "a"}));
    ASSERT_EQ(cfg.Listeners.size(), 1u);
    const ListenerConfig& listener = cfg.Listeners[0];
    EXPECT_EQ(listener.Listen, ":1");
    // The header name stays "x-key" as written: member names are matched without regard to case,
    // but header names are data and keep their spelling.
    EXPECT_EQ(listener.Backends,
              (std::vector{BackendConfig{
                  .URL = "http://127.0.0.1:2", .Weight = 4, .Disabled = true, .Headers = {{"x-key", "v"}}}}));
    EXPECT_EQ(listener.CookieRoutes, (std::vector{CookieRouteConfig{.Cookie = "c", .Value = "v"}}));
    EXPECT_EQ(listener.BodyRoutes, (std::vector{BodyRouteConfig{.Field = "f"}}));
    EXPECT_EQ(listener.Routes, (std::vector{RouteConfig{.Prefix = "/p"}}));
    EXPECT_EQ(listener.Balance, "least_requests");
    EXPECT_EQ(listener.RetryStatuses, (std::vector<std::int64_t>{429, 503}));
    EXPECT_EQ(listener.ResponseTimeoutSeconds, 30);
    EXPECT_EQ(listener.QueueSeconds, 5);
    EXPECT_EQ(listener.Tls, (TlsConfig{.CertFile = "c.pem", .KeyFile = "k.pem"}));
    EXPECT_EQ(decodeOk(R"({"listeners": [{"backends": [{"Max_In_Flight": 3}]}]})").Listeners[0].Backends[0].MaxInFlight,
              3);

    // Unicode folding: the Kelvin sign and the long s stand for k and s.
    EXPECT_EQ(decodeOk("{\"cooldown_\xC5\xBF"
                       "econds\": 3}")
                  .CooldownSeconds,
              3);
    EXPECT_EQ(decodeOk("{\"listeners\": [{\"cookie_routes\": [{\"coo\xE2\x84\xAA"
                       "ie\": \"c\"}]}]}")
                  .Listeners[0]
                  .CookieRoutes[0]
                  .Cookie,
              "c");
}

// The lines a decode logs, without their time stamps.
std::vector<std::string> loggedLines(std::string_view text) {
    log::flush(std::chrono::seconds(5));  // what earlier tests logged is not this one's
    ::testing::internal::CaptureStderr();
    (void)decodeConfig(text);
    // Lines still queued in the logger have to reach stderr before the capture ends, or they would
    // be missing here and turn up in a later test's capture.
    log::flush(std::chrono::seconds(5));
    std::istringstream log(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    // Cuts off what stands before the "[config]" tag. On a line without the tag, find returns npos
    // and substr throws, so an unrelated log line fails the test instead of slipping through.
    for (std::string line; std::getline(log, line);) lines.push_back(line.substr(line.find("[config]")));
    return lines;
}

// ElementsAre demands these lines in this order and no others, so it also shows which keys must
// stay silent: "LISTEN", "Weight" and "Disabled" are known names in another case. "bakends" is
// reported although its value is null. The place names the object that holds the key, not the key
// itself.
TEST(DecodeConfigTest, LogsEveryUnknownMemberWithItsPlace) {
    EXPECT_THAT(loggedLines(R"({
        "comment": "x", "proxy": {"htps_proxy": "p"},
        "listeners": [{"listen": ":1", "LISTEN": ":2",
            "backends": [{"url": "a", "Weight": 1}, {"url": "b", "wieght": 5, "Disabled": true}],
            "routes": [{"prefix": "/a", "bakends": null}],
            "cookie_routes": [{"cookie": "c", "vale": "v"}],
            "body_routes": [{"feild": "f"}], "retry_status": [429], "tls": {"cert": "c.pem"}}]
    })"),
                ElementsAre("[config] unknown key \"comment\" in config ignored",
                            "[config] unknown key \"htps_proxy\" in proxy ignored",
                            "[config] unknown key \"wieght\" in listeners[0].backends[1] ignored",
                            "[config] unknown key \"bakends\" in listeners[0].routes[0] ignored",
                            "[config] unknown key \"vale\" in listeners[0].cookie_routes[0] ignored",
                            "[config] unknown key \"feild\" in listeners[0].body_routes[0] ignored",
                            "[config] unknown key \"retry_status\" in listeners[0] ignored",
                            "[config] unknown key \"cert\" in listeners[0].tls ignored"));
    // Keys are quoted with escapes; a document that fails to decode reports nothing.
    EXPECT_THAT(loggedLines("{\"we\\\"ight\\n\": 1}"),
                ElementsAre(R"([config] unknown key "we\"ight\n" in config ignored)"));
    // The unknown "comment" comes before the member with the wrong type, yet nothing is logged, so
    // warnings have to wait until the whole document has decoded.
    EXPECT_THAT(loggedLines(R"({"comment": 1, "cooldown_seconds": "30"})"), IsEmpty());
}

// A null inside an array still takes up a place: it becomes a default element and is not dropped,
// which keeps later indexes in step with the file. A null header value likewise keeps its name and
// gets an empty string.
TEST(DecodeConfigTest, NullsLeaveFieldsEmpty) {
    Config cfg = decodeOk(R"({"listeners": [null, {"listen": null, "backends": [null,
        {"url": null, "weight": null, "disabled": null, "headers": {"X-Empty": null}, "max_in_flight": null}],
        "balance": null, "retry_statuses": null, "response_timeout_seconds": null, "queue_seconds": null,
        "tls": {"cert_file": null, "key_file": null}},
        {"retry_statuses": [429, null]}]})");
    ASSERT_EQ(cfg.Listeners.size(), 3u);
    EXPECT_EQ(cfg.Listeners[0], ListenerConfig{});
    EXPECT_EQ(cfg.Listeners[1],
              (ListenerConfig{.Backends = {BackendConfig{}, BackendConfig{.Headers = {{"X-Empty", ""}}}}}));
    // The null status becomes 0, so the list still has two entries.
    EXPECT_EQ(cfg.Listeners[2].RetryStatuses, (std::vector<std::int64_t>{429, 0}));
}

// An absent or null "backends" gives an optional without a value, while [] gives one that holds an
// empty list. Code that merges the two loses a difference that encodeConfig writes back as null
// and [].
TEST(DecodeConfigTest, KeepsAbsentAndEmptyRouteBackendsApart) {
    Config cfg = decodeOk(R"({"listeners": [{"routes": [
        {"prefix": "/missing"}, {"prefix": "/null", "backends": null}, {"prefix": "/empty", "backends": []}]}]})");
    const auto& routes = cfg.Listeners.at(0).Routes;
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_FALSE(routes[0].Backends.has_value());
    EXPECT_FALSE(routes[1].Backends.has_value());
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(routes[2].Backends.has_value());
    EXPECT_TRUE(routes[2].Backends->empty());
}

// Both ends of the range must be read exactly. The literals one step beyond them,
// 9223372036854775808 and -9223372036854775809, are in the rejection table. "-0" is accepted and
// gives plain 0.
TEST(DecodeConfigTest, ReadsIntegersAcrossTheSigned64BitRange) {
    struct Case {
        std::string_view literal;
        std::int64_t value;
    };
    for (auto [literal, value] : {
             Case{"0", 0},
             Case{"-0", 0},
             Case{"-7", -7},
             Case{"9223372036854775807", INT64_MAX},
             Case{"-9223372036854775808", INT64_MIN},
         }) {
        EXPECT_EQ(decodeOk(R"({"cooldown_seconds": )" + std::string(literal) + "}").CooldownSeconds, value);
    }
}

// The rule holds for fixed members and for the free names in "headers" alike: the second value
// replaces the first, and the repeat is not an error.
TEST(DecodeConfigTest, LaterDuplicateMemberWins) {
    Config cfg = decodeOk(R"({"cooldown_seconds": 1, "cooldown_seconds": 2,
        "listeners": [{"backends": [{"headers": {"A": "1", "A": "2"}}]}]})");
    EXPECT_EQ(cfg.CooldownSeconds, 2);
    EXPECT_EQ(cfg.Listeners.at(0).Backends.at(0).Headers.at("A"), "2");
}

TEST(DecodeConfigTest, ReplacesInvalidTextInStringsWithReplacementCharacter) {
    constexpr std::string_view mark = "\xEF\xBF\xBD";
    struct Case {
        std::string_view json, decoded;
    };
    for (auto [json, decoded] : {
             // The literal is split because "b" is a hex digit and would otherwise be taken into
             // the \xff escape.
             Case{"a\xff"
                  "b",
                  "a\xEF\xBF\xBD"
                  "b"},
             Case{"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated sequence: one mark per byte
             Case{"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong encoding
             Case{R"(\ud800)", mark},
             Case{R"(\uDC00x)", "\xEF\xBF\xBDx"},
             Case{R"(\ud800\u0041)",
                  "\xEF\xBF\xBD"
                  "A"},
             Case{R"(\ud800\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
             Case{R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
             Case{"\\\"\xff\\\\", "\"\xEF\xBF\xBD\\"},  // escaped quote does not end the string
             Case{R"(\u0026\n)", "&\n"},
         }) {
        // The case is pasted between the quotes as it stands, so the parser sees its raw bytes and
        // backslashes and not a C++ reading of them.
        std::string text = R"({"listeners": [{"listen": ")" + std::string(json) + R"("}]})";
        EXPECT_EQ(decodeOk(text).Listeners.at(0).Listen, decoded) << json;
    }
}

// Puts the arrays under an unknown name, so the depth limit is tested on a value that is skipped.
// The outer object adds one level: nested(9999) is 10,000 deep and passes, nested(10000) is 10,001
// deep and fails.
std::string nested(std::size_t depth) {
    return R"({"comment": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(DecodeConfigTest, LimitsNestingDepth) {
    EXPECT_TRUE(decodeConfig(nested(9999)));  // 10,000 levels with the outer object
    auto tooDeep = decodeConfig(nested(10000));
    ASSERT_FALSE(tooDeep);
    EXPECT_NE(tooDeep.error().message().find("deep"), std::string::npos) << tooDeep.error().message();
    // These brackets are not closed, so the text is invalid in any case; the point is that a
    // million levels end in an error and not in an exhausted stack.
    EXPECT_FALSE(decodeConfig(std::string(1'000'000, '[')));
}

}  // namespace
}  // namespace junction::config
