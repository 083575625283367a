#pragma once

// Wall-clock time for the core: an injectable clock and the RFC 3339 texts that files carry.
// Project files use "2026-12-14T05:09:50.123Z"; the sync sidecar and cloud copies use the "+00:00"
// form with as many sub-second digits (0, 3, 6 or 9) as the reading needs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace timeutil {

// Nanoseconds since the Unix epoch, UTC; covers the years 1678 to 2261.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint from_ms(std::int64_t epoch_ms);
// Rounds towards the past, so a reading never lands in a later millisecond than it happened in.
std::int64_t to_ms(TimePoint time);

// The source of "now". Code that stamps or compares times takes a Clock& so tests can pin it.
// Implementations are safe to call from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    std::int64_t now_ms() const { return to_ms(now()); }
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
};

// The process-wide system clock, for call sites that have no clock handed to them.
Clock& system_clock();

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
public:
    explicit FakeClock(TimePoint start = TimePoint {})
        : m_ns(start.time_since_epoch().count())
    {
    }
    TimePoint now() const override;
    void set(TimePoint time);
    // Tests pin the clock to the millisecond stamps that project files carry.
    void set_ms(std::int64_t epoch_ms) { set(from_ms(epoch_ms)); }
    void advance(std::chrono::nanoseconds step);

private:
    std::atomic<std::int64_t> m_ns;
};

// "YYYY-MM-DDTHH:MM:SS[.f]+00:00" with none, 3, 6 or 9 fraction digits: the fewest that show the
// time exactly (2025-03-01T10:15:30.123456+00:00).
std::string format_rfc3339_offset(TimePoint time);

} // namespace timeutil
