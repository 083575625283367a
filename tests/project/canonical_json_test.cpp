/*
 * Pins down how JSON documents are brought to one byte form, so that two saves of the same content
 * compare equal. Stripping and writing are separate steps: without_updated_at edits a value in
 * place, and write_canonical_json then appends its text with sorted keys and two spaces of indent
 * per level. The writer keeps save times, so a caller that wants them ignored has to strip first.
 * The earlier tests build values in code; the later ones parse text, so they also depend on how
 * the reader classifies numbers and decodes escapes.
 */
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/canonical_json.h"

#include <gtest/gtest.h>

using json::Array;
using json::Object;
using json::Value;

namespace {

// Starts from an empty string at depth 0, because the writer appends to its output instead of
// replacing it.
std::string canonical(const Value& value)
{
    std::string out;
    project_format::write_canonical_json(value, 0, out);
    return out;
}

// Names come back in stored order with repeats kept, so a comparison catches reordering as well as
// a missed removal.
std::vector<std::string> keys(const Value& value)
{
    std::vector<std::string> result;
    for (const json::Member& member : value.as_object())
        result.push_back(member.key);
    return result;
}

// Puts the same time at three places: the top level, an object inside an array, and a nested
// object. createdAt is fixed, so two scenes differ in nothing but updatedAt.
Value scene(const char* updated_at)
{
    return Object {
        {"schema", "kestrovan.scene.v1"},
        {"id", "intro"},
        {"createdAt", "2024-05-01T10:00:00Z"},
        {"updatedAt", updated_at},
        {"motionScene",
            Object {{"layers", Array {Object {{"id", "l1"}, {"updatedAt", updated_at}}}},
                {"meta", Object {{"updatedAt", updated_at}, {"fps", 30}}}}},
    };
}

} // namespace

TEST(WithoutUpdatedAt, RemovesTheMemberAtTheTopAndKeepsTheOthersInOrder)
{
    Value value
        = Object {{"name", "x"}, {"createdAt", "a"}, {"updatedAt", "b"}, {"fps", 30}, {"canvas", Object {}}};
    project_format::without_updated_at(value);
    EXPECT_EQ(keys(value), (std::vector<std::string> {"name", "createdAt", "fps", "canvas"}));
    // The key list compares names only; this checks that 30 is still attached to "fps" after the
    // member before it is gone.
    EXPECT_EQ(*value.find("fps"), Value(30));
}

TEST(WithoutUpdatedAt, RemovesTheMemberInNestedObjectsAndInsideArrays)
{
    Value value = scene("2024-05-02T00:00:00Z");
    project_format::without_updated_at(value);
    EXPECT_EQ(json::to_compact(value),
        R"({"schema":"kestrovan.scene.v1","id":"intro","createdAt":"2024-05-01T10:00:00Z",)"
        R"("motionScene":{"layers":[{"id":"l1"}],"meta":{"fps":30}}})");
}

TEST(WithoutUpdatedAt, KeysThatDifferOnlyInLetterCaseStay)
{
    // The third key ends in a space, so the match must be exact, with neither case folding nor
    // trimming.
    Value value = Object {{"UpdatedAt", 1}, {"updatedat", 2}, {"updatedAt ", 3}, {"updatedAt", 4}};
    project_format::without_updated_at(value);
    EXPECT_EQ(keys(value), (std::vector<std::string> {"UpdatedAt", "updatedat", "updatedAt "}));
}

// A removal that stopped at the first match would leave the member holding 3.
TEST(WithoutUpdatedAt, RemovesEveryOccurrenceOfARepeatedKey)
{
    Object object;
    object.push_back("updatedAt", 1);
    object.push_back("a", 2);
    object.push_back("updatedAt", 3);
    Value value(std::move(object));
    project_format::without_updated_at(value);
    EXPECT_EQ(keys(value), (std::vector<std::string> {"a"}));
}

// Only member names are matched: a string that reads "updatedAt" is data, whether alone or as an
// array element.
TEST(WithoutUpdatedAt, LeavesScalarsAndStringValuesAlone)
{
    Value text = "updatedAt";
    project_format::without_updated_at(text);
    EXPECT_EQ(text, Value("updatedAt"));
    Value list = Array {"updatedAt", 1};
    project_format::without_updated_at(list);
    EXPECT_EQ(list, (Value(Array {"updatedAt", 1})));
}

TEST(WriteCanonicalJson, FilesThatDifferOnlyInSaveTimesGiveTheSameBytes)
{
    Value saved_once = scene("2024-05-02T00:00:00Z");
    Value saved_again = scene("2024-06-30T23:59:59Z");
    // Shows that the writer itself keeps the times; without this check, the equality below could
    // hold even if stripping did nothing.
    EXPECT_NE(canonical(saved_once), canonical(saved_again));
    project_format::without_updated_at(saved_once);
    project_format::without_updated_at(saved_again);
    EXPECT_EQ(canonical(saved_once), canonical(saved_again));
}

TEST(WriteCanonicalJson, AppendsTheJsonCanonicalTextWithoutALineFeed)
{
    const Value value = Object {{"b", Array {Object {}, Array {}}}, {"a", 1.0}};
    std::string out = "head:";
    project_format::write_canonical_json(value, 0, out);
    std::string direct;
    json::write_canonical(value, 0, direct);
    EXPECT_EQ(out, "head:" + direct);
    EXPECT_EQ(direct, "{\n  \"a\": 1.0,\n  \"b\": [\n    {},\n    []\n  ]\n}");
}

TEST(WriteCanonicalJson, DepthIsPassedThrough)
{
    std::string out;
    project_format::write_canonical_json(Array {1}, 2, out);
    // At depth 2 the element is indented 2 * (2 + 1) = 6 spaces and the closing bracket 2 * 2 = 4.
    // The opening bracket gets no indent, since it continues the caller's line.
    EXPECT_EQ(out, "[\n      1\n    ]");
}

namespace {

// A parse failure is recorded with the reader's message and yields a default value, so the calling
// test runs on instead of dereferencing an error.
json::Value canonical_parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
    return value ? std::move(*value) : json::Value();
}

} // namespace

TEST(WriteCanonicalJson, NumbersReadFromAFileKeepTheirKind)
{
    // A fraction, an exponent or a negative zero makes a floating-point number, which is written
    // with ".0" or an exponent: "10e-1" gives "1.0", while "1" stays "1". 18446744073709551615 is
    // the largest unsigned 64-bit integer, so one more is rounded to a double. Exponent form
    // starts at 1e16 upwards and is already used at 0.000001.
    const std::pair<const char*, const char*> cases[] = {
        {"1", "1"},
        {"1.0", "1.0"},
        {"1e0", "1.0"},
        {"10e-1", "1.0"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"0", "0"},
        {"-1", "-1"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"1E15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"1.50e300", "1.5e+300"},
        {"4.9406564584124654e-324", "5e-324"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(canonical(canonical_parsed(text)), expected) << "for " << text;
}

TEST(WriteCanonicalJson, TextsThatDifferInMemberOrderAndWhiteSpaceGiveTheSameBytes)
{
    const std::string one
        = R"({"name":"Launch","canvas":{"width":1920,"height":1080},"scenes":[{"id":"a","durationFrames":90}],"fps":30})";
    const std::string other
        = "{\n\t\"fps\" : 30 ,\r\n \"scenes\": [ { \"durationFrames\": 90, \"id\": \"a\" } ],\n"
          "  \"canvas\": {\"height\": 1080, \"width\": 1920}, \"name\": \"Launch\"\n}\n";
    EXPECT_EQ(canonical(canonical_parsed(one)), canonical(canonical_parsed(other)));
    EXPECT_EQ(canonical(canonical_parsed(one)),
        "{\n"
        "  \"canvas\": {\n"
        "    \"height\": 1080,\n"
        "    \"width\": 1920\n"
        "  },\n"
        "  \"fps\": 30,\n"
        "  \"name\": \"Launch\",\n"
        "  \"scenes\": [\n"
        "    {\n"
        "      \"durationFrames\": 90,\n"
        "      \"id\": \"a\"\n"
        "    }\n"
        "  ]\n"
        "}");
}

TEST(WriteCanonicalJson, FilesThatDifferOnlyInUpdatedAtHashTheSameAfterRemovingIt)
{
    const std::string saved_once
        = R"({"updatedAt":"2024-05-01T00:00:00Z","motionScene":{"layers":[{"updatedAt":"1","id":"l"}]}})";
    // The member comes last here but first in the other text, at both levels, so removal must not
    // depend on position.
    const std::string saved_again
        = R"({"motionScene":{"layers":[{"id":"l","updatedAt":"2"}]},"updatedAt":"2024-06-01T00:00:00Z"})";
    json::Value a = canonical_parsed(saved_once);
    json::Value b = canonical_parsed(saved_again);
    project_format::without_updated_at(a);
    project_format::without_updated_at(b);
    EXPECT_EQ(canonical(a), canonical(b));
    EXPECT_EQ(canonical(a),
        "{\n  \"motionScene\": {\n    \"layers\": [\n      {\n        \"id\": \"l\"\n      }\n    ]\n  }\n}");
}

TEST(WriteCanonicalJson, EscapedInputComesOutWithOnlyTheCanonicalEscapes)
{
    // \u00e9, \/ and \u007f lose their escapes; \u001F keeps its escape in lower case.
    EXPECT_EQ(canonical(canonical_parsed(R"(["caf\u00e9 \/ \u007f \u001F \ud83d\ude00 \t"])")),
        "[\n  \"caf\xc3\xa9 / \x7f \\u001f \xf0\x9f\x98\x80 \\t\"\n]");
}
