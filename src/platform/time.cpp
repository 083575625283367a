#include "platform/time.h"

#include <date/date.h>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace timeutil {

namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// Euclidean division, so times before 1970 split into an earlier whole and a positive remainder.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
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
    return {day, epoch_seconds - days * seconds_per_day};
}

std::string format_seconds(std::int64_t epoch_seconds)
{
    const Broken b = break_down(epoch_seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(b.day.year()),
        static_cast<unsigned>(b.day.month()), static_cast<unsigned>(b.day.day()), b.second_of_day / 3600,
        b.second_of_day / 60 % 60, b.second_of_day % 60);
}

// A time stamp split into whole seconds since the epoch (offset already applied) and nanoseconds.
struct Parsed {
    std::int64_t epoch_seconds = 0;
    std::int64_t nanoseconds = 0;
};

class Cursor {
public:
    explicit Cursor(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_pos == m_text.size(); }

    std::optional<int> digits(std::size_t count)
    {
        if (m_text.size() - m_pos < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = m_text[m_pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        m_pos += count;
        return value;
    }

    bool take(char expected)
    {
        if (at_end() || m_text[m_pos] != expected) return false;
        ++m_pos;
        return true;
    }

    bool take_any(std::string_view choices)
    {
        if (at_end() || choices.find(m_text[m_pos]) == std::string_view::npos) return false;
        ++m_pos;
        return true;
    }

    // Fraction digits after the point, scaled to nanoseconds; none when no digit follows.
    std::optional<std::int64_t> fraction()
    {
        std::int64_t ns = 0;
        std::int64_t scale = ns_per_second;
        const std::size_t start = m_pos;
        while (!at_end() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            if (scale > 1) {
                scale /= 10;
                ns += (m_text[m_pos] - '0') * scale;
            }
            ++m_pos;
        }
        if (m_pos == start) return std::nullopt;
        return ns;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::optional<Parsed> parse_fields(std::string_view text)
{
    Cursor in(text);
    const auto year = in.digits(4);
    if (!year || !in.take('-')) return std::nullopt;
    const auto month = in.digits(2);
    if (!month || !in.take('-')) return std::nullopt;
    const auto day = in.digits(2);
    if (!day || !in.take_any("Tt")) return std::nullopt;
    const auto hour = in.digits(2);
    if (!hour || !in.take(':')) return std::nullopt;
    const auto minute = in.digits(2);
    if (!minute || !in.take(':')) return std::nullopt;
    const auto second = in.digits(2);
    if (!second) return std::nullopt;

    std::int64_t nanoseconds = 0;
    if (in.take('.')) {
        const auto fraction = in.fraction();
        if (!fraction) return std::nullopt;
        nanoseconds = *fraction;
    }

    int offset_seconds = 0;
    if (!in.take_any("Zz")) {
        int sign = 0;
        if (in.take('+'))
            sign = 1;
        else if (in.take('-'))
            sign = -1;
        else
            return std::nullopt;
        const auto offset_hour = in.digits(2);
        if (!offset_hour || !in.take(':')) return std::nullopt;
        const auto offset_minute = in.digits(2);
        if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
        offset_seconds = sign * (*offset_hour * 3600 + *offset_minute * 60);
    }
    if (!in.at_end()) return std::nullopt;

    const date::year_month_day ymd {date::year {*year}, date::month {static_cast<unsigned>(*month)},
        date::day {static_cast<unsigned>(*day)}};
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    const std::int64_t days = date::sys_days {ymd}.time_since_epoch().count();
    const std::int64_t epoch_seconds
        = days * seconds_per_day + *hour * 3600 + *minute * 60 + *second - offset_seconds;
    return Parsed {epoch_seconds, nanoseconds};
}

std::string not_a_time_stamp(std::string_view text)
{
    return fmt::format("\"{}\" is not an RFC 3339 time stamp.", text);
}

} // namespace

TimePoint from_ms(std::int64_t epoch_ms)
{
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
    m_ns.fetch_add(step.count());
}

std::string format_rfc3339_ms(std::int64_t epoch_ms)
{
    const std::int64_t seconds = floor_div(epoch_ms, 1000);
    return fmt::format("{}.{:03}Z", format_seconds(seconds), epoch_ms - seconds * 1000);
}

std::string format_rfc3339_offset(TimePoint time)
{
    const std::int64_t ns = time.time_since_epoch().count();
    const std::int64_t seconds = floor_div(ns, ns_per_second);
    const std::int64_t fraction = ns - seconds * ns_per_second;

    std::string text = format_seconds(seconds);
    if (fraction % 1'000'000 == 0) {
        if (fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
        text += fmt::format(".{:06}", fraction / 1'000);
    } else {
        text += fmt::format(".{:09}", fraction);
    }
    return text + "+00:00";
}

Result<std::int64_t> parse_rfc3339(std::string_view text)
{
    const auto parsed = parse_fields(text);
    if (!parsed) return fail(not_a_time_stamp(text));
    return parsed->epoch_seconds * 1000 + parsed->nanoseconds / 1'000'000;
}

Result<TimePoint> parse_rfc3339_precise(std::string_view text)
{
    const auto parsed = parse_fields(text);
    if (!parsed) return fail(not_a_time_stamp(text));
    // One second of headroom at each end keeps the sum below from overflowing.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min() / ns_per_second + 1;
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max() / ns_per_second - 1;
    if (parsed->epoch_seconds < lowest || parsed->epoch_seconds > highest)
        return fail(fmt::format("\"{}\" is outside the supported range of time stamps.", text));
    return TimePoint {std::chrono::nanoseconds {parsed->epoch_seconds * ns_per_second + parsed->nanoseconds}};
}

} // namespace timeutil
