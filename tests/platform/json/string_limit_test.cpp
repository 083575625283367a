// A text read with a limit on the bytes of one key or string measures each one, by what it decodes
// to, before building it: one past the limit ends the reading where it opens, with a text that
// names the limit, and a fault met before the limit is passed keeps its own text. The flat reader
// builds only the strings it cannot view in the text (escapes, bytes other than ASCII), and
// measures only those; a value of it built later is measured as `parse` measures. The quick
// scanner, which decodes the same strings, leaves such a text to the full reader.

#include "platform/json/flat_document.h"
#include "platform/json/learned_layouts.h"
#include "platform/json/reader.h"
#include "platform/json/scanner.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

TEST(JsonStringLimit, AKeyOrStringIsMeasuredByWhatItDecodesTo)
{
    struct Case {
        std::string name;
        std::string text;
        size_t limit;
        std::string error; // empty: read as without a limit
    };
    const std::vector<Case> cases = {
        {"a string at the limit", R"(["abcd"])", 4, ""},
        {"a string one byte past it", R"(["abcde"])", 4,
            "a key or string longer than the limit of 4 bytes at line 1 column 2"},
        {"a key past it", R"({"a":1,"bcdef":2})", 4,
            "a key or string longer than the limit of 4 bytes at line 1 column 8"},
        {"a key past it, on a later line", "{\"a\":1,\n  \"bcdef\":2}", 4,
            "a key or string longer than the limit of 4 bytes at line 2 column 3"},
        {"escapes of one byte each, twice as long as they decode", R"(["\n\t\"\\"])", 4, ""},
        {"one escape more", R"(["\n\t\"\\/"])", 4,
            "a key or string longer than the limit of 4 bytes at line 1 column 2"},
        {"a code point of three bytes in six", R"(["\u20ac"])", 3, ""},
        {"and one of two after it", R"(["\u20ac\u00e9"])", 4,
            "a key or string longer than the limit of 4 bytes at line 1 column 2"},
        {"a surrogate pair of four bytes in twelve", R"(["\ud83d\ude00"])", 4, ""},
        {"UTF-8 as it stands", "[\"\xc3\xa9\xc3\xa9\"]", 4, ""},
        {"UTF-8 past it", "[\"\xc3\xa9\xc3\xa9x\"]", 4,
            "a key or string longer than the limit of 4 bytes at line 1 column 2"},
        {"many strings within it", R"(["abcd","abcd","abcd"])", 4, ""},
        {"an invalid escape before the limit is passed", R"(["ab\qcdefgh"])", 4,
            "invalid escape at line 1 column 6"},
        {"a control character before it",
            "[\"ab\x01"
            "cdefgh\"]",
            4, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"an unclosed string past it", R"(["abcdefgh)", 4,
            "a key or string longer than the limit of 4 bytes at line 1 column 2"},
        {"an unclosed string within it", R"(["abc)", 4, "EOF while parsing a string at line 1 column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto duplicates : {json::Duplicates::Collapse, json::Duplicates::Keep}) {
            const auto value = json::parse(c.text, duplicates, {.max_string_bytes = c.limit});
            if (c.error.empty()) {
                ASSERT_TRUE(value) << value.error();
                EXPECT_EQ(*value, *json::parse(c.text));
                continue;
            }
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), c.error);
            EXPECT_EQ(json::is_too_long_string(value.error()), c.error.starts_with("a key or string"));
            EXPECT_FALSE(json::is_too_many_values(value.error()));
        }
    }
}

TEST(JsonStringLimit, AHugeKeyIsRefusedWhereItOpensAndTheValueLimitStillCounts)
{
    const std::string text = R"({"id":"a","k)" + std::string(32 * 1024 * 1024, 'k') + R"(":0})";
    const auto refused = json::parse(text, json::Duplicates::Collapse, {.max_string_bytes = 1024});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a key or string longer than the limit of 1024 bytes at line 1 column 11");

    // The value limit is the first passed here: the second value comes before the long key.
    const auto counted = json::parse(text, json::Duplicates::Collapse, {1, 1024});
    ASSERT_FALSE(counted);
    EXPECT_TRUE(json::is_too_many_values(counted.error())) << counted.error();
}

TEST(JsonStringLimit, AFlatDocumentMeasuresWhatItBuildsAndItsValuesAreMeasuredWhenBuilt)
{
    json::FlatDocument document(json::Limits {.max_string_bytes = 8});
    // A string as it stands is a view of the text, built by nothing: read whatever its length.
    const std::string plain = R"({"id":"a","x":")" + std::string(1000, 'p') + R"("})";
    const auto viewed = document.read(plain);
    ASSERT_TRUE(viewed) << viewed.error();
    EXPECT_EQ(json::string_at(*viewed, "x").size(), 1000u);
    // Built, it is measured.
    const auto built = viewed->find("x").to_value_within({.max_string_bytes = 999});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "a key or string longer than the limit of 999 bytes at line 1 column 1");
    const auto within = viewed->find("x").to_value_within({.max_string_bytes = 1000});
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->as_string(), std::string(1000, 'p'));

    // Strings with escapes or UTF-8 are decoded, and refused at the same place as `parse` refuses.
    for (const std::string string :
        {R"(abcdefgh\n)", "abcdefgh\xc3\xa9", R"(\u00e9\u00e9\u00e9\u00e9\u00e9)"}) {
        SCOPED_TRACE(string);
        const std::string text = "{\"id\":\"a\",\n\"x\":\"" + string + "\"}";
        const auto read = document.read(text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "a key or string longer than the limit of 8 bytes at line 2 column 5");
        EXPECT_EQ(
            read.error(), json::parse(text, json::Duplicates::Collapse, {.max_string_bytes = 8}).error());
    }
    // Within it they read, and a key spelled with escapes is measured as a string is.
    const auto decoded = document.read(R"({"\u00e9":"\n\n\n\n\n\n\n\n"})");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(json::string_at(*decoded, "\xc3\xa9"), "\n\n\n\n\n\n\n\n");
    const auto key = document.read(R"({"\u00e9\u00e9\u00e9\u00e9\u00e9":1})");
    ASSERT_FALSE(key);
    EXPECT_TRUE(json::is_too_long_string(key.error())) << key.error();

    // New limits hold from the next reading on.
    document.set_limits({.max_string_bytes = 16});
    const auto again = document.read(R"({"x":"abcdefgh\n"})");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(json::string_at(*again, "x"), "abcdefgh\n");
}

// What the scanner takes of `text` read as an object with one member "x", or nothing when it
// leaves the text to the full reader.
std::optional<std::string> scanned_x(std::string_view text, size_t limit, bool skip)
{
    std::string scratch;
    json::Scanner scanner(text, scratch, nullptr, limit);
    std::string_view x;
    const bool read = scanner.object([&](std::string_view key) {
        return json::Scanner::is(key, "x") && (skip ? scanner.skip() : scanner.string(x));
    });
    if (!read || !scanner.finish()) return std::nullopt;
    return std::string(x);
}

TEST(JsonStringLimit, TheScannerLeavesAStringToDecodePastTheLimitToTheFullReader)
{
    struct Case {
        std::string name;
        std::string string;
        std::optional<std::string> taken; // nothing: left to the full reader
    };
    const std::vector<Case> cases = {
        {"a string as it stands, a view of the text", std::string(100, 'p'), std::string(100, 'p')},
        {"escapes within the limit", R"(\n\n\n\n\n\n\n\n)", "\n\n\n\n\n\n\n\n"},
        {"escapes past it", R"(abcdefgh\n)", std::nullopt},
        {"UTF-8 past it", "abcdefg\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = R"({"x":")" + c.string + R"("})";
        EXPECT_EQ(scanned_x(text, 8, false), c.taken);
        // Skipped, it is checked as it is read: the same strings are left.
        EXPECT_EQ(scanned_x(text, 8, true).has_value(), c.taken.has_value());
        // Left to the full reader, which refuses it for its length.
        if (!c.taken) {
            const auto refused = json::parse(text, json::Duplicates::Collapse, {.max_string_bytes = 8});
            ASSERT_FALSE(refused);
            EXPECT_TRUE(json::is_too_long_string(refused.error())) << refused.error();
        }
    }
}

struct OneString {
    std::array<std::string_view, 1> strings {};
    std::array<uint64_t, 0> numbers {};
};

TEST(JsonStringLimit, ALearnedLayoutLeavesAStringToDecodePastTheLimitToTheFullReader)
{
    // A layout and a frame learned from a text of a plain string, then texts of the same layout.
    json::LearnedLayouts<OneString> layouts;
    std::string scratch;
    const std::string learned = R"({"type":"delta","x":"abc"})";
    json::Recording recording;
    OneString fields;
    json::Scanner scanner(learned, scratch, &recording);
    ASSERT_TRUE(scanner.object([&](std::string_view key) {
        if (json::Scanner::is(key, "type")) return scanner.skip();
        return scanner.string(fields.strings[0]);
    }) && scanner.finish());
    layouts.learn(learned, recording, fields);

    for (const std::string string : {R"(\n\n\n\n)", "\xc3\xa9\xc3\xa9"}) {
        SCOPED_TRACE(string);
        const std::string text = R"({"type":"delta","x":")" + string + R"("})";
        OneString read;
        EXPECT_TRUE(layouts.read(text, scratch, read, 4));
        EXPECT_FALSE(layouts.read(text, scratch, read, 3));
    }
}

} // namespace
