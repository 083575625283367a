/*
 * Converts between nanosecond time points, epoch milliseconds and UTC text, and supplies a system
 * clock and a settable one. Formatting splits a count twice by floored division, into seconds and
 * fraction, then into days and second of day, so neither remainder is negative. The settable clock
 * keeps its reading in one atomic count.
 */
#include "platform/time.h"

#include <date/date.h>
#include <fmt/format.h>

namespace timeutil {

namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// Euclidean division, so times before 1970 split into an earlier whole and a positive remainder.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    // Built-in division truncates towards zero, so a negative remainder means the quotient is one
    // too high: -1 / 86400 gives 0, corrected to -1. The divisor must be positive.
    return (value % divisor < 0) ? quotient - 1 : quotient;
}

struct Broken {
    date::year_month_day day;
    std::int64_t second_of_day = 0;
};

Broken break_down(std::int64_t epoch_seconds)
{
    const std::int64_t days = floor_div(epoch_seconds, seconds_per_day);
    const auto day = date::year_month_day {date::sys_days {date::days {days}}};
    // For -1 the day is -1 and this gives -1 + 86400 = 86399, or 23:59:59 on 1969-12-31.
    return {day, epoch_seconds - days * seconds_per_day};
}

std::string format_seconds(std::int64_t epoch_seconds)
{
    const Broken b = break_down(epoch_seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(b.day.year()),
        static_cast<unsigned>(b.day.month()), static_cast<unsigned>(b.day.day()), b.second_of_day / 3600,
        b.second_of_day / 60 % 60, b.second_of_day % 60);
}

} // namespace

TimePoint from_ms(std::int64_t epoch_ms)
{
    // Widening to nanoseconds multiplies by 1,000,000, so `epoch_ms` must stay within about 9.2e12
    // either side of zero.
    return TimePoint {std::chrono::milliseconds {epoch_ms}};
}

std::int64_t to_ms(TimePoint time)
{
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

TimePoint SystemClock::now() const
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}

TimePoint FakeClock::now() const
{
    return TimePoint {std::chrono::nanoseconds {m_ns.load()}};
}

void FakeClock::set(TimePoint time)
{
    m_ns.store(time.time_since_epoch().count());
}

void FakeClock::advance(std::chrono::nanoseconds step)
{
    // A single atomic addition, so concurrent steps all count.
    m_ns.fetch_add(step.count());
}

std::string format_rfc3339_offset(TimePoint time)
{
    const std::int64_t ns = time.time_since_epoch().count();
    const std::int64_t seconds = floor_div(ns, ns_per_second);
    const std::int64_t fraction = ns - seconds * ns_per_second;

    std::string text = format_seconds(seconds);
    // The coarsest unit is tried first: 120,000,000 gives ".120", 123,456,000 gives ".123456", and
    // zero adds nothing.
    if (fraction % 1'000'000 == 0) {
        if (fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
        text += fmt::format(".{:06}", fraction / 1'000);
    } else {
        text += fmt::format(".{:09}", fraction);
    }
    return text + "+00:00";
}

} // namespace timeutil
