/*
 * Checks how a server-sent event stream is turned into events and how a byte stream is split into
 * lines, with the input cut at varying places. Two helpers feed a list of pieces through one fresh
 * parser or splitter, then call its finish, and return what came out in order. The event tests
 * share one table of streams and expected events, run whole, in two pieces and byte by byte, so
 * the result may not depend on where a chunk ends. The remaining tests cover what finish reports
 * and carriage returns at chunk edges.
 */
#include "platform/http/line_reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

using http::SseEvent;
using http::SseParser;

namespace {

std::vector<SseEvent> parse_in_pieces(const std::vector<std::string_view>& pieces)
{
    SseParser parser;
    std::vector<SseEvent> events;
    for (auto piece : pieces) {
        for (auto& event : parser.feed(piece))
            events.push_back(std::move(event));
    }
    // The result is dropped here, so an unfinished last event shows only by its absence from the
    // list.
    parser.finish();
    return events;
}

std::vector<std::string> split_lines(http::LineEnds ends, const std::vector<std::string_view>& pieces)
{
    http::LineSplitter splitter(ends);
    std::vector<std::string> lines;
    for (auto piece : pieces)
        splitter.feed(piece, [&](std::string_view line) { lines.emplace_back(line); });
    // The tag tells a rest without a line end from a finished line, as both land in one list. An
    // empty rest adds nothing.
    if (auto last = splitter.finish(); !last.empty()) lines.push_back("<unterminated>" + last);
    return lines;
}

struct SseCase {
    const char* name;
    // A plain literal ends at its first NUL here, so a stream that holds one must be given with an
    // explicit length.
    std::string_view stream;
    // The values stand in the order type, data, id: "event: delta", "id: 42" and its data line
    // give {"delta", data, "42"}.
    std::vector<SseEvent> events;
};

// Data lines are joined with a line feed between them, so "a", "b" and an empty one give "a\nb\n".
// The byte-order mark is a literal of its own because the hex escape would otherwise take in the
// "da" of "data".
const SseCase sse_cases[] = {
    {"one event", "data: hello\n\n", {{"message", "hello", ""}}},
    {"data lines are joined with line feeds", "data: a\ndata: b\ndata:\n\n", {{"message", "a\nb\n", ""}}},
    {"event type and id", "event: delta\nid: 42\ndata: {\"x\":1}\n\n", {{"delta", "{\"x\":1}", "42"}}},
    {"the id carries over to later events", "id: 1\ndata: a\n\ndata: b\n\n",
        {{"message", "a", "1"}, {"message", "b", "1"}}},
    {"comments are ignored", ": ping\n:\ndata: x\n: between\n\n", {{"message", "x", ""}}},
    {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {{"message", "a\nb", ""}}},
    {"lone CR line ends", "data: a\rdata: b\r\r", {{"message", "a\nb", ""}}},
    {"only one space after the colon is dropped", "data:  two\ndata:none\n\n",
        {{"message", " two\nnone", ""}}},
    {"a field without a colon has an empty value", "data\ndata\n\n", {{"message", "\n", ""}}},
    {"a colon inside the value stays", "data: a:b: c\n\n", {{"message", "a:b: c", ""}}},
    {"an event without data is not dispatched", "event: ping\n\ndata: x\n\n", {{"message", "x", ""}}},
    {"the event type resets after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n",
        {{"a", "1", ""}, {"message", "2", ""}}},
    {"unknown fields are ignored", "foo: bar\ndata: x\nretry: 10\n\n", {{"message", "x", ""}}},
    {"a byte-order mark at the start is skipped",
        "\xEF\xBB\xBF"
        "data: x\n\n",
        {{"message", "x", ""}}},
    {"an unfinished last event is dropped", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
    {"an id holding NUL is ignored", std::string_view("id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n", 33),
        {{"message", "a", "5"}, {"message", "b", "5"}}},
    {"empty stream", "", {}},
    {"usual events in a row", "event: a\ndata: 1\n\ndata: 2\n\nevent: b\ndata: 3\n\n",
        {{"a", "1", ""}, {"message", "2", ""}, {"b", "3", ""}}},
    {"an empty event type is no type", "event:\ndata: 1\n\nevent\ndata: 2\n\n",
        {{"message", "1", ""}, {"message", "2", ""}}},
    {"the last of repeated event types counts", "event: a\nevent: b\ndata: 1\n\n", {{"b", "1", ""}}},
    {"only one space after the colon of a type is dropped", "event:  a\ndata:\tx\n\nevent:b\ndata:y\n\n",
        {{" a", "\tx", ""}, {"b", "y", ""}}},
    {"an empty data line makes an empty event", "data:\n\ndata: \n\n",
        {{"message", "", ""}, {"message", "", ""}}},
    {"events of several data lines between usual ones", "data: 1\n\ndata: a\ndata: b\n\ndata: 3\n\n",
        {{"message", "1", ""}, {"message", "a\nb", ""}, {"message", "3", ""}}},
    {"blank lines and comments between usual events",
        "data: 1\n\n\n\n: keep-alive\n\ndata: 2\n\n:x\ndata: 3\n\n",
        {{"message", "1", ""}, {"message", "2", ""}, {"message", "3", ""}}},
    {"an id between usual events holds for the later ones", "data: 1\n\nid: 7\ndata: 2\n\ndata: 3\n\n",
        {{"message", "1", ""}, {"message", "2", "7"}, {"message", "3", "7"}}},
    {"a type then an id then data", "event: a\nid: 3\ndata: x\n\nevent: b\nretry: 5\ndata: y\n\n",
        {{"a", "x", "3"}, {"b", "y", "3"}}},
    {"usual events then carriage returns", "data: 1\n\ndata: 2\r\n\r\ndata: 3\n\n",
        {{"message", "1", ""}, {"message", "2", ""}, {"message", "3", ""}}},
    {"a type without data is dropped before a usual event", "event: a\n\ndata: 1\n\n",
        {{"message", "1", ""}}},
    {"usual events then an unfinished one", "event: a\ndata: 1\n\nevent: b\ndata: 2\n", {{"a", "1", ""}}},
};

} // namespace

TEST(SseParser, ReadsEachStreamOfTheTableInOnePiece)
{
    for (const auto& c : sse_cases) {
        SCOPED_TRACE(c.name);
        // This is the baseline: a stream that passes here but fails when cut points to state lost
        // between feeds.
        EXPECT_EQ(parse_in_pieces({c.stream}), c.events);
    }
}

TEST(SseParser, ReadsEachStreamOfTheTableWhenCutAtEveryBytePosition)
{
    for (const auto& c : sse_cases) {
        // Both ends are included, so an empty first and an empty last piece are tried too, and the
        // empty stream still gets one run.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
            EXPECT_EQ(parse_in_pieces({c.stream.substr(0, cut), c.stream.substr(cut)}), c.events);
        }
    }
}

TEST(SseParser, ReadsEachStreamOfTheTableFedOneByteAtATime)
{
    for (const auto& c : sse_cases) {
        SCOPED_TRACE(c.name);
        // The empty stream gives no pieces, so only finish runs for it.
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < c.stream.size(); ++i)
            bytes.push_back(c.stream.substr(i, 1));
        EXPECT_EQ(parse_in_pieces(bytes), c.events);
    }
}

TEST(SseParser, FinishTellsWhetherAnUnfinishedEventWasDropped)
{
    SseParser complete;
    complete.feed("data: a\n\n");
    EXPECT_FALSE(complete.finish());

    // The data line is ended, but no blank line has closed the event.
    SseParser open_event;
    open_event.feed("data: a\n");
    EXPECT_TRUE(open_event.finish());

    // The first event was closed by its blank line, so only the cut-off second one makes finish
    // return true.
    SseParser open_line;
    open_line.feed("data: a\n\ndata: b");
    EXPECT_TRUE(open_line.finish());
}

TEST(LineSplitter, ACarriageReturnAtAChunkEndPairsWithALineFeedInTheNext)
{
    using http::LineEnds;
    // The line feed that opens the second chunk belongs to the carriage return before it and adds
    // no empty line, while the one after "b" ends its line alone.
    EXPECT_EQ(
        split_lines(LineEnds::Any, {"a\r", "\nb\r", "c\n"}), (std::vector<std::string> {"a", "b", "c"}));
    // An empty chunk must not make the splitter forget the carriage return: the first line feed
    // still pairs with it, and the second ends an empty line.
    EXPECT_EQ(split_lines(LineEnds::Any, {"a\r", "", "\n", "\n"}), (std::vector<std::string> {"a", ""}));
    EXPECT_EQ(split_lines(LineEnds::Any, {"a\r\r\n"}), (std::vector<std::string> {"a", ""}));
    // In this mode a carriage return is dropped only right before a line feed, even across chunks;
    // the one inside "b\rc" stays.
    EXPECT_EQ(split_lines(LineEnds::LineFeed, {"a\r", "\nb\rc\n"}), (std::vector<std::string> {"a", "b\rc"}));
    EXPECT_EQ(split_lines(LineEnds::LineFeed, {"lo", "ng", "\nrest"}),
        (std::vector<std::string> {"long", "<unterminated>rest"}));
}
