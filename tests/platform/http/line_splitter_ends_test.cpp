// Which bytes end a line in each mode, however the stream is cut.

#include "platform/http/line_reader.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> split(http::LineEnds ends, std::string_view text, size_t piece)
{
    http::LineSplitter splitter(ends);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size(); at += piece)
        splitter.feed(text.substr(at, piece), [&](std::string_view line) { lines.emplace_back(line); });
    if (auto rest = splitter.finish(); !rest.empty()) lines.push_back(rest);
    return lines;
}

TEST(LineSplitter, EndsLinesAtTheModesBytesForEveryChunkSize)
{
    // Short lines, and lines longer than a scanning step, where chunks with and without a
    // carriage return alternate as the cuts move.
    const std::string x(40, 'x');
    const std::string y(17, 'y');
    const struct {
        std::string text;
        std::vector<std::string> any;
        std::vector<std::string> line_feed;
    } cases[] = {
        {"a\rb\nc\r\n\r\nd\re", {"a", "b", "c", "", "d", "e"}, {"a\rb", "c", "", "d\re"}},
        {x + "\n" + y + "\r" + x + "\n\n" + y + "\r\n" + x + "\r" + y, {x, y, x, "", y, x, y},
            {x, y + "\r" + x, "", y, x + "\r" + y}},
    };
    for (const auto& [text, any, line_feed] : cases)
        for (size_t piece = 1; piece <= text.size(); ++piece) {
            EXPECT_EQ(split(http::LineEnds::Any, text, piece), any) << piece;
            EXPECT_EQ(split(http::LineEnds::LineFeed, text, piece), line_feed) << piece;
        }
}

} // namespace
