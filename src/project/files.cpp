/*
 * Builds parse failure texts and time stamps, and judges display names. A clock's time goes
 * through the same formatting as a given time point, so both yield one format. The name check
 * hands back no trimmed text: a caller that stores the name trims it itself.
 */
#include "project/files.h"

#include "platform/os_error.h"
#include "platform/text/text.h"

#include <cerrno>
#include <fmt/format.h>
#include <unicode/utf8.h>

namespace fs = std::filesystem;

namespace project {

std::string parse_error(const fs::path& path, std::string_view error)
{
    return fmt::format("Could not parse {}: {}", path.string(), error);
}

std::string timestamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day between 0 and 24 hours for times
    // before 1970 too.
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date {day};
    const hh_mm_ss clock {millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
        clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string now(const timeutil::Clock& clock)
{
    return timestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.now()));
}

Result<void> validate_name(std::string_view text, std::string_view label)
{
    const std::string_view name = text::trim(text);
    const auto length = static_cast<int32_t>(name.size());
    size_t characters = 0;
    bool has_control = false;
    for (int32_t index = 0; index < length;) {
        UChar32 c = 0;
        // Moves index past a whole code point, so "é" counts once though it takes two bytes.
        U8_NEXT(name.data(), index, length, c);
        ++characters;
        if (c >= 0 && (c < 0x20 || (c >= 0x7f && c <= 0x9f))) has_control = true;
    }
    // Zero also covers a text of nothing but white space, since trimming came first.
    if (characters == 0 || characters > 120)
        return fail(fmt::format("{} must contain between 1 and 120 characters.", label));
    if (has_control) return fail(fmt::format("{} cannot contain control characters.", label));
    return {};
}

} // namespace project
