#pragma once

// Incremental readers for streamed response bodies: a line splitter (which newline-delimited
// streams read through) and server-sent events. Each is fed the chunks of a body exactly as they
// arrive, split anywhere, and yields what the chunk completed. No I/O; one instance per stream.

#include "platform/json/value.h"
#include "platform/result.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {

enum class LineEnds {
    Any, // CRLF, LF or a lone CR (the event-stream rule)
    LineFeed, // LF only; a CR right before it is dropped
};

// Splits a byte stream into lines, keeping a line that a chunk boundary cut until it is whole.
class LineSplitter {
public:
    explicit LineSplitter(LineEnds ends)
        : m_ends(ends)
    {
    }

    // Calls `on_line(std::string_view)` for every line this chunk completes, without its end.
    template<class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line);

    // The last line when the stream ended without a line end; empty otherwise.
    std::string finish() { return std::exchange(m_partial, {}); }

    // Whether `line`, handed to `on_line`, is a line joined across chunks in the splitter's own
    // buffer; `on_line` may then swap that buffer for one of its own (whose bytes the splitter
    // drops) rather than copy a line of megabytes.
    bool joined(std::string_view line) const { return !m_partial.empty() && line.data() == m_partial.data(); }
    std::string& joined_buffer() { return m_partial; }
    // Whether the next byte fed starts a line.
    bool at_line_start() const { return m_partial.empty() && !m_after_cr; }
    // The bytes of a line still waiting for its end.
    size_t held_bytes() const { return m_partial.size(); }

    // The first line end. Line feeds alone (or a chunk without a carriage return, which most
    // event streams send): memchr. Either end: one pass comparing sixteen bytes with both at once,
    // where two memchr passes would read each line twice.
    static size_t find_line_end(std::string_view text, bool line_feeds_only)
    {
        if (line_feeds_only) {
            const char* lf = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
            return lf ? static_cast<size_t>(lf - text.data()) : std::string_view::npos;
        }
        const char* p = text.data();
        const char* const end = p + text.size();
#if defined(__SSE2__)
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i cr = _mm_set1_epi8('\r');
        for (; end - p >= 16; p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (const int mask
                = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr))))
                return static_cast<size_t>(p - text.data())
                    + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        }
#endif
        for (; p != end; ++p)
            if (*p == '\n' || *p == '\r') return static_cast<size_t>(p - text.data());
        return std::string_view::npos;
    }

private:
    LineEnds m_ends;
    std::string m_partial;
    bool m_after_cr = false; // the previous chunk ended in CR, so a leading LF belongs to it
};

template<class OnLine>
void LineSplitter::feed(std::string_view chunk, OnLine&& on_line)
{
    if (m_after_cr && !chunk.empty()) {
        if (chunk.front() == '\n') chunk.remove_prefix(1);
        m_after_cr = false;
    }
    const bool line_feeds_only = m_ends == LineEnds::LineFeed || chunk.empty()
        || std::memchr(chunk.data(), '\r', chunk.size()) == nullptr;
    while (!chunk.empty()) {
        const size_t end = find_line_end(chunk, line_feeds_only);
        if (end == std::string_view::npos) {
            m_partial.append(chunk);
            return;
        }
        std::string_view line = chunk.substr(0, end);
        size_t consumed = end + 1;
        if (chunk[end] == '\r') {
            if (end + 1 < chunk.size()) {
                if (chunk[end + 1] == '\n') ++consumed;
            } else {
                m_after_cr = true;
            }
        }
        if (m_partial.empty()) {
            if (m_ends == LineEnds::LineFeed && line.ends_with('\r')) line.remove_suffix(1);
            on_line(line);
        } else {
            m_partial.append(line);
            if (m_ends == LineEnds::LineFeed && m_partial.ends_with('\r')) m_partial.pop_back();
            on_line(std::string_view(m_partial));
            m_partial.clear();
        }
        chunk.remove_prefix(consumed);
    }
}

struct SseEvent {
    std::string type = "message"; // the "event" field, "message" when the event has none
    std::string data; // the "data" lines joined with "\n"
    std::string id; // the last event id seen on the stream so far
    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// An event as `SseParser::feed_events` hands it out: the views stay valid until the callback returns.
struct SseEventView {
    std::string_view type;
    std::string_view data;
    std::string_view id;
};

// A text/event-stream reader after the HTML standard's rules: a leading byte-order mark is
// skipped, lines starting with ":" are comments, a field without a colon has an empty value, one
// space after the colon is dropped, unknown fields are ignored, and a blank line dispatches the
// event when it has data. An event still open when the stream ends is dropped, as the format says.
class SseParser {
public:
    // The events this chunk completed, in order. Tests and the fuzzer read events through it.
    std::vector<SseEvent> feed(std::string_view chunk);
    // Calls `on_event(const SseEventView&)` for every event this chunk completes. An event that
    // lies within one chunk and has one data line is handed out as a view of the chunk, uncopied.
    template<class OnEvent>
    void feed_events(std::string_view chunk, OnEvent&& on_event);
    // Ends the stream; true when an unfinished event was dropped.
    bool finish();
    // The bytes of an event still waiting for its end: its fields so far and its unfinished line.
    size_t held_bytes() const
    {
        return m_start.size() + m_lines.held_bytes() + m_type.size() + m_data.size();
    }

private:
    template<class OnEvent>
    void feed_lines(std::string_view text, OnEvent& on_event);
    // The usual events at the start of `text` ("data: …" alone or after "event: …", then a
    // blank line), handed out straight from it; returns the bytes they took. Between events; with
    // `carriage_returns`, lines may also end with a carriage return and a line feed.
    template<class OnEvent>
    size_t take_usual_events(std::string_view text, OnEvent& on_event, bool carriage_returns);
    // The bytes of `text` up to and including its first blank line's end, or all of it: what the
    // line-by-line reading takes before the usual events can be looked for again. With
    // `carriage_returns`, a blank line in the form of two line ends of one kind (line feeds, or a
    // carriage return and a line feed each); one of another form is read past, which costs that
    // reading only: the usual events are looked for again only where no event is open.
    size_t through_blank_line(std::string_view text, bool carriage_returns) const;
    // Whether the bytes held in `m_start` show if a byte-order mark leads.
    bool start_decided() const;
    static std::string_view without_byte_order_mark(std::string_view text);
    // True when the line completed an event, which is then `current()` until `reset()`.
    bool take_line(std::string_view line, std::string_view chunk);
    void take_type(std::string_view line, std::string_view value, std::string_view chunk);
    void take_data(std::string_view line, std::string_view value, std::string_view chunk);
    SseEventView current() const
    {
        return {m_type_view.empty() ? std::string_view("message") : m_type_view, m_data_view, m_last_id};
    }
    void reset();
    // Copies the type and data that still view the chunk, which its caller may reuse once `feed`
    // returns.
    void keep_data();

    LineSplitter m_lines {LineEnds::Any};
    std::string m_start; // the first bytes, until they show whether a byte-order mark leads
    bool m_started = false;
    std::string m_type; // the type when its line spans chunks or outlives one
    std::string_view m_type_view; // the type: a view of the chunk, or of `m_type`
    std::string m_data; // the data when it spans lines or chunks
    std::string_view m_data_view; // the data: a view of the chunk, or of `m_data`
    bool m_has_data = false;
    bool m_open = false; // fields seen since the last blank line
    std::string m_last_id;
};

template<class OnEvent>
void SseParser::feed_events(std::string_view chunk, OnEvent&& on_event)
{
    if (m_started) {
        feed_lines(chunk, on_event);
        return;
    }
    // The mark may itself be cut by a chunk boundary, so hold the first bytes until they tell.
    m_start.append(chunk);
    if (!start_decided()) return;
    m_started = true;
    const std::string start = std::exchange(m_start, {});
    feed_lines(without_byte_order_mark(start), on_event);
}

template<class OnEvent>
void SseParser::feed_lines(std::string_view text, OnEvent& on_event)
{
    const auto read_lines = [&](std::string_view part) {
        m_lines.feed(part, [&](std::string_view line) {
            if (!take_line(line, part)) return;
            on_event(current());
            reset();
        });
    };
    // Nearly every event has the usual form and lies within one chunk: those are handed out
    // without the line-by-line reading, which then takes only the rest (a comment, an odd field,
    // an event cut by the chunk's end) up to where an event ends. Some vendors end every line
    // with a carriage return and a line feed: their usual events are taken the same way.
    const bool carriage_returns = std::memchr(text.data(), '\r', text.size()) != nullptr;
    while (!text.empty()) {
        if (m_lines.at_line_start() && !m_open) {
            text.remove_prefix(take_usual_events(text, on_event, carriage_returns));
            if (text.empty()) break;
        }
        const size_t part = through_blank_line(text, carriage_returns);
        read_lines(text.substr(0, part));
        text.remove_prefix(part);
    }
    keep_data();
}

// Whether the line at `at` starts with the field `name`: with the length known here the compare is
// a load or two, where a string_view compare called memcmp for every event.
namespace detail {
template<size_t N>
bool field_at(std::string_view text, size_t at, const char (&name)[N])
{
    return text.size() - at >= N - 1 && std::memcmp(text.data() + at, name, N - 1) == 0;
}
} // namespace detail

template<class OnEvent>
size_t SseParser::take_usual_events(std::string_view text, OnEvent& on_event, bool carriage_returns)
{
    const auto value_of = [](std::string_view line, size_t field) {
        std::string_view value = line.substr(field);
        if (value.starts_with(' ')) value.remove_prefix(1);
        return value;
    };
    const auto line_end = [&](size_t from) {
        const size_t end = LineSplitter::find_line_end(text.substr(from), !carriage_returns);
        return end == std::string_view::npos ? end : from + end;
    };
    // The bytes of the line end at `end` (where a line's first line end was found), then with
    // `blank` the line end of the blank line after it, in the same form; 0 when they are not
    // all in the text (a carriage return at its end may yet be followed by a line feed) or not
    // of those forms (left to the line-by-line reading).
    const auto line_end_size = [&](size_t end, bool blank) -> size_t {
        if (text[end] == '\n') return !blank ? 1 : end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 0;
        if (text.size() - end < (blank ? 4u : 2u) || text[end + 1] != '\n') return 0;
        return !blank ? 2 : text[end + 2] == '\r' && text[end + 3] == '\n' ? 4 : 0;
    };
    size_t taken = 0;
    for (;;) {
        size_t at = taken;
        std::string_view type = "message";
        if (detail::field_at(text, at, "event:")) {
            const size_t end = line_end(at);
            if (end == std::string_view::npos) return taken;
            const size_t end_size = line_end_size(end, false);
            if (end_size == 0) return taken;
            // An empty type is no type, as in the line-by-line reading.
            if (const auto value = value_of(text.substr(at, end - at), 6); !value.empty()) type = value;
            at = end + end_size;
        }
        if (!detail::field_at(text, at, "data:")) return taken;
        const size_t end = line_end(at);
        if (end == std::string_view::npos) return taken;
        const size_t end_size = line_end_size(end, true);
        if (end_size == 0) return taken;
        on_event(SseEventView {type, value_of(text.substr(at, end - at), 5), m_last_id});
        taken = end + end_size;
    }
}

} // namespace http
