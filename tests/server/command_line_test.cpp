/*
 * Runs argument lists through parseCommandLine and checks which of two outcomes comes back: an
 * Options to start with, or a CommandLineExit carrying a status, a message and the choice of
 * output stream. The parse helper supplies the program name, so the cases list only what follows
 * it. Most tests walk a table of cases and assert which alternative the variant holds before
 * reading it, so a wrong outcome fails with its arguments printed instead of throwing.
 * parseByteSize and adminUrl are also called directly, with plain text in and a value out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/command_line.hpp"
#include "server/startup_log.hpp"

namespace junction::server {
namespace {

// The vector is taken by value, so the insertion at the front changes a copy and the case tables
// stay as written. {"-h"} reaches the parser as {"junction", "-h"}.
std::variant<Options, CommandLineExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "junction");
    return parseCommandLine(args);
}

TEST(CommandLineTest, AcceptsEveryWayOfGivingListen) {
    struct Case {
        std::vector<std::string> args;
        std::string listen;
    };
    // A repeated option keeps its last value, so ":1" then ":2" gives ":2". A bare "--" ends the
    // options, which is why "-bogus" after it is not refused as it is in the next test.
    for (const auto& c : std::vector<Case>{
             {{}, ""},
             {{"-listen", ":9000"}, ":9000"},
             {{"-listen=:9000"}, ":9000"},
             {{"--listen", ":9000"}, ":9000"},
             {{"--listen=:9000"}, ":9000"},
             {{"-listen", "-x"}, "-x"},  // a value may begin with a dash
             {{"-listen", ":1", "-listen", ":2"}, ":2"},
             {{"-listen", ":1", "extra", "-bogus"}, ":1"},  // arguments after the options are ignored
             {{"--", "-bogus"}, ""},
         }) {
        auto parsed = parse(c.args);
        // A failed ASSERT leaves the whole test, so the cases after the first wrong alternative
        // are not tried.
        ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << testing::PrintToString(c.args);
        EXPECT_EQ(std::get<Options>(parsed).listen, c.listen);
    }
}

TEST(CommandLineTest, HelpExitsZeroAndErrorsExitTwoWithUsageListingEveryOption) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string firstLine;
    };
    // Help wins even after a valid option. A switch refuses any attached value, and the message
    // then names the option without it: "-version=true" is reported as "-version". Three dashes
    // are a syntax error, not an unknown name.
    for (const auto& c : std::vector<Case>{
             {{"-h"}, 0, "Usage of junction:"},
             {{"-help"}, 0, "Usage of junction:"},
             {{"--help"}, 0, "Usage of junction:"},
             {{"-listen", ":1", "-h"}, 0, "Usage of junction:"},
             {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
             {{"-listen"}, 2, "flag needs an argument: -listen"},
             {{"---listen"}, 2, "bad flag syntax: ---listen"},
             {{"-version=true"}, 2, "flag takes no value: -version"},
             {{"-h=1"}, 2, "flag takes no value: -h"},
         }) {
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << testing::PrintToString(c.args);
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, c.status);
        // Even help that was asked for, with status 0, is not marked for standard output; the
        // version message is.
        EXPECT_FALSE(exit.toStandardOutput);
        EXPECT_EQ(exit.message.substr(0, exit.message.find('\n')), c.firstLine);
        // For help the usage starts at position 0, for errors after the error line. If it were
        // absent, find would give npos and substr would throw, which also fails the test.
        const std::string usage = exit.message.substr(exit.message.find("Usage of junction:"));
        // The whole text is compared, so adding an option, rewording one or changing a default
        // shown here means changing this string too. Options are listed in alphabetical order.
        EXPECT_EQ(usage,
                  "Usage of junction:\n"
                  "  -access-log string\n"
                  "    \twrite one JSON object per request to this file, appending (- for standard error)\n"
                  "  -check\n"
                  "    \tcheck config.json as start-up would, bind nothing, and exit (0 when it is valid)\n"
                  "  -drain int\n"
                  "    \tseconds to let requests in flight finish after SIGTERM or SIGINT (default 30)\n"
                  "  -h, -help\n"
                  "    \tprint this list of options and exit\n"
                  "  -listen string\n"
                  "    \toverride the first listener's address (single-listener mode)\n"
                  "  -max-body-size size\n"
                  "    \tthe largest request body accepted, in bytes or with K, M or G (default 1G)\n"
                  "  -max-idle int\n"
                  "    \tbackend connections kept idle for reuse, in all (default 200)\n"
                  "  -max-idle-per-host int\n"
                  "    \tbackend connections kept idle for reuse, per backend (default 50)\n"
                  "  -version\n"
                  "    \tprint the version and exit\n");
    }
}

TEST(CommandLineTest, CheckIsASwitchAndAccessLogTakesAPath) {
    // std::get on the temporary variant yields a reference into it; plain auto makes an Options of
    // its own, which outlives that temporary.
    auto plain = std::get<Options>(parse({}));
    EXPECT_FALSE(plain.check);
    EXPECT_EQ(plain.accessLog, "");
    // The parser keeps "-" as the literal path; giving it the meaning stated in the usage text is
    // left to whoever reads accessLog.
    auto given = std::get<Options>(parse({"-check", "--access-log=-"}));
    EXPECT_TRUE(given.check);
    EXPECT_EQ(given.accessLog, "-");
    EXPECT_EQ(std::get<Options>(parse({"-access-log", "/var/log/junction/access.log"})).accessLog,
              "/var/log/junction/access.log");
    // Opposite mistakes with the same status: a switch given a value, and an option that needs a
    // value standing last without one.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-check=true"}, {"-access-log"}}) {
        auto refused = parse(args);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(refused)) << testing::PrintToString(args);
        EXPECT_EQ(std::get<CommandLineExit>(refused).status, 2);
    }
}

TEST(CommandLineTest, VersionGoesToStandardOutputAndExitsZero) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-version"}, {"--version"}, {"-listen", ":1", "-version"}}) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << testing::PrintToString(args);
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, 0);
        EXPECT_TRUE(exit.toStandardOutput);
        // MatchesRegex must match the entire string, so the message is exactly one line: the name,
        // three dotted numbers and the newline.
        EXPECT_THAT(exit.message, testing::MatchesRegex("junction [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    }
}

TEST(CommandLineTest, MaxBodySizeTakesBytesOrPowersOf1024) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> bytes;
    };
    // One capital suffix at most, after whole digits: "512K" is 512 * 1024 = 524288. Zero is a
    // valid size, distinct from the empty optional that marks a refusal. "99999999999G" would be
    // about 1.07e20, beyond the 1.8e19 that 64 bits hold, and must be refused, not wrapped.
    for (const auto& c : std::vector<Case>{
             {"1048576", 1048576},
             {"512K", 512 << 10},
             {"64M", 64 << 20},
             {"1G", 1ULL << 30},
             {"0", 0},
             {"", std::nullopt},
             {"G", std::nullopt},
             {"1.5G", std::nullopt},
             {"-1", std::nullopt},
             {"10KB", std::nullopt},
             {"1k", std::nullopt},
             {"99999999999G", std::nullopt},
         })
        EXPECT_EQ(parseByteSize(c.text), c.bytes) << c.text;

    // Without the option the limit is 1G, the default that the usage text states.
    EXPECT_EQ(std::get<Options>(parse({})).maxBodySize, 1ULL << 30);
    EXPECT_EQ(std::get<Options>(parse({"-max-body-size", "8M"})).maxBodySize, 8ULL << 20);
    auto refused = parse({"-max-body-size=lots"});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(refused));
    EXPECT_EQ(std::get<CommandLineExit>(refused).status, 2);
}

TEST(CommandLineTest, DrainTakesWholeSecondsAndDefaultsToThirty) {
    EXPECT_EQ(std::get<Options>(parse({})).drain, std::chrono::seconds(30));
    EXPECT_EQ(std::get<Options>(parse({"-drain", "10"})).drain, std::chrono::seconds(10));
    EXPECT_EQ(std::get<Options>(parse({"--drain=0", "-listen", ":1"})).drain, std::chrono::seconds(0));
    struct Case {
        std::string value, reason;
    };
    // The values are joined with "=", so the empty one arrives as "-drain=": a value is present
    // but is no number, hence a parse error and not a missing argument. Twenty nines exceed any
    // 64-bit integer and get a reason of their own.
    for (const auto& c : std::vector<Case>{{"x", "parse error"},
                                           {"1.5", "parse error"},
                                           {"", "parse error"},
                                           {"-1", "must not be negative"},
                                           {"99999999999999999999", "value out of range"}}) {
        auto parsed = parse({"-drain=" + c.value});
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << c.value;
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        // The newline after the reason pins the end of the first line, so extra wording there
        // would fail.
        EXPECT_TRUE(exit.message.starts_with("invalid value \"" + c.value + "\" for flag -drain: " + c.reason + "\n"))
            << exit.message;
        EXPECT_NE(exit.message.find("  -drain int\n"), std::string::npos);
    }
}

TEST(CommandLineTest, IdleLimitsTakeWholeNumbersAndDefaultToTwoHundredAndFifty) {
    struct Case {
        std::vector<std::string> args;
        int maxIdle, maxIdlePerHost;
    };
    // The two limits are independent: setting one leaves the other at its default, so
    // "-max-idle=0" still gives 50 per host. Zero is accepted.
    for (const auto& c : std::vector<Case>{
             {{}, 200, 50},
             {{"-max-idle-per-host", "256", "-max-idle", "256"}, 256, 256},
             {{"--max-idle=0"}, 0, 50},
             {{"-max-idle-per-host=7"}, 200, 7},
         }) {
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << testing::PrintToString(c.args);
        EXPECT_EQ(std::get<Options>(parsed).maxIdle, c.maxIdle) << testing::PrintToString(c.args);
        EXPECT_EQ(std::get<Options>(parsed).maxIdlePerHost, c.maxIdlePerHost) << testing::PrintToString(c.args);
    }
    struct Refusal {
        std::string arg, message;
    };
    // 4294967296 is 2^32. Narrowed to a 32-bit int it would become 0, itself a valid limit, so the
    // range has to be checked before the conversion.
    for (const auto& c : std::vector<Refusal>{
             {"-max-idle=many", "invalid value \"many\" for flag -max-idle: parse error"},
             {"-max-idle-per-host=-1", "invalid value \"-1\" for flag -max-idle-per-host: must not be negative"},
             {"-max-idle=4294967296", "invalid value \"4294967296\" for flag -max-idle: value out of range"},
         }) {
        auto parsed = parse({c.arg});
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed)) << c.arg;
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.message.starts_with(c.message + "\n")) << exit.message;
    }
}

// An address without a host, such as ":18001", gets "localhost" so that the link can be opened. A
// host that is given stays as it is, including the brackets around an IPv6 address. The second
// argument selects https; left out, the scheme is http.
TEST(AdminUrlTest, ShowsAWorkingAddress) {
    EXPECT_EQ(adminUrl(":18001"), "http://localhost:18001/ruv");
    EXPECT_EQ(adminUrl("127.0.0.1:8080"), "http://127.0.0.1:8080/ruv");
    EXPECT_EQ(adminUrl("[::1]:8080"), "http://[::1]:8080/ruv");
    EXPECT_EQ(adminUrl(":8443", true), "https://localhost:8443/ruv");
}

}  // namespace
}  // namespace junction::server
