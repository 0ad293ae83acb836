/*
 * Checks how long a client should wait before it tries again, worked out from an answer's
 * retry-after, retry-after-ms and Date values. A table of cases feeds one parameterised test,
 * which hands the three strings and a fixed present to retryAfter and compares the wait it
 * returns, or the lack of one. Two tests stand apart from the table: one moves the present off a
 * whole second, the other calls parseHttpDate directly to see which century a two-digit year lands
 * in. The present is passed in each time, so results don't depend on the machine's clock.
 */
#include "http/retry_after.hpp"

#include <gtest/gtest.h>

namespace junction::http {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Every case is read at Sat, 02 Jan 2027 20:00:00 GMT.
const system_clock::time_point now = sys_days(2027y / January / 2) + 20h;

struct RetryAfterCase {
    const char* name;
    std::string_view retryAfter, retryAfterMs, date;
    // Empty means no usable wait was found, which differs from 0s: a date in the past or a plain 0
    // still gives a wait, of zero length.
    std::optional<milliseconds> wait;
};

class RetryAfter : public testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfter, WaitAnAnswerAsksFor) {
    const auto& c = GetParam();
    EXPECT_EQ(retryAfter(c.retryAfter, c.retryAfterMs, c.date, now), c.wait);
}

constexpr std::optional<milliseconds> none;

// The names become part of the test names, so GoogleTest needs them unique and made of letters,
// digits or underscores. A valid retry-after wins over retry-after-ms and an invalid one falls
// back to it, which is why the malformed dates paired with "1" expect 1ms. Waits are held between
// zero and a day: 12 January is ten days off, yet gives 86400s.
INSTANTIATE_TEST_SUITE_P(
    Http, RetryAfter,
    testing::Values(
        RetryAfterCase{"DeltaSeconds", "120", "", "", 120s},
        RetryAfterCase{"DeltaSecondsWithSpaceAround", " 7\t", "", "", 7s},
        RetryAfterCase{"ZeroSeconds", "0", "", "", 0s},
        RetryAfterCase{"DeltaSecondsBeatMilliseconds", "10", "250", "", 10s},
        RetryAfterCase{"DeltaSecondsHeldAtADay", "86401", "", "", 86400s},
        RetryAfterCase{"DeltaSecondsPastAnyIntegerHeldAtADay", "123456789012345678901234567890", "", "", 86400s},
        RetryAfterCase{"NegativeSecondsAreInvalid", "-5", "", "", none},
        RetryAfterCase{"FractionalSecondsAreInvalid", "1.5", "", "", none},
        RetryAfterCase{"SecondsWithUnitAreInvalid", "5s", "", "", none},
        RetryAfterCase{"NothingGivesNone", "", "", "", none},
        RetryAfterCase{"MillisecondsWithoutRetryAfter", "", "250", "", 250ms},
        RetryAfterCase{"MillisecondsWhenRetryAfterIsInvalid", "soon", "1500", "", 1500ms},
        RetryAfterCase{"MillisecondsHeldAtADay", "", "999999999999", "", 86400s},
        RetryAfterCase{"FractionalMillisecondsAreInvalid", "", "1.5", "", none},
        RetryAfterCase{"ImfFixdateFromNow", "Sat, 02 Jan 2027 20:01:30 GMT", "", "", 90s},
        RetryAfterCase{"ImfFixdateBeatsMilliseconds", "Sat, 02 Jan 2027 20:00:03 GMT", "250", "", 3s},
        // The backend's clock is an hour behind ours; its Date says so.
        RetryAfterCase{"DateFromTheAnswersOwnClock", "Sat, 02 Jan 2027 19:01:00 GMT", "",
                       "Sat, 02 Jan 2027 19:00:00 GMT", 60s},
        RetryAfterCase{"InvalidDateHeaderCountsFromNow", "Sat, 02 Jan 2027 20:00:30 GMT", "", "yesterday", 30s},
        RetryAfterCase{"DatePastGivesZero", "Sat, 02 Jan 2027 19:59:00 GMT", "", "", 0s},
        RetryAfterCase{"DateBeforeTheAnswersDateGivesZero", "Sat, 02 Jan 2027 20:00:00 GMT", "",
                       "Sat, 02 Jan 2027 20:00:05 GMT", 0s},
        RetryAfterCase{"DateHeldAtADay", "Tue, 12 Jan 2027 20:00:00 GMT", "", "", 86400s},
        RetryAfterCase{"DateInYear9999HeldAtADay", "Fri, 31 Dec 9999 23:59:59 GMT", "", "", 86400s},
        RetryAfterCase{"DateInYear1GivesZero", "Mon, 01 Jan 0001 00:00:00 GMT", "", "", 0s},
        RetryAfterCase{"Rfc850Date", "Saturday, 02-Jan-27 20:00:10 GMT", "", "", 10s},
        RetryAfterCase{"AsctimeDateWithOneDigitDay", "Sat Jan  2 20:00:05 2027", "", "", 5s},
        RetryAfterCase{"AsctimeDateWithTwoDigitDay", "Sat Jan 02 20:00:05 2027", "", "", 5s},
        RetryAfterCase{"LeapSecond", "Sat, 02 Jan 2027 20:00:60 GMT", "", "", 60s},
        // Not HTTP-dates: each falls through to retry-after-ms.
        RetryAfterCase{"DayOutOfMonth", "Sat, 29 Feb 2027 20:00:00 GMT", "1", "", 1ms},
        RetryAfterCase{"HourOutOfDay", "Sat, 02 Jan 2027 24:00:00 GMT", "1", "", 1ms},
        RetryAfterCase{"MinuteOutOfHour", "Sat, 02 Jan 2027 20:60:00 GMT", "1", "", 1ms},
        RetryAfterCase{"NamesAreCaseSensitive", "sat, 02 jan 2027 20:00:10 GMT", "1", "", 1ms},
        RetryAfterCase{"ZoneOtherThanGmt", "Sat, 02 Jan 2027 20:00:10 UTC", "1", "", 1ms},
        RetryAfterCase{"OneDigitDayInImfFixdate", "Sat, 2 Jan 2027 20:00:10 GMT", "1", "", 1ms},
        RetryAfterCase{"TrailingText", "Sat, 02 Jan 2027 20:00:10 GMT+1", "1", "", 1ms},
        RetryAfterCase{"ShortDayNameInRfc850", "Sat, 02-Jan-27 20:00:10 GMT", "1", "", 1ms},
        RetryAfterCase{"UnknownMonth", "Sat, 02 Jam 2027 20:00:10 GMT", "", "", none}),
    [](const auto& info) { return std::string(info.param.name); });

// The date is 20:00:01 and the present 20:00:00.250, so 750ms remain; a wait cut down to whole
// seconds would be 0s and end before the date.
TEST(RetryAfterDate, RoundsAPartSecondUpSoThatTheWaitEndsAtTheDate) {
    EXPECT_EQ(retryAfter("Sat, 02 Jan 2027 20:00:01 GMT", "", "", now + 250ms), 750ms);
}

// A two-digit year is the latest year with those digits at most 50 years
// after this one (2027).
TEST(RetryAfterDate, Rfc850TwoDigitYearLiesAtMostFiftyYearsAhead) {
    // 77 is exactly 50 years after 2027 and stays 2077; 78 would be 51 years ahead, so it drops a
    // century to 1978.
    const std::pair<std::string_view, int> cases[] = {
        {"27", 2027}, {"77", 2077}, {"78", 1978}, {"00", 2000}, {"99", 1999}};
    for (const auto& [digits, year] : cases) {
        // The day name is Friday in each case, though 1 January 1978 was a Sunday, so parsing must
        // not require the name to match the date.
        auto text = "Friday, 01-Jan-" + std::string(digits) + " 00:00:00 GMT";
        auto parsed = parseHttpDate(text, now);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(int(year_month_day(floor<days>(*parsed)).year()), year) << text;
    }
}

}  // namespace
}  // namespace junction::http
