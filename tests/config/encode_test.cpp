/*
 * Compares the text encodeConfig writes with the expected bytes, down to indentation, member order
 * and the missing newline at the end. Three sample configurations are paired with their texts in
 * one table, which serves two tests: one encodes them, the other decodes the text and encodes it
 * again. A new field therefore needs a sample value and its line in the matching text. The
 * remaining tests cover the default file, empty tls objects, the older top-level fields and the
 * escaping of strings.
 */
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace junction::config {
namespace {

// Members left at their defaults, such as routes or disabled, do not appear, but an empty proxy is
// still written as {}. The text ends at the closing brace without a newline.
TEST(EncodeConfigTest, DefaultsGiveTheNineteenLineFile) {
    EXPECT_EQ(encodeConfig(defaultConfig()),
              "{\n"
              "  \"cooldown_seconds\": 30,\n"
              "  \"proxy\": {},\n"
              "  \"listeners\": [\n"
              "    {\n"
              "      \"listen\": \":18001\",\n"
              "      \"backends\": [\n"
              "        {\n"
              "          \"url\": \"http://10.0.0.2:18003\",\n"
              "          \"weight\": 2\n"
              "        },\n"
              "        {\n"
              "          \"url\": \"http://10.0.0.2:18004\",\n"
              "          \"weight\": 1\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
}

// Every record kind, with members present, omitted, null and empty.
Config richConfig() {
    Config cfg;
    cfg.CooldownSeconds = -5;
    cfg.Proxy.HTTPProxy = "http://proxy.local:3128";
    cfg.Proxy.NoProxy = ".internal";
    ListenerConfig first;
    first.Listen = ":8080";
    // The headers are listed out of order on purpose of the check: they must be written in byte
    // order, so "B" comes before "a" and "b", and the non-ASCII name comes last. A weight of 0 is
    // written out, unlike a false "disabled", which is left out.
    first.Backends = {
        BackendConfig{.URL = "http://127.0.0.1:9001",
                      .Weight = 0,
                      .Disabled = true,
                      .Headers = {{"b", "2"}, {"B", "1"}, {"\xc3\xa9", "3"}, {"a", "x&y"}}},
    };
    // The two routes differ just in having no list or an empty one, and must come out as null and
    // [].
    first.Routes = {RouteConfig{.Prefix = "/api", .Backends = std::nullopt},
                    RouteConfig{.Prefix = "/empty", .Backends = std::vector<BackendConfig>{}}};
    first.CookieRoutes = {CookieRouteConfig{
        .Cookie = "beta", .Value = "1", .Backends = std::vector{BackendConfig{.URL = "127.0.0.1:9002", .Weight = 3}}}};
    first.BodyRoutes = {BodyRouteConfig{.Field = "user.id", .Value = "7", .Backends = std::nullopt}};
    // The default listener shows the least that is written for one: "listen" appears even when
    // empty, and its empty backend list is left out, whereas an empty list in a route is kept.
    cfg.Listeners = {first, ListenerConfig{}};
    return cfg;
}

constexpr std::string_view richConfigText = R"({
  "cooldown_seconds": -5,
  "proxy": {
    "http_proxy": "http://proxy.local:3128",
    "no_proxy": ".internal"
  },
  "listeners": [
    {
      "listen": ":8080",
      "backends": [
        {
          "url": "http://127.0.0.1:9001",
          "weight": 0,
          "disabled": true,
          "headers": {
            "B": "1",
            "a": "x\u0026y",
            "b": "2",
            "é": "3"
          }
        }
      ],
      "routes": [
        {
          "prefix": "/api",
          "backends": null
        },
        {
          "prefix": "/empty",
          "backends": []
        }
      ],
      "cookie_routes": [
        {
          "cookie": "beta",
          "value": "1",
          "backends": [
            {
              "url": "127.0.0.1:9002",
              "weight": 3
            }
          ]
        }
      ],
      "body_routes": [
        {
          "field": "user.id",
          "value": "7",
          "backends": null
        }
      ]
    },
    {
      "listen": ""
    }
  ]
})";

// The pool policy of a listener and the in-flight cap of its backends, set
// and unset side by side; the lists keep their order and repeats.
Config poolPolicyConfig() {
    // Zero is what leaves these numbers out, not being out of range: MaxInFlight -1 and
    // QueueSeconds -2 are written as they stand, while the third backend has no cap set and gets
    // no "max_in_flight" line.
    ListenerConfig limited{
        .Listen = ":9090",
        .Backends = {BackendConfig{.URL = "http://127.0.0.1:9001", .Weight = 1, .MaxInFlight = 4},
                     BackendConfig{.URL = "http://127.0.0.1:9002",
                                   .Weight = 2,
                                   .Disabled = true,
                                   .Headers = {{"Authorization", "Bearer k"}},
                                   .MaxInFlight = -1},
                     BackendConfig{.URL = "http://127.0.0.1:9003", .Weight = 1}},
        .Routes = {RouteConfig{
            .Prefix = "/v1", .Backends = std::vector{BackendConfig{.URL = "http://127.0.0.1:9004", .MaxInFlight = 2}}}},
        .Balance = "least_requests",
        .RetryStatuses = {503, 429, 503},
        .ResponseTimeoutSeconds = 30,
        .QueueSeconds = -2,
    };
    // This listener sets a balance but no backends or limits, so its text holds just "listen" and
    // "balance".
    return {.CooldownSeconds = 30, .Listeners = {limited, ListenerConfig{.Listen = ":9091", .Balance = "rotation"}}};
}

// "max_in_flight" follows "headers", and the pool members follow the routes. The backend inside
// the route gives no weight and is still written with "weight": 0.
constexpr std::string_view poolPolicyConfigText = R"({
  "cooldown_seconds": 30,
  "proxy": {},
  "listeners": [
    {
      "listen": ":9090",
      "backends": [
        {
          "url": "http://127.0.0.1:9001",
          "weight": 1,
          "max_in_flight": 4
        },
        {
          "url": "http://127.0.0.1:9002",
          "weight": 2,
          "disabled": true,
          "headers": {
            "Authorization": "Bearer k"
          },
          "max_in_flight": -1
        },
        {
          "url": "http://127.0.0.1:9003",
          "weight": 1
        }
      ],
      "routes": [
        {
          "prefix": "/v1",
          "backends": [
            {
              "url": "http://127.0.0.1:9004",
              "weight": 0,
              "max_in_flight": 2
            }
          ]
        }
      ],
      "balance": "least_requests",
      "retry_statuses": [
        503,
        429,
        503
      ],
      "response_timeout_seconds": 30,
      "queue_seconds": -2
    },
    {
      "listen": ":9091",
      "balance": "rotation"
    }
  ]
})";

// A listener served over TLS, beside one whose tls object holds nothing and
// is left out; a path given alone is written with the other one empty.
Config tlsConfig() {
    // The relative and the absolute path are both written unchanged. CooldownSeconds is not set
    // here, yet the text has "cooldown_seconds": 0, since that member is written even at zero.
    return {.Listeners = {ListenerConfig{.Listen = ":8443",
                                         .Backends = {BackendConfig{.URL = "http://127.0.0.1:9001", .Weight = 1}},
                                         .QueueSeconds = 5,
                                         .Tls = {.CertFile = "certs/site.pem", .KeyFile = "/etc/site/key.pem"}},
                          ListenerConfig{.Listen = ":8444", .Tls = {.KeyFile = "k.pem"}}}};
}

constexpr std::string_view tlsConfigText = R"({
  "cooldown_seconds": 0,
  "proxy": {},
  "listeners": [
    {
      "listen": ":8443",
      "backends": [
        {
          "url": "http://127.0.0.1:9001",
          "weight": 1
        }
      ],
      "queue_seconds": 5,
      "tls": {
        "cert_file": "certs/site.pem",
        "key_file": "/etc/site/key.pem"
      }
    },
    {
      "listen": ":8444",
      "tls": {
        "cert_file": "",
        "key_file": "k.pem"
      }
    }
  ]
})";

// A file without the pool or tls members keeps the bytes it had before they existed.
struct WrittenFormCase {
    std::string_view name;
    Config cfg;
    // A view into one of the constexpr literals above, which live as long as the program, so the
    // table may keep it without a copy.
    std::string_view text;
};
// Built before main runs and shared by the two tests below, which read it through const references
// and so cannot affect each other.
const std::vector<WrittenFormCase> writtenForms = {
    {"every record, no pool members", richConfig(), richConfigText},
    {"pool members", poolPolicyConfig(), poolPolicyConfigText},
    {"tls", tlsConfig(), tlsConfigText},
};

TEST(EncodeConfigTest, WritesEveryRecordInFieldOrderWithOmissions) {
    for (const auto& [name, cfg, text] : writtenForms) EXPECT_EQ(encodeConfig(cfg), text) << name;
}

// Comparing the Config catches a member that is lost or misread, such as null turning into [].
// Encoding again shows that reading and saving a file leaves its bytes alone. It works because
// members left out of the text decode to the same defaults that caused them to be left out.
TEST(EncodeConfigTest, RoundTripsThroughTheReader) {
    for (const auto& [name, cfg, text] : writtenForms) {
        auto decoded = decodeConfig(text);
        // Stops before the dereference below if the text did not decode.
        ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, cfg) << name;
        EXPECT_EQ(encodeConfig(*decoded), text) << name;
    }
}

// An empty object and a null decode to the same empty paths, so neither writes a "tls" member. One
// path is enough to keep the object, as the ":8444" listener above shows.
TEST(EncodeConfigTest, LeavesOutATlsObjectWithoutPaths) {
    auto decoded = decodeConfig(R"({"listeners": [{"listen": ":1", "tls": {}}, {"listen": ":2", "tls": null}]})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(
        encodeConfig(*decoded),
        "{\n  \"cooldown_seconds\": 0,\n  \"proxy\": {},\n  \"listeners\": [\n    {\n      \"listen\": \":1\"\n    },\n"
        "    {\n      \"listen\": \":2\"\n    }\n  ]\n}");
}

// encodeConfig does not fold the older form: without a call to normalize(), the address and pool
// stay at the top level, after "proxy", and no "listeners" member is written because the list is
// empty.
TEST(EncodeConfigTest, WritesOlderTopLevelFieldsOnlyWhenSet) {
    Config cfg;
    cfg.Listen = ":9000";
    cfg.Backends = {BackendConfig{.URL = "u"}};
    EXPECT_EQ(encodeConfig(cfg),
              "{\n  \"cooldown_seconds\": 0,\n  \"proxy\": {},\n  \"listen\": \":9000\",\n"
              "  \"backends\": [\n    {\n      \"url\": \"u\",\n      \"weight\": 0\n    }\n  ]\n}");
    EXPECT_EQ(encodeConfig(Config{}), "{\n  \"cooldown_seconds\": 0,\n  \"proxy\": {}\n}");
}

TEST(EncodeConfigTest, EscapesStringsSafelyForHtmlAndAsValidUtf8) {
    struct Case {
        std::string_view in, out;
    };
    for (auto [in, out] : {
             Case{"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
             Case{"back\\slash/solidus", R"("back\\slash/solidus")"},
             Case{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
             Case{std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
             Case{"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
             Case{"\xff", R"("\ufffd")"},
             Case{"a\xe2\x82", R"("a\ufffd\ufffd")"},          // truncated sequence: one mark per byte
             Case{"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
             Case{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
             Case{"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\""},
         }) {
        Config cfg;
        cfg.Proxy.NoProxy = std::string(in);
        // "no_proxy" is the sole proxy member set, so no comma follows it. Including the key and
        // the line break pins the value at both ends, and extra characters on either side would
        // make the search fail.
        std::string expected = "\"no_proxy\": " + std::string(out) + "\n";
        EXPECT_NE(encodeConfig(cfg).find(expected), std::string::npos) << encodeConfig(cfg);
    }
}

}  // namespace
}  // namespace junction::config
