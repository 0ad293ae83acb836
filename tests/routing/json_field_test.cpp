/*
 * Feeds JSON bodies to lookupJSONField with a path of member names and compares the optional
 * string that comes back. The tests pass tables of bodies and expected values to expectLookups,
 * which runs one independent lookup per row. An empty optional covers a document that does not
 * decode, a missing member and a path that ends at an array or object, while an empty string is a
 * successful lookup.
 */
#include "routing/json_field.hpp"

#include <gtest/gtest.h>

namespace junction::routing {
namespace {

const std::vector<std::string> userTier = {"user", "tier"};

struct Case {
    std::string body;
    std::optional<std::string> value;  // nothing: not found
};

// A mismatch does not stop the loop, so one run reports every failing row; the streamed body tells
// which row it was.
void expectLookups(const std::vector<std::string>& field, const std::vector<Case>& cases) {
    for (const auto& [body, value] : cases) {
        auto found = lookupJSONField(body, field);
        EXPECT_EQ(found, value) << body;
    }
}

TEST(LookupJSONFieldTest, ScalarsGiveTheirText) {
    expectLookups(userTier, {
        {R"({"user":{"tier":"gold"}})", "gold"},
        {R"(  {"user" : {"tier" : "gold"}}  )" "\n", "gold"},
        {R"({"user":{"tier":"Gold"}})", "Gold"},
        {R"({"user":{"tier":"g\u006fld \"x\" \\ \ud83d\ude00"}})", "gold \"x\" \\ \U0001F600"},
        {R"({"user":{"tier":""}})", ""},
        {R"({"user":{"tier":true}})", "true"},
        {R"({"user":{"tier":false}})", "false"},
        {R"({"user":{"tier":null}})", ""},
        {R"({"user":{"ti\u0065r":"escaped key"}})", "escaped key"},
        {R"({"other":1,"user":{"x":[1,{"tier":"no"}],"tier":"yes"},"tier":"top"})", "yes"},
    });
}

// The text comes from the parsed double, not from the spelling in the body: 1, 1.0 and 1e0 all
// give "1". 9007199254740993 is 2^53+1, which no double can hold, so it becomes the even neighbour
// ending in 2. A number too large for a double makes the whole document undecodable.
TEST(LookupJSONFieldTest, NumbersGiveTheShortestPositionalDecimalOfTheirDouble) {
    expectLookups(userTier, {
        {R"({"user":{"tier":1}})", "1"},
        {R"({"user":{"tier":1.0}})", "1"},
        {R"({"user":{"tier":1e0}})", "1"},
        {R"({"user":{"tier":2.50}})", "2.5"},
        {R"({"user":{"tier":1e3}})", "1000"},
        {R"({"user":{"tier":1E+3}})", "1000"},
        {R"({"user":{"tier":1e-7}})", "0.0000001"},
        {R"({"user":{"tier":-0}})", "-0"},
        {R"({"user":{"tier":-0.0}})", "-0"},
        {R"({"user":{"tier":-12.125}})", "-12.125"},
        {R"({"user":{"tier":0.1}})", "0.1"},
        {R"({"user":{"tier":1e21}})", "1000000000000000000000"},
        {R"({"user":{"tier":9007199254740993}})", "9007199254740992"},  // rounded to a double first
        {R"({"user":{"tier":18446744073709551615}})", "18446744073709551616"},
        {R"({"user":{"tier":123456789012345678901234567890}})", "123456789012345677877719597056"},
        {R"({"user":{"tier":1e-400}})", "0"},  // too close to zero: rounds to zero
        {R"({"user":{"tier":1e400}})", std::nullopt},
        {R"({"user":{"tier":"x"},"big":-1e309})", std::nullopt},  // anywhere in the document
        {R"({"user":{"tier":"x"},"big":1.7976931348623157e308})", "x"},
    });
}

// The walk ends as soon as a step meets something other than an object, and names are compared
// with their case.
TEST(LookupJSONFieldTest, ContainersAndMissingMembersAreNotFound) {
    expectLookups(userTier, {
        {R"({"user":{"tier":[1]}})", std::nullopt},
        {R"({"user":{"tier":{}}})", std::nullopt},
        {R"({"user":{"tier":{"tier":"gold"}}})", std::nullopt},
        {R"({"user":"gold"})", std::nullopt},
        {R"({"user":["tier"]})", std::nullopt},
        {R"({"user":{"Tier":"gold"}})", std::nullopt},
        {R"({"user":{}})", std::nullopt},
        {R"({"tier":"gold"})", std::nullopt},
        {R"(["user"])", std::nullopt},
        {R"("user")", std::nullopt},
    });
}

// Finding the member is not enough; the text after it must decode too. Several rows hold a
// readable gold followed by an extra token, a second document or a stray comma.
TEST(LookupJSONFieldTest, DocumentsThatDoNotDecodeGiveNotFound) {
    expectLookups(userTier, {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"user.tier=gold", std::nullopt},
        {R"({"user":{"tier":"gold"}} x)", std::nullopt},
        {R"({"user":{"tier":"gold"}}{})", std::nullopt},
        {R"({"user":{"tier":"gold"})", std::nullopt},
        {R"({"user":{"tier":"gold",}})", std::nullopt},
        {R"({"user":{"tier":'gold'}})", std::nullopt},
        {R"({"user":{"tier":NaN}})", std::nullopt},
        {R"({"user":{"tier":"gold"}} // note)", std::nullopt},
        {R"({"user":{"tier":"gold"},"x":01})", std::nullopt},
        {std::string(2000, '[') + std::string(2000, ']'), std::nullopt},
    });
}

// A later member replaces the earlier one entirely, at both levels and without merging: after a
// second user holding just name, the first one's tier is gone. The type of the last one decides
// too, so [1] after "gold" is not found.
TEST(LookupJSONFieldTest, TheLastRepeatedMemberCounts) {
    expectLookups(userTier, {
        {R"({"user":{"tier":"gold","tier":"silver"}})", "silver"},
        {R"({"user":{"tier":"gold","tier":[1]}})", std::nullopt},
        {R"({"user":{"tier":[1],"tier":"gold"}})", "gold"},
        {R"({"user":{"tier":"gold"},"user":{"name":"x"}})", std::nullopt},
        {R"({"user":{"tier":"gold"},"user":"x"})", std::nullopt},
        {R"({"user":"x","user":{"tier":"gold"}})", "gold"},
        {R"({"user":{"tier":1},"user":{"tier":2.0}})", "2"},
        {R"({"user":{"tier":"gold"},"user":null})", std::nullopt},
    });
}

// Ordinary literals are used because raw ones would not turn \xff into a byte. 0xff and 0xfe never
// occur in UTF-8, yet the value keeps such a byte unchanged.
TEST(LookupJSONFieldTest, InvalidUtf8InStringsLeavesTheRestReadable) {
    expectLookups(userTier, {
        {"{\"name\":\"\xff\xfe\",\"user\":{\"tier\":\"gold\"}}", "gold"},
        {"{\"user\":{\"tier\":\"g\xffld\"}}", "g\xffld"},
    });
}

TEST(LookupJSONFieldTest, FollowsPathsOfAnyLength) {
    expectLookups({"tier"}, {{R"({"tier":"gold"})", "gold"}, {R"({"user":{"tier":"gold"}})", std::nullopt}});
    expectLookups({"a", "b", "c"}, {
        {R"({"a":{"b":{"c":42}}})", "42"},
        {R"({"a":{"b":{"x":{"c":1}}}})", std::nullopt},
        {R"({"a":{"c":{"b":1}}})", std::nullopt},
    });
}

}  // namespace
}  // namespace junction::routing
