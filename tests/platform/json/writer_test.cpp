/*
 * Pins the exact bytes of the JSON writers in their compact, pretty and canonical layouts, along
 * with the number and string routines, the Emitter and the Sink. Fixed tables hold the expected
 * text of doubles and strings, and generated strings are compared with reference_quote, which
 * applies the escape rules one byte at a time. Other tests follow the output buffer: text already
 * in it stays, reserved room is used in place, and room taken but not committed leaves no trace.
 * The canonical tests add sorted keys and a starting depth for the indentation.
 */
#include "platform/json/emitter.h"
#include "platform/json/writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

using json::Array;
using json::Object;
using json::Value;

namespace {

struct DoubleCase {
    double value;
    const char* text;
};

// Every double the file formats care about, with the exact text it must come out as.
const DoubleCase double_cases[] = {
    {1.0, "1.0"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {0.5, "0.5"},
    {0.1, "0.1"},
    {12.5, "12.5"},
    {100.0, "100.0"},
    {4.35, "4.35"},
    {1.0 / 3.0, "0.3333333333333333"},
    {2.0 / 3.0, "0.6666666666666666"},
    {0.00001, "0.00001"},
    {0.000015, "0.000015"},
    {0.00001234, "0.00001234"},
    {0.000001, "1e-6"},
    {0.0000025, "2.5e-6"},
    {9.999999999999999e-6, "9.999999999999999e-6"},
    {1e15, "1000000000000000.0"},
    {123456789012345.6, "123456789012345.6"},
    {9007199254740993.0, "9007199254740992.0"},
    {1e16, "1e+16"},
    {1e21, "1e+21"},
    {1.23e22, "1.23e+22"},
    {18446744073709551616.0, "1.8446744073709552e+19"},
    {1.5e300, "1.5e+300"},
    {5e-324, "5e-324"},
    {1e-323, "1e-323"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    {-1.0, "-1.0"},
    {-12.5, "-12.5"},
    {-0.00001, "-0.00001"},
    {-1e-7, "-1e-7"},
    {-1e16, "-1e+16"},
    {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
    {std::numeric_limits<double>::infinity(), "null"},
    {-std::numeric_limits<double>::infinity(), "null"},
    {std::numeric_limits<double>::quiet_NaN(), "null"},
};

// The text is a string_view so that a case can hold a zero byte, as "a\0b" does with its length of
// 3; quoted includes the enclosing quotation marks.
struct StringCase {
    std::string_view text;
    const char* quoted;
};

const StringCase string_cases[] = {
    {"", R"("")"},
    {"plain text", R"("plain text")"},
    {"\x1f", R"("\u001f")"},
    {"\x1b", R"("\u001b")"},
    {"\x01\x0b\x0e", R"("\u0001\u000b\u000e")"},
    {std::string_view("a\0b", 3), R"("a\u0000b")"},
    {"\t", R"("\t")"},
    {"\b\f\n\r", R"("\b\f\n\r")"},
    {"\x7f", "\"\x7f\""},
    {"\x1f\t\x7f", "\"\\u001f\\t\x7f\""},
    {"say \"hi\"", R"("say \"hi\"")"},
    {"C:\\dir\\", R"("C:\\dir\\")"},
    {"a/b</script>", R"("a/b</script>")"},
    {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
};

// b stands before a, so text in member order and text in key order differ; the empty object inside
// the array covers an empty container below the top.
Value sample()
{
    return Object {
        {"b", 1},
        {"a", Array {true, Object {}}},
    };
}

} // namespace

TEST(JsonWriter, EveryDoubleHasItsExactText)
{
    for (const auto& [value, text] : double_cases) {
        std::string out;
        json::write_double(value, out);
        EXPECT_EQ(out, text) << "for " << text;
        EXPECT_EQ(json::to_compact(Value(value)), text);
        EXPECT_EQ(json::to_pretty(Value(value)), text);
        std::string canonical;
        json::write_canonical(Value(value), 0, canonical);
        EXPECT_EQ(canonical, text);
    }
}

TEST(JsonWriter, EveryFiniteDoubleReadsBackAsItself)
{
    for (const auto& [value, text] : double_cases) {
        if (!std::isfinite(value)) continue;
        std::string out;
        json::write_double(value, out);
        const double back = std::strtod(out.c_str(), nullptr);
        EXPECT_EQ(back, value) << out;
        // -0.0 == 0.0 holds, so a lost minus sign would pass the comparison above.
        EXPECT_EQ(std::signbit(back), std::signbit(value)) << out;
        // 1.0 passes by its point and 1e-6 by its exponent; a bare 1 would look like an integer.
        EXPECT_TRUE(out.find_first_of(".e") != std::string::npos) << out;
    }
}

TEST(JsonWriter, RandomDoublesOfEveryMagnitudeReadBackAsThemselves)
{
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns cover every exponent; every fourth value is drawn near the
        // positional/scientific boundaries instead.
        double value = std::bit_cast<double>(random());
        // Shifting by 11 keeps 53 bits, and ldexp scales them into [0, 1). The power runs from
        // 10^-7 (remainder 0) to 10^16 (remainder 23), so both ends of the positional range are
        // crossed.
        if (i % 4 == 0)
            value = std::ldexp(static_cast<double>(random() >> 11), -53)
                * std::pow(10.0, static_cast<int>(random() % 24) - 7);
        if (!std::isfinite(value)) continue;
        std::string out;
        json::write_double(value, out);
        ASSERT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
        const size_t e = out.find('e');
        if (e == std::string::npos) {
            // Positional text: a point, and no trailing zero except the one of ".0".
            const size_t point = out.find('.');
            ASSERT_NE(point, std::string::npos) << out;
            // For 100.0 the point is at 3 and the size is 5, so 3 + 2 == 5 allows the zero; 0.50
            // has its point at 1 and size 4 and would fail.
            ASSERT_TRUE(out.back() != '0' || point + 2 == out.size()) << out;
        } else {
            // stoi takes the sign along: 1e+16 gives 16 and 1e-6 gives -6, the nearest exponents
            // that may be scientific. From -5 to 15 the text must be positional, as 0.00001 and
            // 1e15 are in the table.
            const int exponent = std::stoi(out.substr(e + 1));
            ASSERT_TRUE(exponent < -5 || exponent > 15) << out;
            ASSERT_TRUE(out[e + 1] == '+' || out[e + 1] == '-') << out;
        }
    }
}

TEST(JsonWriter, AnotherLibrarysDefaultNumberTextWouldChangeTheBytes)
{
    // A writer that handed doubles to nlohmann::json would disagree with the stored hashes.
    int differing = 0;
    for (const auto& [value, text] : double_cases) {
        if (std::isfinite(value) && nlohmann::json(value).dump() != text) ++differing;
    }
    EXPECT_GT(differing, 0);
    // The first two values sit at the ends of the positional range, where nlohmann::json already
    // switches to an exponent; for the third it pads the exponent to two digits, 1e-06.
    EXPECT_NE(nlohmann::json(0.00001).dump(), "0.00001");
    EXPECT_NE(nlohmann::json(1e15).dump(), "1000000000000000.0");
    EXPECT_NE(nlohmann::json(0.000001).dump(), "1e-6");
}

TEST(JsonWriter, IntegersArePlainDigitsOfTheirKind)
{
    // The smallest long long has no positive counterpart, so a writer that negated it in the same
    // type would overflow.
    const std::pair<long long, const char*> signed_cases[] = {
        {0, "0"},
        {1, "1"},
        {-1, "-1"},
        {std::numeric_limits<long long>::min(), "-9223372036854775808"},
    };
    // The largest unsigned value does not fit long long; a detour through the signed type would
    // print -1.
    const std::pair<unsigned long long, const char*> unsigned_cases[] = {
        {30, "30"},
        {std::numeric_limits<unsigned long long>::max(), "18446744073709551615"},
    };
    const auto check = [](const Value& value, const char* text) {
        std::string out;
        json::write_number(value, out);
        EXPECT_EQ(out, text);
        EXPECT_EQ(json::to_compact(value), text);
    };
    for (const auto& [number, text] : signed_cases)
        check(Value(number), text);
    for (const auto& [number, text] : unsigned_cases)
        check(Value(number), text);
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControlCharacters)
{
    for (const auto& [text, quoted] : string_cases) {
        EXPECT_EQ(json::quote_json(text), quoted);
        std::string out = "x";
        json::write_string(text, out);
        EXPECT_EQ(out, std::string("x") + quoted);
        EXPECT_EQ(json::to_compact(Value(text)), quoted);
    }
}

namespace {

// The plain rule, one byte at a time, to check the fast paths against.
std::string reference_quote(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, 0xc3 is negative and would compare below 0x20; the unsigned copy
        // keeps bytes from 0x80 up out of the escape branch.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20)
                out += fmt::format("\\u{:04x}", byte);
            else
                out += c;
        }
    }
    return out + "\"";
}

} // namespace

TEST(JsonWriter, EscapesLandRightWhereverTheyStandInLongerStrings)
{
    // Fixed seed: the same strings on every run. Lengths cross the eight-byte blocks of the scan.
    std::mt19937 random(20240514);
    const std::string alphabet
        = std::string("ab/~\x7f\xc3\xa9\xf0\x9f\x98\x80 ") + "\"\\\t\x1f\x01\b\r" + std::string(1, '\0');
    for (size_t length = 0; length < 80; ++length) {
        for (int round = 0; round < 20; ++round) {
            std::string text;
            for (size_t i = 0; i < length; ++i) {
                // Mostly plain bytes, so that clean blocks and escapes both occur.
                const size_t pick = random() % 40;
                // The alphabet has 20 bytes, 8 of which need an escape. Picks 0 to 19 index it and
                // 20 to 39 give letters (25 gives z, 26 gives a), so about one byte in five is
                // escaped.
                text += pick < alphabet.size() ? alphabet[pick] : static_cast<char>('a' + pick % 26);
            }
            ASSERT_EQ(json::quote_json(text), reference_quote(text)) << "length " << length;
        }
    }
}

TEST(JsonWriter, SparseEscapesInLongTextLandRightAfterLongCleanRuns)
{
    // Scene code: long clean runs with a line feed, a tab or a quotation mark now and then, at
    // every offset within the eight-byte blocks.
    std::string code;
    // The indentation cycles through 0 to 22 spaces, and every fifth line adds a tab and two
    // quotation marks, so the distance between escapes keeps changing.
    for (int line = 0; line < 400; ++line) {
        code += std::string(static_cast<size_t>(line % 23), ' ') + "const x" + std::to_string(line) + " = 1;";
        code += line % 5 == 0 ? "\t// \"note\"\n" : "\n";
    }
    for (size_t cut = 0; cut < 24; ++cut) {
        // Each cut drops that many bytes from both ends, which moves every remaining escape one
        // place earlier per step; 24 cuts take it through all eight block offsets three times.
        const std::string text = code.substr(cut, code.size() - 2 * cut);
        ASSERT_EQ(json::quote_json(text), reference_quote(text)) << "cut " << cut;
    }
}

TEST(JsonWriter, EveryByteLandsRightAtEveryOffsetOfTextsShortAndLong)
{
    // Each byte value in a clean text, at every offset of the sixteen-byte blocks, in texts of every
    // length a short text's last block can have and on both sides of the length from which a text
    // is written in pieces into the room plain text needs; the text follows what the buffer holds
    // already. The same texts as keys, following another member, in both writers.
    std::vector<size_t> lengths {20, 31, 32, 33, 63, 64, 65, 100, 300};
    for (size_t length = 1; length <= 17; ++length)
        lengths.push_back(length);
    for (const size_t length : lengths) {
        for (int byte = 0; byte < 256; ++byte) {
            for (size_t at = 0; at < 18 && at < length; ++at) {
                std::string text(length, 'k');
                text[at] = static_cast<char>(byte);
                // A second copy of the byte goes near the end: length 20 and at 5 fill positions 5
                // and 17. As at stays below length, the index cannot go below zero.
                text[length - 1 - at / 2] = static_cast<char>(byte);
                std::string out = "[1,";
                json::write_string(text, out);
                ASSERT_EQ(out, "[1," + reference_quote(text)) << "byte " << byte << " at " << at;
                const std::string member = "{\"a\":1," + reference_quote(text) + ":2}";
                // With length 1 and byte 'a' the key repeats the first one. The expected text then
                // has both members, so building an Object from a list must not merge equal keys
                // the way set does.
                ASSERT_EQ(json::to_compact(Object {{"a", 1}, {text, 2}}), member)
                    << "byte " << byte << " at " << at;
                std::string emitted;
                {
                    // The inner block ends the emitter's life before emitted is read, so the
                    // comparison does not depend on when the emitter hands over its text.
                    json::Emitter emitter(emitted, json::TextLayout::Compact);
                    emitter.begin_object();
                    emitter.key("a");
                    emitter.number(uint64_t {1});
                    emitter.key(text);
                    emitter.number(uint64_t {2});
                    emitter.end_object();
                }
                ASSERT_EQ(emitted, member) << "byte " << byte << " at " << at;
            }
        }
    }
}

TEST(JsonWriter, AShortTextIsTakenToItsEndWhateverFollowsItAndWhereverItsPageEnds)
{
    // Texts that end anywhere in the last bytes before a page nobody may read, and texts followed
    // by bytes that would need an escape: neither what follows nor the page's end may show.
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Two pages are mapped and the second loses all access, so a read even one byte past page_end
    // stops the process with a fault instead of passing unnoticed.
    void* mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(::mprotect(static_cast<char*>(mapped) + page, page, PROT_NONE), 0);
    char* const page_end = static_cast<char*>(mapped) + page;
    for (const char after : {'"', '\\', '\x01', 'k'}) {
        for (size_t length = 1; length <= 40; ++length) {
            // Gap 0 puts the text's last byte right before the forbidden page; larger gaps leave
            // up to 18 readable bytes of the after character between them.
            for (size_t gap = 0; gap <= 18; ++gap) {
                char* const start = page_end - gap - length;
                // The fill comes first, because the text is then laid over it. Length and gap
                // reach at most 40 + 18 = 58 bytes, so start stays within the 64 filled ones.
                std::memset(page_end - 64, after, 64);
                std::memset(start, 'k', length);
                // Lengths divisible by 3 carry an escape of their own; the rest need none, so an
                // escape in their result can only come from reading too far.
                start[length / 2] = length % 3 == 0 ? '\n' : 'v';
                const std::string_view text(start, length);
                std::string out;
                json::write_string(text, out);
                ASSERT_EQ(out, reference_quote(std::string(text))) << "length " << length << " gap " << gap;
                std::string emitted;
                {
                    json::Emitter emitter(emitted, json::TextLayout::Compact);
                    emitter.begin_object();
                    emitter.key(text);
                    emitter.string(text);
                    emitter.end_object();
                }
                ASSERT_EQ(emitted, "{" + out + ":" + out + "}") << "length " << length << " gap " << gap;
            }
        }
    }
    ::munmap(mapped, 2 * page);
}

TEST(JsonWriter, LongTextsOfNothingButEscapesOutgrowTheRoomAskedForAndComeOutWhole)
{
    const std::string invalid_utf8 = "\xc3\x28\xff\xfe\xed\xa0\x80";
    const std::vector<std::string> units {
        "\x01", "\"", "\\", "\n", "\x1f\\", "\x7f\xc3\xa9", std::string("a\0", 2)};
    for (const std::string& unit : units) {
        std::string text;
        // The size before each append picks how much of the invalid bytes follows. For a one-byte
        // unit the sizes run 0, 1, 3, 7, 8, 10, 14, so the units stand 0, 1 or 3 bytes apart.
        while (text.size() < 5000)
            text += unit + invalid_utf8.substr(0, text.size() % 7);
        for (size_t cut = 0; cut < 17; ++cut) {
            const std::string piece = text.substr(cut);
            ASSERT_EQ(json::quote_json(piece), reference_quote(piece)) << "cut " << cut;
        }
    }
}

TEST(JsonWriter, KeysUseTheSameEscapesAsValues)
{
    const Value value = Object {{"a\"\x1f", "\t"}};
    EXPECT_EQ(json::to_compact(value), R"({"a\"\u001f":"\t"})");
}

TEST(JsonWriter, CompactTextHasNoWhiteSpace)
{
    const Value value = Object {{"a", 1}, {"b", Array {true, nullptr}}};
    EXPECT_EQ(json::to_compact(value), R"({"a":1,"b":[true,null]})");
    const Value nested = Array {Array {}, Object {}, false, -2, 0.5, "s", Object {{"k", Array {Object {}}}}};
    EXPECT_EQ(json::to_compact(nested), R"([[],{},false,-2,0.5,"s",{"k":[{}]}])");
}

TEST(JsonWriter, PrettyTextKeepsMemberOrderAndEndsWithoutALineFeed)
{
    EXPECT_EQ(json::to_pretty(sample()),
        "{\n"
        "  \"b\": 1,\n"
        "  \"a\": [\n"
        "    true,\n"
        "    {}\n"
        "  ]\n"
        "}");
}

TEST(JsonWriter, PrettyTextWritesEmptiesOnOneLineAtAnyDepth)
{
    const Value value
        = Object {{"list", Array {}}, {"map", Object {}}, {"deep", Array {Array {Array {}, Object {}}}}};
    EXPECT_EQ(json::to_pretty(value),
        "{\n"
        "  \"list\": [],\n"
        "  \"map\": {},\n"
        "  \"deep\": [\n"
        "    [\n"
        "      [],\n"
        "      {}\n"
        "    ]\n"
        "  ]\n"
        "}");
    EXPECT_EQ(json::to_pretty(Array {}), "[]");
    EXPECT_EQ(json::to_pretty(Object {}), "{}");
}

TEST(JsonWriter, ScalarsAtTheTopAreWrittenAlone)
{
    // The list deduces a single function pointer type, so this compiles only while both functions
    // share one signature.
    for (const auto write : {json::to_compact, json::to_pretty}) {
        EXPECT_EQ(write(Value()), "null");
        EXPECT_EQ(write(Value(true)), "true");
        EXPECT_EQ(write(Value(false)), "false");
        EXPECT_EQ(write(Value("x")), "\"x\"");
    }
}

TEST(JsonWriter, IndentationKeepsGrowingBeyondSixtyFourLevels)
{
    Value value = 1;
    for (int i = 0; i < 100; ++i)
        value = Array {std::move(value)};
    const std::string text = json::to_pretty(value);
    // The 1 sits inside 100 arrays, and two spaces per level make 200; the bracket closing the
    // innermost array stands one level out, at 198.
    const std::string innermost = "\n" + std::string(200, ' ') + "1\n" + std::string(198, ' ') + "]";
    EXPECT_NE(text.find(innermost), std::string::npos);
    EXPECT_EQ(text.back(), ']');
}

TEST(JsonWriter, WritersAppendToWhatTheBufferAlreadyHolds)
{
    std::string out = "prefix ";
    json::write_compact(Array {1}, out);
    json::write_pretty(Array {}, out);
    EXPECT_EQ(out, "prefix [1][]");
}

namespace {

// Text with an escape every few dozen bytes, different for each seed.
std::string patterned_text(size_t length, size_t seed)
{
    const std::string_view pieces[] = {"draw(ctx, t);", "\n", "\"q\"", "\t", "\\", "\x01", "\xc3\xa9", " "};
    std::string text;
    for (size_t i = seed; text.size() < length; ++i)
        text += pieces[(i * 7 + seed) % std::size(pieces)];
    text.resize(length);
    // A cut may split the two-byte character; the writer passes any byte above 0x7f through.
    return text;
}

} // namespace

TEST(JsonWriter, LargeTextsComeOutWholeAcrossEveryGrowthOfTheBuffer)
{
    // count strings of length bytes each are written after prefix; reserved goes to reserve() and
    // counts the whole buffer, prefix included.
    struct Case {
        size_t count;
        size_t length;
        std::string prefix;
        size_t reserved;
    };
    // From one step of the buffer to megabytes: many small strings (many growths in small
    // steps), a few long ones (a growth inside one string's escaping), after text already in
    // the buffer and into room reserved beforehand.
    const Case cases[] = {
        {1, 1, "", 0},
        {1, 255, "", 0},
        {1, 4096 * 3 + 7, "", 0},
        {300, 17, "", 0},
        {5000, 255, "held: ", 0},
        {3, (size_t {1} << 20) + 5, "", 0},
        {2, 3 << 20, std::string(4093, 'p'), 0},
        {64, 20 * 1024, "", 64 * 20 * 1024 * 2},
        {700, 33, "", 16},
    };
    for (const auto& c : cases) {
        Array items;
        std::string compact = c.prefix + "[";
        std::string pretty = c.prefix + "[";
        for (size_t i = 0; i < c.count; ++i) {
            std::string text = patterned_text(c.length, i);
            const std::string quoted = reference_quote(text);
            compact += (i == 0 ? "" : ",") + quoted;
            pretty += (i == 0 ? "\n  " : ",\n  ") + quoted;
            items.push_back(Value(std::move(text)));
        }
        compact += "]";
        pretty += "\n]";
        const Value value(std::move(items));
        const std::string label = fmt::format("{} x {} after {} bytes", c.count, c.length, c.prefix.size());

        std::string out = c.prefix;
        // A request no larger than the present capacity changes nothing, so the cases with 0 start
        // from whatever room the prefix brought.
        out.reserve(c.reserved);
        json::write_compact(value, out);
        ASSERT_EQ(out.size(), compact.size()) << label;
        // A plain truth check keeps a mismatch from printing megabytes of both texts, as ASSERT_EQ
        // would; the size check above still gives numbers.
        ASSERT_TRUE(out == compact) << label;

        out = c.prefix;
        json::write_pretty(value, out);
        ASSERT_EQ(out.size(), pretty.size()) << label;
        ASSERT_TRUE(out == pretty) << label;
    }
}

TEST(JsonWriter, TextThatFitsTheRoomReservedIsWrittenWhereTheRoomIs)
{
    // A caller that reserved what it will write (and the writer's look-ahead for one piece's
    // escapes) gets its text in that room: nothing written so far is copied to a larger buffer.
    constexpr size_t look_ahead = 32 * 1024;
    for (const size_t length : {size_t {300}, size_t {100 * 1024}, size_t {3} << 20}) {
        const Value value(Object {{"content", Value(std::string(length, 'w'))}, {"n", 7}});
        const std::string expected = json::to_compact(value);
        for (const std::string prefix : {"", "held: "}) {
            std::string out = prefix;
            out.reserve(prefix.size() + expected.size() + look_ahead);
            const char* const room = out.data();
            const size_t capacity = out.capacity();
            json::write_compact(value, out);
            EXPECT_TRUE(out == prefix + expected) << length;
            // Growing would move the text to another block or enlarge the capacity, so the two
            // checks together show that neither happened.
            EXPECT_EQ(out.data(), room) << length;
            EXPECT_EQ(out.capacity(), capacity) << length;
        }
    }
}

TEST(JsonWriter, RoomTakenButNotCommittedNeverReachesTheText)
{
    // A writer may ask for more room than it uses; what it wrote past its commit is cut off or
    // overwritten, across many growths of the buffer.
    std::string out = "start|";
    std::string expected = out;
    {
        json::Sink sink(out);
        for (size_t step = 0; step < 4000; ++step) {
            // Requests range from 1 to 3000 bytes. Step 0 asks for 1 and uses 0, a commit of
            // nothing; step 1 asks for 38 and uses 12.
            const size_t asked = 1 + (step * 37) % 3000;
            const size_t used = asked / 3;
            char* room = sink.room(asked);
            // Every byte asked for is marked, so one that gets into the text uncommitted is found
            // by the search for # at the end.
            std::memset(room, '#', asked);
            for (size_t i = 0; i < used; ++i)
                room[i] = static_cast<char>('a' + (step + i) % 26);
            sink.advance(used);
            // room is read here, before put and the next request can grow the buffer and leave the
            // pointer stale.
            expected.append(room, used);
            sink.put(',');
            expected += ',';
        }
    }
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(out.find('#'), std::string::npos);
}

TEST(CanonicalJson, TheSortedExampleIsSevenLines)
{
    std::string out;
    json::write_canonical(sample(), 0, out);
    EXPECT_EQ(out,
        "{\n"
        "  \"a\": [\n"
        "    true,\n"
        "    {}\n"
        "  ],\n"
        "  \"b\": 1\n"
        "}");
}

TEST(CanonicalJson, DepthIndentsTheInnerLinesAndTheClosingBracket)
{
    std::string out;
    // Depth 1 stands for a value already nested one level: inner lines get 4 spaces and the
    // closing brace 2, while the opening brace gets none, since it follows whatever the caller
    // wrote before it.
    json::write_canonical(sample(), 1, out);
    EXPECT_EQ(out,
        "{\n"
        "    \"a\": [\n"
        "      true,\n"
        "      {}\n"
        "    ],\n"
        "    \"b\": 1\n"
        "  }");
}

TEST(CanonicalJson, KeysSortByUnsignedBytesWithPrefixesFirst)
{
    // The values give the input order. B (0x42) sorts before a (0x61), a precedes the longer keys
    // it begins, and after it B, b (0x62) and 0x7f decide: aB, ab, a\x7f.
    const Value value = Object {
        {"z", 1}, {"caf\xc3\xa9", 2}, {"ab", 3}, {"aB", 4}, {"a", 5}, {"B", 6}, {"", 7}, {"a\x7f", 8}};
    std::string out;
    json::write_canonical(value, 0, out);
    EXPECT_EQ(out,
        "{\n"
        "  \"\": 7,\n"
        "  \"B\": 6,\n"
        "  \"a\": 5,\n"
        "  \"aB\": 4,\n"
        "  \"ab\": 3,\n"
        "  \"a\x7f\": 8,\n"
        "  \"caf\xc3\xa9\": 2,\n"
        "  \"z\": 1\n"
        "}");
}

TEST(CanonicalJson, MemberOrderDoesNotChangeTheBytesAtAnyLevel)
{
    // Members are reordered at the top, in canvas and in the object inside the scenes array.
    const Value one = Object {{"name", "x"}, {"canvas", Object {{"width", 1920}, {"height", 1080}}},
        {"scenes", Array {Object {{"id", "s1"}, {"durationFrames", 90}}}}};
    const Value other = Object {{"scenes", Array {Object {{"durationFrames", 90}, {"id", "s1"}}}},
        {"canvas", Object {{"height", 1080}, {"width", 1920}}}, {"name", "x"}};
    std::string a, b;
    json::write_canonical(one, 0, a);
    json::write_canonical(other, 0, b);
    EXPECT_EQ(a, b);
    // The pretty texts differ, which shows that the equality above comes from sorting and not from
    // equal input order.
    EXPECT_NE(json::to_pretty(one), json::to_pretty(other));
}

TEST(CanonicalJson, EqualsPrettyTextWhenKeysAreAlreadySorted)
{
    const Value value = Object {
        {"a", Array {1.0, Object {{"x", Object {}}, {"y", "\t"}}}}, {"b", Array {}}, {"c", nullptr}};
    std::string out;
    json::write_canonical(value, 0, out);
    EXPECT_EQ(out, json::to_pretty(value));
}

TEST(CanonicalJson, RepeatedKeysOfBufferedContentKeepTheirInputOrder)
{
    Object object;
    // push_back adds without looking for an equal key, where set would replace. Sorting must then
    // be stable: input b1, a2, b3, a4 becomes a2, a4, b1, b3.
    object.push_back("b", 1);
    object.push_back("a", 2);
    object.push_back("b", 3);
    object.push_back("a", 4);
    std::string out;
    json::write_canonical(Value(std::move(object)), 0, out);
    EXPECT_EQ(out, "{\n  \"a\": 2,\n  \"a\": 4,\n  \"b\": 1,\n  \"b\": 3\n}");
}
