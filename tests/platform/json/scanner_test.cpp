// The forward-only scanner skips a value only where it is valid JSON that the strict reader takes,
// and reads a run of objects written alike with the keys of the previous one as it would read
// each object on its own.

#include "platform/json/reader.h"
#include "platform/json/scanner.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Takes the text as one whole value: finish is asked only after skip has succeeded, and both must
// agree.
bool skips(std::string_view text)
{
    std::string scratch;
    json::Scanner scanner(text, scratch);
    return scanner.skip() && scanner.finish();
}

std::string nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonScanner, SkipsValidValuesAndRefusesWhatItIsNotSureOf)
{
    struct Case {
        std::string text;
        bool skipped;
    };
    // False covers two outcomes, a fault and a valid text handed over to the strict reader. The
    // same UTF-8 bytes show the line between them: "caf\xc3\xa9" is skipped as a value but left as
    // a key. Arrays nested 32 deep are skipped, 33 deep are left.
    const Case cases[] = {
        {R"("plain")", true},
        {R"("esc\"aped \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00")", true},
        {"\"caf\xc3\xa9\"", true},
        {R"({"a":[1,-2,3.5,0,true,false,null,{"b":{}},[]],"c":"d"})", true},
        {" { \"a\" : [ 1 , { } ] , \"b\" : \"x\" } ", true},
        {"[]", true},
        {"{}", true},
        {nested(32), true},
        // Faults.
        {R"({"a":1,})", false},
        {R"([1,])", false},
        {R"([1 2])", false},
        {R"({"a" 1})", false},
        {R"({"a":1])", false},
        {R"([1})", false},
        {R"({1:2})", false},
        {R"("open)", false},
        {"\"a\x01\"", false},
        {"\"\xc3\"", false},
        {R"("\x")", false},
        {R"("\ude00")", false},
        {"[01]", false},
        {"[1.]", false},
        {"[-]", false},
        {"[tru]", false},
        {"[nul]", false},
        {"{", false},
        {"[", false},
        {"", false},
        // Valid, but left to the strict reader.
        {"[1e5]", false},
        {R"({"k\u0065y":1})", false},
        {"{\"caf\xc3\xa9\":1}", false},
        {nested(33), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(skips(c.text), c.skipped) << c.text;
        // Never more than the strict reader takes.
        if (c.skipped) {
            // The check runs one way only, since a refusal says nothing about validity: [1e5] is
            // refused here and is still valid JSON.
            EXPECT_TRUE(json::parse(c.text)) << c.text;
        }
    }
}

TEST(JsonScanner, SkippingLeavesTheCursorAfterTheValueAndKeepsNoDecodedText)
{
    const std::string text = R"({"skipped":{"a":["x\ny",2]},"kept":"v\tw","after":3})";
    std::string scratch;
    json::Scanner scanner(text, scratch);
    std::string kept;
    uint64_t after = 0;
    // The callback has to consume the value of each key it is given, by reading or skipping it;
    // returning false ends the reading of the object.
    ASSERT_TRUE(scanner.object([&](std::string_view key) {
        if (json::Scanner::is(key, "kept")) {
            std::string_view value;
            if (!scanner.string(value)) return false;
            // Copied at once, because the view of a string with escapes points at decoded text in
            // scratch, not at the source.
            kept = value;
            return true;
        }
        if (json::Scanner::is(key, "after")) return scanner.unsigned_integer(after);
        return scanner.skip();
    }));
    EXPECT_TRUE(scanner.finish());
    EXPECT_EQ(kept, "v\tw");
    EXPECT_EQ(after, 3u);
    // Only the string that was read is left here. The skipped "x\ny" also has an escape, yet adds
    // nothing to scratch.
    EXPECT_EQ(scratch, "v\tw");
}

TEST(JsonScanner, TakesAStringMemberOrSkipsAnyOtherValue)
{
    struct Case {
        std::string_view text;
        bool read;
        std::optional<std::string> string;
    };
    const Case cases[] = {
        {R"("plain")", true, "plain"},
        {R"( "tab\tbed")", true, "tab\tbed"},
        {"12", true, std::nullopt},
        {R"({"a":["b"]})", true, std::nullopt},
        {"null", true, std::nullopt},
        {R"("open)", false, std::nullopt},
        {"[1,]", false, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string scratch;
        json::Scanner scanner(c.text, scratch);
        // Starts with a value so that the cases without a string show it being cleared: after
        // skipping 12 it must be empty, not "stale".
        std::optional<std::string_view> out = "stale";
        const bool read = scanner.string_or_skip(out) && scanner.finish();
        EXPECT_EQ(read, c.read) << c.text;
        // What a refused text leaves in out is not part of what is checked.
        if (!c.read) continue;
        EXPECT_EQ(out ? std::optional<std::string>(*out) : std::nullopt, c.string) << c.text;
    }
}

TEST(JsonScanner, HandsOnTheStringsOfAnArrayAndSkipsItsOtherElements)
{
    struct Case {
        std::string_view text;
        bool read;
        std::vector<std::string> strings;
    };
    // Only direct elements are handed on: the "y" inside the object and the "z" inside the inner
    // array are skipped with their containers. A top-level object is refused even though it is
    // valid JSON.
    const Case cases[] = {
        {R"(["a",1,{"x":"y"},["z"],null,"b\u0021"])", true, {"a", "b!"}},
        {"[]", true, {}},
        {R"(["a",])", false, {}},
        {R"(["a" "b"])", false, {}},
        {R"({"a":"b"})", false, {}},
    };
    for (const Case& c : cases) {
        std::string scratch;
        json::Scanner scanner(c.text, scratch);
        std::vector<std::string> strings;
        const bool read
            = scanner.strings([&](std::string_view text) { strings.emplace_back(text); }) && scanner.finish();
        EXPECT_EQ(read, c.read) << c.text;
        // Elements may already have been handed on before a fault is met, so the list counts only
        // when the whole text was read.
        if (c.read) {
            EXPECT_EQ(strings, c.strings) << c.text;
        }
    }
}

// Each object of the list read with known keys, as key to string value, and the keys looked up.
struct ListReading {
    std::vector<std::map<std::string, std::string>> objects;
    std::vector<std::string> looked_up;
    bool read = false;
};

ListReading read_with_known_keys(std::string_view text)
{
    ListReading reading;
    std::string scratch;
    json::Scanner scanner(text, scratch);
    // Declared outside the array callback so that it lasts from one object to the next; made anew
    // for each object, it would have no previous keys to offer.
    json::KnownKeys<std::string> known;
    // Runs when a key cannot be taken from the previous object, and its result is what the member
    // callback receives as key. Recording the calls makes the reuse visible, which the objects
    // alone would not show.
    const auto lookup = [&](std::string_view key) {
        reading.looked_up.emplace_back(key);
        return std::string(key);
    };
    reading.read = scanner.array([&] {
        auto& object = reading.objects.emplace_back();
        return scanner.object(known, lookup, [&](const std::string& key) {
            std::string_view value;
            // A value that is not a string fails the whole list, so texts for this helper need
            // string values throughout.
            if (!scanner.string(value)) return false;
            object[key] = value;
            return true;
        });
    }) && scanner.finish();
    return reading;
}

TEST(JsonScanner, ReadsObjectsWrittenAlikeWithThePreviousKeys)
{
    const ListReading reading = read_with_known_keys(
        R"([{"a":"1","b":"2"},{"a":"3","b":"4"},{"b":"5","a":"6"},{"a":"7"},{},{"a" :"8","c":"9"}])");
    ASSERT_TRUE(reading.read);
    const std::vector<std::map<std::string, std::string>> expected = {
        {{"a", "1"}, {"b", "2"}},
        {{"a", "3"}, {"b", "4"}},
        {{"b", "5"}, {"a", "6"}},
        {{"a", "7"}},
        {},
        {{"a", "8"}, {"c", "9"}},
    };
    EXPECT_EQ(reading.objects, expected);
    // Only a key at a place where the previous object had another is looked up.
    const std::vector<std::string> looked_up = {"a", "b", "b", "a", "a", "a", "c"};
    // By object: "a" and "b" for the first, none for the second, "b" and "a" for the swapped
    // third, "a" for the fourth where "b" stood before, none for the empty one, then "a" and "c"
    // for the last.
    EXPECT_EQ(reading.looked_up, looked_up);
}

TEST(JsonScanner, RefusesAnObjectWithKnownKeysWhereItRefusesOneWithout)
{
    const std::string_view faults[] = {
        R"([{"a":"1"},{"a":"2",}])",
        R"([{"a":"1"},{"a":"2"])",
        R"([{"a":"1"},{"a""2"}])",
        R"([{"a":"1"},{"a":2}])",
        R"([{"a":"1"},{"\u0061":"2"}])",
    };
    for (const std::string_view text : faults)
        EXPECT_FALSE(read_with_known_keys(text).read) << text;
}

} // namespace
