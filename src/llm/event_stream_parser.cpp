/*
 * Takes a reply from raw chunks to a finished turn. `feed` cuts out events or lines; each that has
 * content and is not a marker is checked for long escaped strings and offered to `take_quick`, and
 * if declined is read in full and given to `take`. The first failure stays in `m_error`, so later
 * events are dropped and later `feed` and `finish` calls fail with it. `finish` comes last and
 * asks for the `outcome` only once `m_ended` is set.
 */
#include "llm/event_stream_parser.h"

#include <cstring>
#include <fmt/format.h>

namespace llm {

namespace {

// Whether `text` holds a string with escapes spelled in more than `limit` bytes. Only the form
// of the strings is looked at (quotation marks and backslashes); whether the text is JSON is the
// readers' to say.
bool spells_long_escaped_string(std::string_view text, size_t limit)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p))))) {
        const char* const open = p++;
        bool escaped = false;
        for (; p != end && *p != '"'; ++p) {
            if (*p != '\\') continue;
            escaped = true;
            // The byte after a backslash is stepped over, so an escaped quotation mark does not
            // end the string.
            if (++p == end) break;
        }
        // The span counts the opening quotation mark: `"a\"b"` closes at offset 5, so it is
        // reported for a limit of 4 but not of 5. A string cut off by the end of the text is
        // measured too.
        if (escaped && static_cast<size_t>(p - open) > limit) return true;
        if (p == end) return false;
        ++p;
    }
    return false;
}

} // namespace

EventStreamParser::EventStreamParser(std::string vendor, Options options)
    : m_vendor(std::move(vendor))
    , m_options(options)
{
}

Result<void> EventStreamParser::feed(std::string_view chunk, ItemQueue& items)
{
    if (m_options.framing == Framing::JsonLines) {
        m_lines.feed(chunk, [&](std::string_view line) {
            if (m_error) return;
            if (auto taken = take_line(line, items); !taken) m_error = std::move(taken).error();
        });
    } else {
        m_sse.feed_events(chunk, [&](const http::SseEventView& event) {
            if (!m_error) take_event(event, items);
        });
    }
    if (m_error) return fail(*m_error);
    return {};
}

Result<TurnOutcome> EventStreamParser::finish(ItemQueue& items)
{
    if (m_error) return fail(*m_error);
    // A last line without a line end is read only now and may be the one that completes the reply,
    // so `m_ended` is tested after it.
    if (m_options.framing == Framing::JsonLines)
        TRY(take_line(m_lines.finish(), items));
    else
        m_sse.finish();
    if (!m_ended) return fail(fmt::format("{} stream ended before the reply was complete", m_vendor));
    return outcome();
}

Result<void> EventStreamParser::reported_error(std::string_view message) const
{
    // The message views the event: only what is kept of it is copied.
    return fail(fmt::format("{} reported an error: {}", m_vendor,
        message.empty() ? "no message" : bounded_text(message, max_error_message_bytes)));
}

Result<json::Value> EventStreamParser::read_arguments(const std::string& name, std::string_view text)
{
    // Each call may use only the values that earlier calls left. The limit is recognised by its
    // error text, so other failures leave the flag unset.
    auto value = parse_arguments(m_vendor, name, text, {max_read_values - m_argument_values});
    if (value)
        m_argument_values += value_count(*value);
    else if (value.error() == values_limit_error(m_vendor, ValuesOf::Arguments))
        m_arguments_past_limit = true;
    return value;
}

Result<json::Value> EventStreamParser::read_arguments(EventValue source)
{
    if (!source.is_object()) return json::Value(json::Object {});
    // The event was read whole, so its text is valid: only the limits can refuse it. The
    // arguments' text goes to the caller, and counts toward the reply, in full.
    auto value = json::parse(
        source.raw(), json::Duplicates::Collapse, {max_read_values - m_argument_values, reply_room()});
    // This limit is the reply's and not the arguments' own, so it is told apart first and does not
    // set `m_arguments_past_limit`.
    if (!value && json::is_too_long_string(value.error())) return fail(reply_too_long_error(m_vendor));
    if (!value) {
        m_arguments_past_limit = true;
        return fail(values_limit_error(m_vendor, ValuesOf::Arguments));
    }
    m_argument_values += value_count(*value);
    return value;
}

Result<json::Value> EventStreamParser::build_value(EventValue value) const
{
    auto built = value.to_value_within({max_read_values, reply_room()});
    if (!built && json::is_too_long_string(built.error())) return fail(reply_too_long_error(m_vendor));
    // Within the event, which was read with the same limit on its values.
    if (!built) return fail(values_limit_error(m_vendor, ValuesOf::Event));
    return built;
}

Result<EventValue> EventStreamParser::read_event(std::string_view data)
{
    const bool lines = m_options.framing == Framing::JsonLines;
    // Set anew for each event, because `reply_room` shrinks as `keep` counts more bytes.
    m_document.set_limits({max_read_values, reply_room()});
    auto read = m_document.read(data);
    if (read) return read;
    if (json::is_too_many_values(read.error()))
        return fail(values_limit_error(m_vendor, lines ? ValuesOf::Line : ValuesOf::Event));
    if (json::is_too_long_string(read.error())) return fail(string_limit_error(m_vendor, held_unit()));
    if (lines)
        return fail(fmt::format("{} sent a line that is not valid JSON: invalid JSON on line {}: {}",
            m_vendor, m_line_number, read.error()));
    return fail(fmt::format("{} sent an event that is not valid JSON: {}", m_vendor, read.error()));
}

Result<void> EventStreamParser::check_spelled_strings(std::string_view data) const
{
    const size_t limit = 2 * reply_room();
    // No string is longer than the text around it, so shorter data needs no scan: with 100 bytes
    // of room, only an event of more than 200 bytes is scanned.
    if (data.size() <= limit || !spells_long_escaped_string(data, limit)) return {};
    return fail(string_limit_error(m_vendor, held_unit()));
}

void EventStreamParser::take_event(const http::SseEventView& event, ItemQueue& items)
{
    if (m_ended && m_options.after_end == AfterEnd::Skip) return;
    // The marker is not JSON, so it must be caught before `read_event` would refuse it.
    if (m_options.done_marker != DoneMarker::None && event.data == "[DONE]") {
        if (m_options.done_marker == DoneMarker::EndsReply) m_ended = true;
        return;
    }
    if (auto spelled = check_spelled_strings(event.data); !spelled) {
        m_error = std::move(spelled).error();
        return;
    }
    if (m_reading == EventReading::Quick && take_quick(event.type, event.data, items)) return;
    auto data = read_event(event.data);
    if (!data) {
        m_error = std::move(data).error();
        return;
    }
    if (auto taken = take(event.type, *data, items); !taken) m_error = std::move(taken).error();
}

Result<void> EventStreamParser::take_line(std::string_view line, ItemQueue& items)
{
    // Blank lines count too, so the number in an error matches the line's place in the body.
    ++m_line_number;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
    TRY(check_spelled_strings(line));
    if (m_reading == EventReading::Quick && take_quick({}, line, items)) return {};
    return take({}, TRY(read_event(line)), items);
}

} // namespace llm
