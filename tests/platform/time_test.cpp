/*
 * Pins the RFC 3339 text format and the two clocks behind the Clock interface: a fake one that the
 * tests move by hand and the system clock.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using timeutil::TimePoint;

namespace {

// The parts are simply added, so either may be negative: at(0, -1000) is one microsecond before
// the epoch.
TimePoint at(std::int64_t seconds, std::int64_t nanoseconds)
{
    return TimePoint {std::chrono::seconds {seconds} + std::chrono::nanoseconds {nanoseconds}};
}

} // namespace

TEST(Rfc3339, OffsetTextsUseTheFewestFractionDigitsThatAreExact)
{
    // Fraction digits come in groups of three: 120000 ns is 120 microseconds and needs six digits,
    // .000120, while half a second is .500.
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
    for (const auto& c : cases)
        EXPECT_EQ(timeutil::format_rfc3339_offset(c.time), c.text);
}

TEST(Clock, AFakeClockMovesOnlyWhenToldAndRoundsMillisecondsToThePast)
{
    timeutil::FakeClock fake;
    const timeutil::Clock& clock = fake;
    EXPECT_EQ(clock.now_ms(), 0);
    fake.set_ms(1797224990123);
    EXPECT_EQ(clock.now_ms(), 1797224990123);
    // From ...123 ms this lands on ...124.5 ms: now_ms() drops the half, now() keeps it.
    fake.advance(1500us);
    EXPECT_EQ(clock.now_ms(), 1797224990124);
    EXPECT_EQ(timeutil::format_rfc3339_offset(clock.now()), "2026-12-14T05:09:50.124500+00:00");
    // One nanosecond before the epoch; truncating toward zero would give 0 instead of -1.
    fake.set(at(-1, 999'999'999));
    EXPECT_EQ(clock.now_ms(), -1);
}

TEST(Clock, TheSystemClockReadsTheSameTimeAsTheStandardLibrary)
{
    // Rounded down because now_ms() has no finer part; an unrounded start could lie after it
    // within the same millisecond.
    const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::int64_t ours = timeutil::system_clock().now_ms();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before.time_since_epoch().count(), ours);
    EXPECT_LE(timeutil::from_ms(ours), after);
}
