/*
 * Checks a substring search, a variant of it that is told which byte of the needle to lead with,
 * and a byte counter. Both searches must return what std::string_view::find returns, over shared
 * haystacks and needles, for many prefixes and starting points. Separate tests cut the view short
 * of a full match to show that nothing beyond it influences the result. The counter is compared
 * with std::count on pieces of one long buffer, and on a buffer where every byte matches.
 */
#include "platform/text/byte_search.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Texts around the sixteen-byte steps of the search: matches straddling a step, at the very end,
// overlapping ones, needles longer than the text, bytes above 0x7f and NUL.
std::vector<std::string> haystacks()
{
    // The length 17 given for the text with NULs takes in the sixteen written bytes and the
    // literal's own terminator, so it ends in two NULs.
    std::vector<std::string> out {"", "e", "export", "exporx", "xexport", "eexport", "exportexport",
        "exporexport", std::string(15, 'e') + "export", std::string(16, 'e') + "export",
        std::string(31, 'x') + "export" + std::string(17, 'y'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
        std::string("nul\0byte\0export\0", 17), "\xff\xfe\xc3\xa9 export \xc3\xa9",
        "abababababababababababa"};
    std::string scene;
    // Every generated line ends in "exp", a near miss for "export". The first scene therefore
    // never contains the whole word, and the second has it only near its end.
    for (int i = 0; scene.size() < 3000; ++i)
        scene += "  const card" + std::to_string(i) + " = new PIXI.Text({ text: 'e' }); // exp\n";
    out.push_back(scene);
    out.push_back(scene + "export function drawPixiFrame() {}\n");
    return out;
}

// The needles that begin with a NUL carry explicit lengths, since the conversion from a plain
// literal would give an empty view. Those made of one repeated letter match partly at many
// neighbouring positions before they fail or succeed.
const std::vector<std::string_view> needles {"", "e", "ex", "export", "exportx", "xport", "t", "\xc3\xa9",
    std::string_view("\0", 1), std::string_view("\0export", 7), "aab", "abab", "drawPixiFrame",
    "function drawPixiFrame() {}\n", "aaaaaaaaaaaaaaaaaab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"};

TEST(FindBytes, FindsWhatStringViewFindFindsForEveryNeedlePrefixAndStart)
{
    for (const std::string& haystack : haystacks()) {
        for (const std::string_view needle : needles) {
            SCOPED_TRACE(std::string(needle) + " in " + haystack.substr(0, 60));
            // Haystacks up to 200 bytes are tried at every prefix length. The long scenes go in
            // steps of 37, and their starts in steps of 13, which keeps the number of searches
            // manageable.
            for (size_t size = 0; size <= haystack.size(); size += haystack.size() > 200 ? 37 : 1) {
                const std::string_view prefix = std::string_view(haystack).substr(0, size);
                // Starts run two past the end of the prefix. An empty needle is found at a start
                // equal to the size, and not at all beyond it.
                for (size_t from = 0; from <= prefix.size() + 2; from += prefix.size() > 200 ? 13 : 1)
                    ASSERT_EQ(text::find_bytes(prefix, needle, from), prefix.find(needle, from))
                        << "size " << size << " from " << from;
            }
        }
    }
}

TEST(FindBytes, ReadsNothingPastTheViewItIsGiven)
{
    // The view ends right before the needle's last byte: a search that read on would find it.
    const std::string text = std::string(40, 'x') + "export";
    // Every cut leaves out at least the final "t", so no prefix holds the whole needle.
    for (size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_EQ(text::find_bytes(std::string_view(text).substr(0, cut), "export"), std::string_view::npos);
    EXPECT_EQ(text::find_bytes(text, "export"), 40u);
}

TEST(FindBytesByPivot, FindsWhatStringViewFindFindsWhicheverByteOfTheNeedleLeads)
{
    for (const std::string& haystack : haystacks()) {
        for (const std::string_view needle : needles) {
            // An empty needle has no byte to lead with, so there is no valid pivot for it.
            if (needle.empty()) continue;
            SCOPED_TRACE(std::string(needle) + " in " + haystack.substr(0, 60));
            // The pivot may change how the match is looked for but not the answer, which is the
            // position of the needle's first byte and not that of the pivot byte.
            for (size_t pivot = 0; pivot < needle.size(); ++pivot) {
                for (size_t size = 0; size <= haystack.size(); size += haystack.size() > 200 ? 37 : 1) {
                    const std::string_view prefix = std::string_view(haystack).substr(0, size);
                    for (size_t from = 0; from <= prefix.size() + 2; from += prefix.size() > 200 ? 13 : 1)
                        ASSERT_EQ(
                            text::find_bytes_by_pivot(prefix, needle, pivot, from), prefix.find(needle, from))
                            << "pivot " << pivot << " size " << size << " from " << from;
                }
            }
        }
    }
    // npos is the largest size_t, so adding the pivot of 1 to it would wrap to 0. Such a start
    // must still count as past the end and find nothing, although "port" is in the text.
    EXPECT_EQ(text::find_bytes_by_pivot("export", "port", 1, std::string_view::npos), std::string_view::npos);
}

TEST(FindBytesByPivot, ReadsNothingPastTheViewItIsGiven)
{
    const std::string text = std::string(40, 'x') + "export";
    for (size_t pivot = 0; pivot < 6; ++pivot) {
        for (size_t cut = 0; cut < text.size(); ++cut)
            EXPECT_EQ(text::find_bytes_by_pivot(std::string_view(text).substr(0, cut), "export", pivot),
                std::string_view::npos)
                << "pivot " << pivot << " cut " << cut;
        EXPECT_EQ(text::find_bytes_by_pivot(text, "export", pivot), 40u);
    }
}

} // namespace

TEST(CountByte, CountsWhatStdCountCountsAtEveryOffsetAndPastTheLaneSums)
{
    // Lengths past 255 blocks of sixteen (where the lanes are summed) and cuts at every offset of a
    // block; every byte value, the high ones included, is both counted and skipped.
    std::string text;
    // Every seventh byte is a line feed, which makes that count large; the odd factor 131 spreads
    // the other bytes over the whole range.
    for (size_t i = 0; i < 9'000; ++i)
        text += static_cast<char>(i % 7 == 0 ? '\n' : (i * 131) % 256);
    for (const int byte : {int {'\n'}, 0, 0x80, 0xff, int {'a'}, 0x20}) {
        for (size_t cut = 0; cut < 20; ++cut) {
            // 4080 is exactly 255 blocks of sixteen, 4097 is 256 blocks and one byte, and 8960 is
            // 560 blocks. The largest cut of 19 plus 8960 still fits in the 9000 bytes, so no
            // piece is shortened.
            for (const size_t length :
                {size_t {0}, size_t {15}, size_t {16}, size_t {4'080}, size_t {4'097}, size_t {8'960}}) {
                const std::string_view piece = std::string_view(text).substr(cut, length);
                EXPECT_EQ(text::count_byte(piece, static_cast<char>(byte)),
                    static_cast<size_t>(std::count(piece.begin(), piece.end(), static_cast<char>(byte))))
                    << "byte " << byte << " cut " << cut << " length " << length;
            }
        }
    }
    // All 300 blocks match in full, so a count kept for one position of the block would reach 300,
    // more than the 255 an unsigned byte can hold. The total must still be 4800.
    const std::string every(16 * 300, '\n');
    EXPECT_EQ(text::count_byte(every, '\n'), every.size());
}
