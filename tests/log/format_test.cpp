/*
 * Table-driven checks of the text helpers a log line is built from: quoting, durations, JSON
 * strings and error messages. Each table pairs an input with its exact output, and a loop sends
 * every row through the helper and prints the input when a row fails. The last test instead wraps
 * one error in another and reads back its message, cause and code.
 */
#include <gtest/gtest.h>

#include "log/error.hpp"
#include "log/format.hpp"
#include "log/json_text.hpp"

namespace junction {
namespace {

TEST(QuoteTest, EscapesLikeAGoQuotedString) {
    struct Case {
        std::string_view in, out;
    };
    for (auto [in, out] : {
             Case{"abc", R"("abc")"},
             Case{"a\"b\\c", R"("a\"b\\c")"},
             Case{"\n\t\r\x01", R"("\n\t\r\x01")"},
             Case{"\xff", R"("\xff")"},
             Case{"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
         }) {
        EXPECT_EQ(quote(in), out) << in;
    }
}

TEST(HumanDurationTest, RoundsToWhatALogReaderNeeds) {
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::nanoseconds in;
        std::string_view out;
    };
    // Rows sit around the rounding edges: 999'400ns rounds down to 999µs, while 999'600ns rounds
    // up to 1000µs and so moves to the next unit as 1ms. Likewise 59.9997s becomes 60.00s at two
    // decimals and must carry into 1m0s.
    for (auto [in, out] : {
             Case{0ns, "0\u00b5s"},
             Case{12'400ns, "12\u00b5s"},
             Case{999'400ns, "999\u00b5s"},
             Case{999'600ns, "1ms"},
             Case{250ms, "250ms"},
             Case{1s, "1s"},
             Case{4250ms, "4.25s"},
             Case{59'999'700us, "1m0s"},
             Case{125s + 40ms, "2m5.04s"},
             Case{1h + 2min + 3500ms, "1h2m3.5s"},
             Case{3h, "3h0m0s"},
         }) {
        EXPECT_EQ(humanDuration(in), out) << in.count();
    }
}

TEST(JsonStringTest, CopiesPlainRunsAndEscapesTheRest) {
    struct Case {
        std::string_view in, out;
    };
    for (auto [in, out] : {
             Case{"", R"("")"},
             Case{"/v1/chat?x=1", R"("/v1/chat?x=1")"},
             Case{"a\"b\\c", R"("a\"b\\c")"},
             Case{"<a&b>", R"("\u003ca\u0026b\u003e")"},
             Case{"line\nnext\x01", R"("line\nnext\u0001")"},
             Case{"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
             Case{"bad\xff byte", R"("bad\ufffd byte")"},
             Case{"\xe2\x80\xa8", R"("\u2028")"},
         }) {
        std::string quoted;
        appendJsonString(quoted, in);
        EXPECT_EQ(quoted, out) << in;
    }
}

TEST(ErrorTest, WrapKeepsTheCauseReachable) {
    auto cause = Error::system("open config.json", std::make_error_code(std::errc::permission_denied));
    auto e = Error::wrap("read config: ", cause);
    EXPECT_EQ(e.message(), "read config: open config.json: Permission denied");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), cause.message());
    EXPECT_EQ(e.code(), std::errc::permission_denied);
}

}  // namespace
}  // namespace junction
