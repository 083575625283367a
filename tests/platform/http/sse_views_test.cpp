// Events handed out as views of the received bytes stay right when the caller reuses its buffer
// for the next chunk, as a network reader does.

#include "platform/http/line_reader.h"

#include <gtest/gtest.h>

namespace {

// The events of `stream` fed in pieces of `size` bytes, each piece in a buffer scribbled over
// once fed, and whether `finish` dropped an open event.
std::pair<std::vector<http::SseEvent>, bool> sse_events_in_pieces(const std::string& stream, size_t size)
{
    http::SseParser parser;
    std::vector<http::SseEvent> events;
    std::string buffer;
    for (size_t at = 0; at < stream.size(); at += size) {
        buffer.assign(stream, at, size);
        parser.feed_events(buffer, [&](const http::SseEventView& event) {
            events.push_back({std::string(event.type), std::string(event.data), std::string(event.id)});
        });
        std::fill(buffer.begin(), buffer.end(), '#');
    }
    const bool dropped = parser.finish();
    return {events, dropped};
}

// Feeds `stream` to a parser in pieces of `size` bytes, each piece in one buffer that is scribbled
// over once fed (what the parser still needs of a chunk must not live in it), and expects `expected`.
void expect_events_in_pieces(
    const std::string& stream, size_t size, const std::vector<http::SseEvent>& expected)
{
    const auto [events, dropped] = sse_events_in_pieces(stream, size);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(events, expected);
}

TEST(SseParser, EventsViewedInPlaceSurviveTheCallerReusingItsBufferForEveryCut)
{
    const std::string stream = "\xEF\xBB\xBF"
                               "event: first\ndata: whole in one piece\n\n"
                               ": comment\r\ndata: two\r\ndata: lines\r\n\r\n"
                               "id: 9\ndata: {\"long\":\""
        + std::string(300, 'x')
        + "\"}\n\n"
          "event:typed\ndata: y\n\nevent: gone\nevent:\ndata: z\n\n"
          "data\n\ndata:last\r\r";
    const std::vector<http::SseEvent> expected = {
        {"first", "whole in one piece", ""},
        {"message", "two\nlines", ""},
        {"message", "{\"long\":\"" + std::string(300, 'x') + "\"}", "9"},
        {"typed", "y", "9"},
        {"message", "z", "9"},
        {"message", "", "9"},
        {"message", "last", "9"},
    };
    for (size_t size = 1; size <= stream.size(); ++size) {
        SCOPED_TRACE(testing::Message() << "pieces of " << size);
        expect_events_in_pieces(stream, size, expected);
    }
}

// A data line of megabytes comes over many chunks; the events around it, and a second one of the
// same kind, read the same as when the stream is fed whole.
TEST(SseParser, DataLinesLongerThanManyChunksReadAsWhenFedWhole)
{
    const std::string big(300 * 1024, 'a');
    const std::string stream = "data: before\n\nevent: call\ndata: " + big + "\n\ndata: " + big
        + "b\ndata: more\n\ndata: " + big + "c\n: comment\n\ndata: after\n\n";
    const std::vector<http::SseEvent> expected = {
        {"message", "before", ""},
        {"call", big, ""},
        {"message", big + "b\nmore", ""},
        {"message", big + "c", ""},
        {"message", "after", ""},
    };
    for (size_t size :
        {stream.size(), size_t {1000}, size_t {16 * 1024}, size_t {64 * 1024}, size_t {100003}}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << size);
        expect_events_in_pieces(stream, size, expected);
    }
}

} // namespace

namespace {

// Streams whose lines end with a carriage return and a line feed (as some vendors send them), a
// carriage return alone, or a mix: every cut reads them as a byte at a time does, which is the
// line-by-line reading alone.
TEST(SseParser, LinesEndedWithCarriageReturnsReadAsByteByByteForEveryCut)
{
    const std::string json = R"({"candidates":[{"content":{"parts":[{"text":"a piece of the reply"}]}}]})";
    const std::vector<std::string> streams = {
        "data: " + json + "\r\n\r\ndata: " + json + "\r\n\r\n",
        "event: delta\r\ndata: " + json + "\r\n\r\nevent: delta\r\ndata: two\r\n\r\n",
        "data: a\r\n\ndata: b\n\r\ndata: c\n\n",
        "data: a\r\rdata: b\r\n\r\nevent: t\rdata: c\r\n\r\n",
        "data: a\r\ndata: b\r\n\r\ndata: c\r\n\r\n",
        "event: t\r\ndata: x\r\n\r\n: comment\r\nid: 5\r\ndata: y\r\n\r\n\r\n\r\ndata: z\r\n\r\n",
        "data:" + json + "\r\n\r\nretry: 10\r\ndata: " + json + "\r\n\r\ndata: open\r\n",
        "event:\r\ndata: empty type\r\n\r\ndata:\r\n\r\ndata: \r\n\r\n",
        "\xEF\xBB\xBF"
        "data: "
            + json + "\r\n\r\ndata: \xC3\xA9\r\n\r\n",
    };
    for (const auto& stream : streams) {
        SCOPED_TRACE(testing::PrintToString(stream));
        const auto expected = sse_events_in_pieces(stream, 1);
        ASSERT_FALSE(expected.first.empty());
        for (size_t size = 2; size <= stream.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "pieces of " << size);
            EXPECT_EQ(sse_events_in_pieces(stream, size), expected);
        }
    }
}

TEST(SseParser, CarriageReturnLineEndsGiveTheEventsOfTheirLineFeedForm)
{
    const std::string crlf = "event: t\r\ndata: x\r\n\r\ndata: a\r\ndata: b\r\n\r\ndata: y\r\n\r\n";
    const std::vector<http::SseEvent> expected
        = {{"t", "x", ""}, {"message", "a\nb", ""}, {"message", "y", ""}};
    EXPECT_EQ(sse_events_in_pieces(crlf, crlf.size()).first, expected);
    EXPECT_FALSE(sse_events_in_pieces(crlf, crlf.size()).second);
}

} // namespace
