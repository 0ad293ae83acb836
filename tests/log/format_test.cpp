#include <gtest/gtest.h>

#include "log/error.hpp"
#include "log/format.hpp"

namespace junction {
namespace {

TEST(QuoteTest, EscapesLikeAGoQuotedString) {
    struct Case { std::string_view in, out; };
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
