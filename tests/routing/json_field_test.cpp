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
                                {R"(  {"user" : {"tier" : "gold"}}  )"
                                 "\n",
                                 "gold"},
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

TEST(LookupJSONFieldTest, NumbersGiveTheShortestPositionalDecimalOfTheirDouble) {
    expectLookups(userTier,
                  {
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

// Feeds `document` to `matcher` in pieces of `pieceSize` bytes, as long as it asks for more.
void feedInPieces(FieldMatcher& matcher, std::string_view document, std::size_t pieceSize) {
    std::size_t at = 0;
    while (at < document.size() && matcher.feed(document.substr(at, pieceSize))) at += pieceSize;
}

TEST(FieldMatcherTest, PiecesOfAnySizeFindWhatTheWholeDocumentGives) {
    // Keys, strings and numbers that a cut can split, and documents a cut must not save.
    for (const auto& [document, value] : std::vector<Case>{
             {R"({"user":{"tier":"gold"}})", "gold"},
             {R"( {"other":[1,{"tier":"no"}], "user" : {"x":{"tier":1},"ti\u0065r":"g\u006fld \"x\" \ud83d\ude00"}} )",
              "gold \"x\" \U0001F600"},
             {R"({"user":{"tier":-12.125e1}})", "-121.25"},
             {R"({"user":{"tier":123456789012345678901234567890}})", "123456789012345677877719597056"},
             {R"({"user":{"tier":null,"tier":true}})", "true"},
             {R"({"user":{"tier":"gold"},"user":{"tier":[1]}})", std::nullopt},
             {R"({"user":{"tier":"gold"},"big":1e400})", std::nullopt},
             {R"({"user":{"tier":"gold"}} x)", std::nullopt},
             {R"({"user":{"tier":"gold"})", std::nullopt},
         }) {
        const std::string compared = value.value_or("");  // not found: not even with any value
        for (std::size_t pieceSize : {1, 2, 3, 7, 64}) {
            FieldMatcher matcher(1);
            matcher.expect(userTier, compared);
            feedInPieces(matcher, document, pieceSize);
            EXPECT_EQ(matcher.firstHolding(), value ? std::optional<std::size_t>(0) : std::nullopt)
                << document << " in pieces of " << pieceSize;
        }
    }
}

TEST(FieldMatcherTest, TheFirstTestThatHoldsWinsAndLongerValuesDiffer) {
    const std::vector<std::string> a = {"a"};
    const std::vector<std::string> b = {"b"};
    struct Case {
        std::string document;
        std::optional<std::size_t> holding;
    };
    for (const auto& [document, holding] : std::vector<Case>{
             {R"({"a":"gold","b":"x"})", 0},
             {R"({"a":"golden","b":1})", 1},  // the value is but a prefix of the text
             {R"({"a":"gol","b":"x"})", 2},
             {R"({"a":"gold", "b":"gold"})", 0},
             {R"({"b":1.0})", 1},
             {R"({"b":"x"})", 2},  // any value of b
             {R"({"c":"gold"})", std::nullopt},
         }) {
        FieldMatcher matcher(3);
        matcher.expect(a, "gold");
        matcher.expect(b, "1");
        matcher.expect(b, "");
        feedInPieces(matcher, document, 2);
        EXPECT_EQ(matcher.firstHolding(), holding) << document;
    }
}

TEST(FieldMatcherTest, AsksForNoMoreOnceTheOutcomeIsSettled) {
    struct Case {
        std::string start;
        bool wantsMore;
    };
    for (const auto& [start, wantsMore] : std::vector<Case>{
             {R"({"user":{"tier":"gold"}})", true},  // a later member of the same name may replace it
             {R"({"user":{"tier":"go)", true},
             {R"(  )", true},
             {R"([{"user":{"tier":"gold"}})", false},  // a root that is no object has no members
             {R"("user)", false},
             {R"(12)", false},
             {R"(null)", false},
             {R"({"user",)", false},
             {R"({"user":{"tier":"gold"}} {)", false},
         }) {
        FieldMatcher matcher(1);
        matcher.expect(userTier, "gold");
        EXPECT_EQ(matcher.feed(start), wantsMore) << start;
    }
}

}  // namespace
}  // namespace junction::routing
