/*
 * Parses short JSON texts and checks the values, the error messages and the source positions that
 * come back. Tests of accepted input go through must_parse, which reports a failure and still
 * returns a value; tests of refused input go through error_of, which turns either outcome into a
 * string to compare. Most tests walk a table of texts and print the text on a mismatch. Offsets
 * are counted in bytes from 0, while messages give a line from 1 and the bytes consumed on that
 * line, so editing a text means recounting its expected numbers.
 */
#include "platform/json/reader.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using json::Duplicates;
using json::Value;

namespace {

// On a failed parse the test is marked as failed but goes on with a default Value, so the other
// rows of a table still run.
Value must_parse(std::string_view text, Duplicates duplicates = Duplicates::Collapse)
{
    auto result = json::parse(text, duplicates);
    // ADD_FAILURE can be used in a function that returns a value, which the fatal FAIL can't.
    if (!result) ADD_FAILURE() << "parsing " << text << " failed: " << result.error();
    return result ? std::move(*result) : Value();
}

std::string error_of(std::string_view text)
{
    auto result = json::parse(text);
    // No error reads like this, so input that is wrongly accepted shows up plainly in the
    // comparison.
    return result ? std::string("(accepted)") : result.error();
}

// Puts `inner` between `depth` openings and as many closings: nested(2, "[", "", "]") is "[[]]".
// An `inner` that is itself a list or an object adds one more level.
std::string nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close)
{
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

} // namespace

TEST(JsonReader, IntegerLiteralsKeepAnIntegerKindWhileTheyFit)
{
    struct Case {
        const char* text;
        Value expected;
    };
    // Includes both ends of the range: 2^64 - 1 and -2^63. The latter is written as a subtraction
    // because C++ applies the minus after reading the digits, and 9223372036854775808 alone
    // doesn't fit a long long.
    const std::vector<Case> cases = {
        {"0", Value(0u)},
        {"7", Value(7u)},
        {"18446744073709551615", Value(18446744073709551615ull)},
        {"-1", Value(-1)},
        {"-9223372036854775808", Value(static_cast<long long>(-9223372036854775807LL - 1))},
    };
    for (const auto& c : cases) {
        const Value value = must_parse(c.text);
        EXPECT_EQ(value, c.expected) << c.text;
        // Checked apart from the value, so the right number held in the wrong kind fails too.
        EXPECT_EQ(value.kind(), c.expected.kind()) << c.text;
    }
}

TEST(JsonReader, OtherNumbersAreTheNearestDouble)
{
    struct Case {
        const char* text;
        double expected;
    };
    // The first two lie one past the integer limits. A fraction or an exponent makes a double even
    // of a whole number, as in 1e0. 9007199254740993 is 2^53 + 1, halfway between two doubles, and
    // goes to the even one, 2^53. Too small a number becomes 0 without an error, and a zero stays
    // zero even with an exponent too large for a 32-bit int.
    const std::vector<Case> cases = {
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775808.0},
        {"1.0", 1.0},
        {"1e0", 1.0},
        {"10e-1", 1.0},
        {"1E+2", 100.0},
        {"0.1", 0.1},
        {"-2.5e-3", -0.0025},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        // Halfway cases a naive multiply-by-power gets wrong.
        {"9007199254740993.0", 9007199254740992.0},
        {"0.30000000000000004", 0.30000000000000004},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1e-400", 0.0},
        {"0e99999999999", 0.0},
    };
    for (const auto& c : cases) {
        const Value value = must_parse(c.text);
        ASSERT_TRUE(value.is_double()) << c.text;
        EXPECT_EQ(value.as_double(), c.expected) << c.text;
    }
}

TEST(JsonReader, MinusZeroIsADoubleWithItsSignBit)
{
    // "-0" looks like an integer, but an integer can't keep the sign of zero. -1e-400 is too small
    // for a double and must keep its minus when it becomes zero.
    for (const char* text : {"-0", "-0.0", "-0e5", "-1e-400"}) {
        const Value value = must_parse(text);
        ASSERT_TRUE(value.is_double()) << text;
        EXPECT_EQ(value.as_double(), 0.0) << text;
        // Needed because -0.0 == 0.0 is true, so the comparison above can't tell the two apart.
        EXPECT_TRUE(std::signbit(value.as_double())) << text;
    }
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8)
{
    struct Case {
        const char* text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"("")", ""},
        {R"("plain text")", "plain text"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\"long enough to cross the eight-byte blocks \\n with an escape in the middle\"",
            "long enough to cross the eight-byte blocks \n with an escape in the middle"},
        {"\"\x7F\"", "\x7F"},
    };
    for (const auto& c : cases) {
        const Value value = must_parse(c.text);
        ASSERT_TRUE(value.is_string()) << c.text;
        EXPECT_EQ(value.as_string(), c.expected) << c.text;
    }
}

TEST(JsonReader, ValuesOfEveryKindAreReadWithWhitespaceAround)
{
    const Value value = must_parse(" \t\r\n{\"a\" : [ null , true , false , \"x\" , {} , [] ] }\n ");
    const Value expected
        = json::Object {{"a", json::Array {nullptr, true, false, "x", json::Object {}, json::Array {}}}};
    EXPECT_EQ(value, expected);
}

TEST(JsonReader, RejectedInputsNameTheFaultAndItsPosition)
{
    struct Case {
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1 ", "EOF while parsing a list at line 1 column 3"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1,,]", "expected value at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"fals", "EOF while parsing a value at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"nullx", "trailing characters at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]\n \nx", "trailing characters at line 3 column 1"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e400]", "number out of range at line 1 column 9"},
        {"1.7976931348623159e308", "number out of range at line 1 column 22"},
        {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
        {"1e9999999999", "number out of range at line 1 column 12"},
        {"NaN", "expected value at line 1 column 1"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"a\xC3\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"}, // overlong
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"}, // surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"}, // above U+10FFFF
        {"\"\xFF\\q\"", "invalid escape at line 1 column 4"}, // the escape is met first
        {"{\n  \"a\": [1,\n    {\"b\": tru}]\n}", "expected ident at line 3 column 14"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingOf128LevelsIsReadAndThe129thFails)
{
    // Lists and objects share one count: 127 objects around a list make 128 levels, and an object
    // inside 128 lists is the 129th. The error stands at the bracket that opens the level too
    // many, here column 129.
    EXPECT_TRUE(json::parse(nested(128, "[", "", "]")));
    EXPECT_TRUE(json::parse(nested(127, "{\"k\":", "[]", "}")));
    EXPECT_EQ(error_of(nested(129, "[", "", "]")), "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(error_of(nested(128, "[", "{}", "]")), "recursion limit exceeded at line 1 column 129");
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, CollapsedDuplicateKeysKeepTheFirstPositionWithTheLastValue)
{
    const Value value = must_parse(R"({"a":1,"b":2,"a":{"x":true},"c":3,"b":null})");
    const Value expected = json::Object {{"a", json::Object {{"x", true}}}, {"b", nullptr}, {"c", 3}};
    EXPECT_EQ(value, expected);
    // The member takes the position of the key that gave its value.
    const auto& members = value.as_object();
    // The second "a" stands at bytes 13 to 15, so its key ends at 16 and its value begins at 17,
    // after the colon. The first "a" would give 4 and 5.
    EXPECT_EQ(members[0].key_end, 16u);
    EXPECT_EQ(members[0].value.span().begin, 17u);
}

TEST(JsonReader, KeptDuplicateKeysStayInInputOrder)
{
    const Value value = must_parse(R"({"a":1,"b":2,"a":3})", Duplicates::Keep);
    const auto& object = value.as_object();
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(object[0].key, "a");
    EXPECT_EQ(object[0].value, Value(1));
    EXPECT_EQ(object[2].key, "a");
    EXPECT_EQ(object[2].value, Value(3));
}

TEST(JsonReader, CollapsingALargeObjectMatchesTheSmallObjectRule)
{
    // Past the size where lookups switch to an index: repeats, escaped keys and a nested large object.
    std::string text = "{";
    // Each round repeats the 200 keys with new values, so k0 goes from 0 to 1000 to 2000 while
    // keeping its place. Every member ends in a comma, which the member added after the loop
    // relies on.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) {
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(round * 1000 + i) + ",";
            // A nested object with its own repeated key, met while the outer one is still being
            // collected: the two must not mix up their keys.
            if (i == 100) text += "\"inner\":{\"z\":1,\"z\":2},";
        }
    }
    text += "\"\\u006b7\":\"escaped\"}";
    const Value value = must_parse(text);
    const auto& object = value.as_object();
    // 200 numbered keys and "inner", which comes right after k100 and so moves k101 to k199 one
    // place on: k199 is at 200.
    ASSERT_EQ(object.size(), 201u);
    EXPECT_EQ(object[0].key, "k0");
    EXPECT_EQ(object[0].value, Value(2000));
    EXPECT_EQ(object[7].value, Value("escaped"));
    EXPECT_EQ(object[100].key, "k100");
    EXPECT_EQ(object[101].key, "inner");
    EXPECT_EQ(object[101].value, Value(json::Object {{"z", 2}}));
    EXPECT_EQ(object[200].key, "k199");
    EXPECT_EQ(object[200].value, Value(2199));
    // Without collapsing, three rounds of 201 members and the escaped one stay: 604.
    EXPECT_EQ(must_parse(text, Duplicates::Keep).as_object().size(), 3u * 201 + 1);
}

TEST(JsonReader, ValuesKnowTheirSpansAndMembersTheEndOfTheirKeys)
{
    // Spaces and line breaks are spread around the values to show that no span includes them. The
    // list opens at byte 9, its 1 is byte 10, and its string takes bytes 13 to 17.
    const std::string text = "{\"a\": \n  [1, \"x\\n\"],\n \"bc\" :-2.5e1 }";
    const Value value = must_parse(text);
    EXPECT_EQ(value.span().begin, 0u);
    EXPECT_EQ(value.span().end, text.size());
    const auto& object = value.as_object();
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(object[0].key_end, 4u);
    const Value& array = object[0].value;
    EXPECT_EQ(text.substr(array.span().begin, array.span().end - array.span().begin), "[1, \"x\\n\"]");
    EXPECT_EQ(array.as_array()[0].span().begin, 10u);
    EXPECT_EQ(array.as_array()[0].span().end, 11u);
    // A span covers the source as written, quotes and escapes included: five bytes here for a
    // string of two characters.
    EXPECT_EQ(text.substr(array.as_array()[1].span().begin, 5), "\"x\\n\"");
    EXPECT_EQ(array.as_array()[1].span().end, 18u);
    // "bc" closes at byte 25. The key's end is the byte after its quote, not the colon, which
    // stands one space further on at 27.
    EXPECT_EQ(object[1].key_end, 26u);
    EXPECT_EQ(
        text.substr(object[1].value.span().begin, object[1].value.span().end - object[1].value.span().begin),
        "-2.5e1");
    // A scalar at the top level, too, leaves out the space on either side. For "12" the number
    // must end at the space without taking it in.
    for (const char* scalar : {"true", "null", "\"s\"", "12"}) {
        const Value v = must_parse(std::string(" ") + scalar + " ");
        EXPECT_EQ(v.span().begin, 1u) << scalar;
        EXPECT_EQ(v.span().end, 1 + std::string_view(scalar).size()) << scalar;
    }
}

TEST(JsonReader, PositionsCountLinesFromOneAndColumnsAsBytesConsumed)
{
    const std::string text = "ab\ncd\n\nxyz";
    struct Case {
        size_t offset, line, column;
    };
    const std::vector<Case> cases = {
        {0, 1, 0},
        {1, 1, 1},
        {2, 1, 2},
        {3, 2, 0},
        {5, 2, 2},
        {6, 3, 0},
        {7, 4, 0},
        {10, 4, 3},
        {99, 4, 3},
    };
    for (const auto& c : cases) {
        const json::Position position = json::position_at(text, c.offset);
        EXPECT_EQ(position.line, c.line) << c.offset;
        EXPECT_EQ(position.column, c.column) << c.offset;
    }
    // The leading space is part of the result, so it can be put straight after a message.
    EXPECT_EQ(json::at_position(text, 5), " at line 2 column 2");
}
