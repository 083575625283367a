/*
 * Checks two fast byte copies, one that lower-cases ASCII and one that refuses bytes needing an
 * escape, against loops that take a byte at a time. Both sides are brought to the same form: a
 * copy that answers false becomes nullopt, and one that answers true becomes the text it wrote.
 * The table copy_cases pairs each fast copy with its plain one and lists bytes to plant in
 * otherwise acceptable text. The tests walk that table over fixed texts, over lengths, offsets and
 * byte positions, and with refused bytes lying just past the text.
 */
#include "platform/text/byte_copy.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The plain versions: a byte at a time.
std::optional<std::string> plain_lower_ascii(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // The cast is needed where char is signed: 0xc3 would otherwise be -61, never reach 0x80,
        // and be copied instead of refused.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::optional<std::string> plain_unescaped(std::string_view text)
{
    // Here too the bytes are compared unsigned. As signed values, bytes from 0x80 up would be
    // negative, fall below 0x20 and be refused, though this copy keeps them.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return std::nullopt;
    return std::string(text);
}

using FastCopy = bool (*)(std::string_view, const char*, char*);

// The fast copy of `text` (lying at `offset` of a buffer that is readable up to `readable` bytes
// past the text), or nothing when it answers false. The output has the room the contract asks.
std::optional<std::string> fast_copy(FastCopy copy, std::string_view text, size_t offset, size_t readable)
{
    // The filler moves the start of the text by `offset` bytes, so the same text can be tried at
    // different alignments.
    std::string buffer(offset, '#');
    buffer += text;
    // Neither copy refuses 'Z', so reading into this tail cannot by itself turn the answer to
    // false.
    buffer += std::string(readable, 'Z');
    // The view is taken only after the last append, because growing the buffer may move its bytes
    // and leave an earlier view dangling.
    const std::string_view placed = std::string_view(buffer).substr(offset, text.size());
    // 0x01 occurs in no expected output, so a byte the copy left unwritten shows up as a mismatch.
    // The sixteen spare bytes may be overwritten freely, as only the first text.size() bytes are
    // returned.
    std::string out(text.size() + 16, '\x01');
    if (!copy(placed, placed.data() + placed.size() + readable, out.data())) return std::nullopt;
    return out.substr(0, text.size());
}

// Every byte value, both cases of every letter, and the bytes around the ranges each copy checks.
std::string sample_bytes(size_t length, size_t seed)
{
    // These 25 characters hold no byte that either copy refuses, so an unchanged sample must be
    // accepted by both. The step of 7 shares no factor with 25, so 25 successive positions visit
    // all of them: seed 0 begins "A{/Cz".
    static constexpr std::string_view alphabet = "AZaz@[`{09 -_./:MixedCase";
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i)
        text[i] = alphabet[(i * 7 + seed) % alphabet.size()];
    return text;
}

struct CopyCase {
    const char* name;
    FastCopy fast;
    std::optional<std::string> (*plain)(std::string_view);
    std::vector<unsigned char> refused; // bytes that make the copy answer false
    std::vector<unsigned char> kept; // bytes near those that do not
};

// The two rows pull in opposite directions: 0x80 and 0xff are refused by the first copy and kept
// by the second, while the quote and the backslash are the reverse. Each refused list must stay
// non-empty, since the last test takes its front.
const std::vector<CopyCase> copy_cases {
    {"lower_ascii", text::lower_ascii, plain_lower_ascii, {0x80, 0xc3, 0xff}, {0x00, 0x1f, 0x7f, '"', '\\'}},
    {"copy_unescaped", text::copy_unescaped, plain_unescaped, {0x00, 0x01, 0x1f, '"', '\\'},
        {0x20, 0x7f, 0x80, 0xff, '/'}},
};

} // namespace

TEST(ByteCopy, EachFastCopyMatchesItsPlainVersionForATableOfTexts)
{
    const std::vector<std::string_view> texts {"", "A", "Hello, World", "OpenAI: GPT-4o (2024-08-06)",
        "already lower", "ÉCOLE", "tab\there", "quote\"d", "back\\slash", "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`",
        "@ABZ[`abz{", "sixteen bytes!!!", "seventeen bytes!!"};
    for (const CopyCase& c : copy_cases)
        for (const std::string_view text : texts)
            for (const size_t readable : {size_t {0}, size_t {16}})
                EXPECT_EQ(fast_copy(c.fast, text, 0, readable), c.plain(text))
                    << c.name << ": " << text << " readable " << readable;
}

TEST(ByteCopy, EachFastCopyMatchesItsPlainVersionAtEveryLengthAlignmentAndBytePosition)
{
    for (const CopyCase& c : copy_cases) {
        for (size_t length = 0; length <= 48; ++length) {
            for (size_t offset = 0; offset < 16; ++offset) {
                // Zero leaves no spare byte after the text, 15 is one short of a further sixteen,
                // and 16 gives exactly that many.
                for (const size_t readable : {size_t {0}, size_t {1}, size_t {15}, size_t {16}}) {
                    const std::string text = sample_bytes(length, offset);
                    ASSERT_EQ(fast_copy(c.fast, text, offset, readable), c.plain(text))
                        << c.name << " length " << length << " offset " << offset << " readable " << readable;
                    for (size_t at = 0; at < length; ++at) {
                        for (const unsigned char byte : c.refused) {
                            std::string changed = text;
                            changed[at] = static_cast<char>(byte);
                            // One refused byte anywhere must turn the whole answer to false, so
                            // the expectation is nullopt itself and does not lean on the plain
                            // version.
                            ASSERT_EQ(fast_copy(c.fast, changed, offset, readable), std::nullopt)
                                << c.name << " byte " << int(byte) << " at " << at << " of " << length;
                        }
                        for (const unsigned char byte : c.kept) {
                            std::string changed = text;
                            changed[at] = static_cast<char>(byte);
                            ASSERT_EQ(fast_copy(c.fast, changed, offset, readable), c.plain(changed))
                                << c.name << " byte " << int(byte) << " at " << at << " of " << length;
                        }
                    }
                }
            }
        }
    }
}

TEST(ByteCopy, BytesPastTheTextDecideNothing)
{
    // A refused byte right after the text, within the readable bytes, is not the text's.
    for (const CopyCase& c : copy_cases) {
        for (size_t length = 0; length <= 20; ++length) {
            const std::string text = sample_bytes(length, 3);
            // The tail is sixteen bytes of 0x80 for the first row and of 0x00 for the second, and
            // the end pointer passed below declares them readable. At length 0 the buffer is
            // nothing but refused bytes, and the answer must still be true.
            std::string buffer = text + std::string(16, static_cast<char>(c.refused.front()));
            std::string out(length + 16, '\x01');
            ASSERT_TRUE(
                c.fast(std::string_view(buffer).substr(0, length), buffer.data() + buffer.size(), out.data()))
                << c.name << " length " << length;
            // Dereferencing the plain result is valid because sample_bytes yields no refused byte.
            EXPECT_EQ(out.substr(0, length), *c.plain(text)) << c.name << " length " << length;
        }
    }
}
