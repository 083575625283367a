/*
 * Checks a scanner that reports each line of a source through a callback, with its start, its end
 * and how often two chosen bytes occur in it. scanned_lines gathers the calls in order, and
 * plain_lines builds the same list by finding line feeds and counting byte by byte. The two lists
 * must be equal for hand-picked sources and for every short length at sixteen starting offsets. A
 * last test swaps the braces for parentheses.
 */
#include "platform/text/line_scan.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using ScannedLine = std::tuple<size_t, size_t, uint64_t, uint64_t>;

std::vector<ScannedLine> scanned_lines(std::string_view source)
{
    std::vector<ScannedLine> lines;
    text::each_line(source, '{', '}', [&](size_t start, size_t end, uint64_t opens, uint64_t closes) {
        lines.emplace_back(start, end, opens, closes);
    });
    return lines;
}

// The plain version: split at each line feed, then count each piece's braces.
std::vector<ScannedLine> plain_lines(std::string_view source)
{
    std::vector<ScannedLine> lines;
    size_t start = 0;
    // A piece is recorded before the check for the last one, so an empty source gives one empty
    // line and a final line feed is followed by one more: "a\nb\n" yields (0, 1), (2, 3) and (4,
    // 4).
    for (;;) {
        const size_t feed = source.find('\n', start);
        const size_t end = feed == std::string_view::npos ? source.size() : feed;
        uint64_t opens = 0;
        uint64_t closes = 0;
        for (const char c : source.substr(start, end - start)) {
            opens += c == '{';
            closes += c == '}';
        }
        lines.emplace_back(start, end, opens, closes);
        if (feed == std::string_view::npos) return lines;
        start = feed + 1;
    }
}

} // namespace

TEST(EachLine, CutsAndCountsAsThePlainSplitDoesForATableOfSources)
{
    // The last source puts bytes above 0x7f right beside braces; they must be neither counted nor
    // allowed to hide their neighbours.
    const std::vector<std::string_view> sources {"", "\n", "\n\n", "{", "}", "{}\n", "a\nb", "a\nb\n",
        "function draw() {\n  if (x) { y(); }\n}\n", "{{{{{{{{{{{{{{{{}}}}}}}}}}}}}}}}\n{\n}",
        "0123456789abcde\n0123456789abcdef\n0123456789abcdefg", "\xff{\x80}\n\x7b\x7d"};
    for (const std::string_view source : sources)
        EXPECT_EQ(scanned_lines(source), plain_lines(source)) << source;
}

TEST(EachLine, CutsAndCountsAsThePlainSplitDoesAtEveryLengthAndAlignment)
{
    // Line feeds and braces at every position of a sixteen-byte step, from every start in a buffer.
    std::string buffer;
    // The i / 7 term shifts the walk through the 13-byte pattern every seven bytes, so that line
    // feeds and braces fall in changing arrangements.
    for (size_t i = 0; i < 200; ++i)
        buffer += "ab{\n}c{{d}\n\n}"[(i * 5 + i / 7) % 13];
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length = 0; length + offset <= buffer.size() && length <= 80; ++length) {
            const std::string_view source = std::string_view(buffer).substr(offset, length);
            ASSERT_EQ(scanned_lines(source), plain_lines(source))
                << "offset " << offset << " length " << length;
        }
    }
}

TEST(EachLine, CountsTheBytesItIsAskedFor)
{
    std::vector<ScannedLine> lines;
    text::each_line("f(a, (b))\n)", '(', ')', [&](size_t start, size_t end, uint64_t opens, uint64_t closes) {
        lines.emplace_back(start, end, opens, closes);
    });
    // The line feed is byte 9 and belongs to neither line: the first is [0, 9) with two of each
    // parenthesis, the second [10, 11) with one closing.
    EXPECT_EQ(lines, (std::vector<ScannedLine> {{0, 9, 2, 2}, {10, 11, 0, 1}}));
}
