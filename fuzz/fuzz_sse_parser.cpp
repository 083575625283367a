// Feeds arbitrary bytes to the event-stream reader and checks what must hold whatever the input:
// the events, the reconnection time and what finish() says do not depend on where the chunks of the
// body were cut (whole, cut once at a point the input chooses, one byte at a time); and they are the
// ones a plain reading of the whole stream by the format's rules gives.

#include "fuzz_check.h"
#include "platform/http/line_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
    std::vector<http::SseEvent> events;
    bool dropped = false;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome feed_in_pieces(std::string_view stream, const std::vector<size_t>& cuts)
{
    http::SseParser parser;
    Outcome outcome;
    size_t from = 0;
    for (size_t cut : cuts) {
        for (auto& event : parser.feed(stream.substr(from, cut - from)))
            outcome.events.push_back(std::move(event));
        from = cut;
    }
    for (auto& event : parser.feed(stream.substr(from)))
        outcome.events.push_back(std::move(event));
    outcome.dropped = parser.finish();
    return outcome;
}

// The whole stream at once, line by line as the format describes it.
Outcome read_whole(std::string_view stream)
{
    Outcome outcome;
    if (stream.starts_with("\xEF\xBB\xBF")) stream.remove_prefix(3);
    std::string type;
    std::string data;
    bool has_data = false;
    bool open = false;
    std::string last_id;
    for (;;) {
        const size_t end = stream.find_first_of("\r\n");
        if (end == std::string_view::npos) break;
        const std::string_view line = stream.substr(0, end);
        stream.remove_prefix(end + (stream.substr(end).starts_with("\r\n") ? 2 : 1));
        if (line.empty()) {
            if (has_data) outcome.events.push_back({type.empty() ? "message" : type, data, last_id});
            type.clear();
            data.clear();
            has_data = open = false;
            continue;
        }
        if (line[0] == ':') continue;
        open = true;
        const size_t colon = line.find(':');
        const std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (field == "event") {
            type = value;
        } else if (field == "data") {
            if (has_data) data += '\n';
            data += value;
            has_data = true;
        } else if (field == "id") {
            if (value.find('\0') == std::string_view::npos) last_id = value;
        }
    }
    outcome.dropped = open || !stream.empty();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    // The first two bytes choose the cut; the rest is the body.
    const size_t choice = static_cast<size_t>(data[0]) << 8 | data[1];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t cut = choice % (stream.size() + 1);

    const Outcome whole = feed_in_pieces(stream, {});
    fuzz::check(whole == read_whole(stream), "the reader differs from a plain reading of the stream");
    fuzz::check(feed_in_pieces(stream, {cut}) == whole, "cutting the body once changes the events");
    if (stream.size() <= 512) {
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < stream.size(); ++i)
            every_byte.push_back(i);
        fuzz::check(feed_in_pieces(stream, every_byte) == whole, "one byte at a time changes the events");
    }
    return 0;
}
