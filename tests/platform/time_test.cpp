#include "platform/time.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using timeutil::TimePoint;

namespace {

struct MsCase {
    std::int64_t ms;
    const char* text;
};

const MsCase ms_cases[] = {
    {0, "1970-01-01T00:00:00.000Z"},
    {1797224990123, "2026-12-14T05:09:50.123Z"},
    {1709251199999, "2024-02-29T23:59:59.999Z"},
    {951782400000, "2000-02-29T00:00:00.000Z"},
    {-1, "1969-12-31T23:59:59.999Z"},
    {-2203848000000, "1900-03-01T12:00:00.000Z"},
    {-62135596800000, "0001-01-01T00:00:00.000Z"},
    {253402300799999, "9999-12-31T23:59:59.999Z"},
};

TimePoint at(std::int64_t seconds, std::int64_t nanoseconds)
{
    return TimePoint {std::chrono::seconds {seconds} + std::chrono::nanoseconds {nanoseconds}};
}

} // namespace

TEST(Rfc3339, MillisecondTextsAlwaysCarryThreeDigitsAndZ)
{
    for (const auto& c : ms_cases)
        EXPECT_EQ(timeutil::format_rfc3339_ms(c.ms), c.text) << c.ms;
}

TEST(Rfc3339, MillisecondTextsParseBackToTheSameInstant)
{
    for (const auto& c : ms_cases) {
        const auto parsed = timeutil::parse_rfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.ms) << c.text;
    }
}

TEST(Rfc3339, OffsetTextsUseTheFewestFractionDigitsThatAreExact)
{
    const struct {
        TimePoint time;
        const char* text;
    } cases[] = {
        {at(0, 0), "1970-01-01T00:00:00+00:00"},
        {at(1740824130, 0), "2025-03-01T10:15:30+00:00"},
        {at(1740824130, 123000000), "2025-03-01T10:15:30.123+00:00"},
        {at(1740824130, 500000000), "2025-03-01T10:15:30.500+00:00"},
        {at(1740824130, 123456000), "2025-03-01T10:15:30.123456+00:00"},
        {at(1740824130, 120000), "2025-03-01T10:15:30.000120+00:00"},
        {at(1740824130, 123456789), "2025-03-01T10:15:30.123456789+00:00"},
        {at(1740824130, 1), "2025-03-01T10:15:30.000000001+00:00"},
        {at(-1, 0), "1969-12-31T23:59:59+00:00"},
        {at(0, -1000), "1969-12-31T23:59:59.999999+00:00"},
        {at(1709164800, 0), "2024-02-29T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timeutil::format_rfc3339_offset(c.time), c.text);
        const auto parsed = timeutil::parse_rfc3339_precise(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.time) << c.text;
    }
}

TEST(Rfc3339, ParsingAppliesOffsetsAndReadsAnyNumberOfFractionDigits)
{
    const MsCase cases[] = {
        {0, "1970-01-01T01:00:00+01:00"},
        {0, "1969-12-31T19:00:00-05:00"},
        {0, "1970-01-01T05:30:00+05:30"},
        {0, "1970-01-01T00:00:00-00:00"},
        {0, "1970-01-01t00:00:00z"},
        {500, "1970-01-01T00:00:00.5Z"},
        {1797224990123, "2026-12-14T05:09:50.123456789Z"},
        {1797224990123, "2026-12-14T05:09:50.1239999999999Z"},
        {1797224990123, "2026-12-14T06:09:50.123+01:00"},
        {-1, "1969-12-31T23:59:59.9999Z"},
        {1709251199999, "2024-02-29T15:59:59.999-08:00"},
        {1709251200000, "2024-03-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto parsed = timeutil::parse_rfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.ms) << c.text;
    }
}

TEST(Rfc3339, MalformedOrImpossibleTextsAreRefusedWithTheTextInTheMessage)
{
    const char* const cases[] = {
        "",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-00-10T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-01 00:00:00Z",
        "2024-01-01T00:00:00",
        "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z",
        "2024-01-01T00:00:60Z",
        "2024-01-01T00:00Z",
        "2024-01-01T00:00:00.Z",
        "2024-01-01T00:00:00,5Z",
        "2024-01-01T00:00:00+0100",
        "2024-01-01T00:00:00+01",
        "2024-01-01T00:00:00+24:00",
        "2024-01-01T00:00:00+01:60",
        "2024-01-01T00:00:00UTC",
        "2024-01-01T00:00:00Z ",
        " 2024-01-01T00:00:00Z",
        "24-01-01T00:00:00Z",
        "2024-1-01T00:00:00Z",
        "+2024-01-01T00:00:00Z",
        "2024-01-01",
    };
    for (const char* text : cases) {
        const auto parsed = timeutil::parse_rfc3339(text);
        ASSERT_FALSE(parsed) << '"' << text << "\" parsed as " << *parsed;
        EXPECT_EQ(parsed.error(), std::string("\"") + text + "\" is not an RFC 3339 time stamp.");
        EXPECT_FALSE(timeutil::parse_rfc3339_precise(text)) << text;
    }
}

TEST(Rfc3339, NanosecondParsingRefusesYearsBeyondItsRangeWhileMillisecondsCope)
{
    EXPECT_TRUE(timeutil::parse_rfc3339("2300-01-01T00:00:00Z"));
    const auto precise = timeutil::parse_rfc3339_precise("2300-01-01T00:00:00Z");
    ASSERT_FALSE(precise);
    EXPECT_EQ(precise.error(), "\"2300-01-01T00:00:00Z\" is outside the supported range of time stamps.");
}

TEST(Clock, AFakeClockMovesOnlyWhenToldAndRoundsMillisecondsToThePast)
{
    timeutil::FakeClock fake;
    const timeutil::Clock& clock = fake;
    EXPECT_EQ(clock.now_ms(), 0);
    fake.set_ms(1797224990123);
    EXPECT_EQ(clock.now_ms(), 1797224990123);
    fake.advance(1500us);
    EXPECT_EQ(clock.now_ms(), 1797224990124);
    EXPECT_EQ(timeutil::format_rfc3339_offset(clock.now()), "2026-12-14T05:09:50.124500+00:00");
    fake.set(at(-1, 999'999'999));
    EXPECT_EQ(clock.now_ms(), -1);
}

TEST(Clock, TheSystemClockReadsTheSameTimeAsTheStandardLibrary)
{
    const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::int64_t ours = timeutil::system_clock().now_ms();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before.time_since_epoch().count(), ours);
    EXPECT_LE(timeutil::from_ms(ours), after);
}
