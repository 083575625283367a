#pragma once

// What every back end's reply parser shares: cutting the body into events (server-sent events or
// JSON lines), reading each event's JSON, and refusing a reply that ended before its terminal
// event. A back end supplies what one event means and what the whole reply made.

#include "llm/event_json.h"
#include "llm/http_model.h"
#include "platform/http/line_reader.h"
#include "platform/json/learned_layouts.h"
#include "platform/json/scanner.h"

#include <optional>
#include <string>
#include <string_view>

namespace llm {

class EventStreamParser : public WireParser {
public:
    enum class Framing {
        ServerSentEvents,
        JsonLines, // one JSON text per line; blank lines skipped; a last line without a line end counts
    };
    // Events after the terminal one: read like any other, or not even read as JSON.
    enum class AfterEnd { Read, Skip };
    // The "[DONE]" data some vendors send last, in place of JSON.
    enum class DoneMarker { None, EndsReply, Skipped };

    struct Options {
        Framing framing = Framing::ServerSentEvents;
        AfterEnd after_end = AfterEnd::Read;
        DoneMarker done_marker = DoneMarker::None;
    };

    Result<void> feed(std::string_view chunk, ItemQueue& items) final;
    Result<TurnOutcome> finish(ItemQueue& items) final;
    size_t held_bytes() const final
    {
        return m_options.framing == Framing::JsonLines ? m_lines.held_bytes() : m_sse.held_bytes();
    }
    size_t kept_bytes() const final { return m_kept; }
    std::string_view held_unit() const final
    {
        return m_options.framing == Framing::JsonLines ? "line" : "event";
    }
    void set_reading(EventReading reading) { m_reading = reading; }

protected:
    EventStreamParser(std::string vendor, Options options);

    // The events that come by the thousand (deltas), read member by member: true when the event
    // was taken; false, having changed nothing, leaves it to `take`, which must then do the same
    // with it. Whatever it is not sure of (an odd form, a repeated member, a rare field) it leaves.
    virtual bool take_quick(std::string_view type, std::string_view data, ItemQueue& items)
    {
        (void)type, (void)data, (void)items;
        return false;
    }
    // Reads a frequent event into `fields`: by a layout learned from earlier events when one
    // matches, else member by member with `read_members(json::Scanner&, Fields&)`, which returns
    // false to leave the event to `take`; the layout of an event it takes is learned. Views in
    // `fields` stay valid until the next reading. An event with a string to decode past what the
    // reply may still keep is left to the document, which refuses it before decoding it.
    template<class Fields, size_t Capacity, class ReadMembers>
    bool read_quick(json::LearnedLayouts<Fields, Capacity>& layouts, std::string_view data, Fields& fields,
        ReadMembers&& read_members)
    {
        if (layouts.read(data, m_scratch, fields, reply_room())) return true;
        fields = Fields {};
        json::Recording recording;
        json::Scanner scanner(data, m_scratch, &recording, reply_room());
        if (!read_members(scanner, fields) || !scanner.finish()) return false;
        layouts.learn(data, recording, fields);
        return true;
    }

    // One event: `type` is the event-stream type ("message" when it names none; empty for a JSON
    // line), `data` its JSON, valid until this returns.
    virtual Result<void> take(std::string_view type, EventValue data, ItemQueue& items) = 0;
    // What the reply made, once its terminal event has come.
    virtual Result<TurnOutcome> outcome() = 0;

    // The terminal event came: the reply is complete when the body ends.
    void mark_ended() { m_ended = true; }
    bool ended() const { return m_ended; }
    const std::string& vendor_name() const { return m_vendor; }
    // Counts bytes the back end keeps for the reply without handing them out as an item.
    void keep(size_t bytes) { m_kept += bytes; }
    // A call's arguments read into a value, from their text (an empty one is {}) or from the
    // object an event brought them as (anything else is {}). The calls of a reply share
    // `max_read_values`: past it they fail with `values_limit_error`, and
    // `arguments_past_limit` says so.
    Result<json::Value> read_arguments(const std::string& name, std::string_view text);
    Result<json::Value> read_arguments(EventValue source);
    bool arguments_past_limit() const { return m_arguments_past_limit; }
    // A value of the event built to be kept (an output item, reasoning details): one whose key or
    // string decodes to more than the reply may still keep fails with `reply_too_long_error`
    // before that key or string is built.
    Result<json::Value> build_value(EventValue value) const;

    // "{vendor} reported an error: {message}", for an error event inside the stream.
    Result<void> reported_error(std::string_view message) const;

private:
    void take_event(const http::SseEventView& event, ItemQueue& items);
    Result<void> take_line(std::string_view line, ItemQueue& items);
    // Refuses an event (or line) with `string_limit_error` when a string in it that has escapes is
    // spelled in more than twice the bytes the reply may still keep. Its decoded length is
    // measured before it is built, but escapes spell a text in up to six times its bytes: an
    // event of 24 MiB held 8 MiB of text, all of it built, beside the event itself.
    Result<void> check_spelled_strings(std::string_view data) const;
    // Reads an event's (or line's) JSON within the limits of one event and of what the reply may
    // still keep; fails with the text of the limit it passes, or of its fault.
    Result<EventValue> read_event(std::string_view data);
    // The most bytes the reply may still keep, its text, reasoning and arguments with the rest:
    // a key or string that decodes to more cannot be part of a reply within its limit.
    size_t reply_room() const
    {
        constexpr size_t whole = max_reply_bytes + reply_record_room;
        return m_kept < whole ? whole - m_kept : 0;
    }

    std::string m_vendor;
    Options m_options;
    bool m_ended = false;
    EventDocument m_document {json::Limits {max_read_values}};
    size_t m_argument_values = 0; // read into the arguments of the reply's calls so far
    bool m_arguments_past_limit = false;
    EventReading m_reading = EventReading::Quick;
    std::string m_scratch;
    http::SseParser m_sse;
    http::LineSplitter m_lines {http::LineEnds::LineFeed};
    uint64_t m_line_number = 0;
    size_t m_kept = 0;
    std::optional<std::string> m_error; // the first event that failed, ending the chunk's reading
};

} // namespace llm
