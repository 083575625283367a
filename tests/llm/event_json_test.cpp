// The event reader must agree with the strict JSON reader on every text: the same refusals with
// the same texts, and the same strings, numbers and members for what it accepts.

#include "llm/event_json.h"
#include "platform/json/reader.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Walks a value read by `json::parse` and the event reader's view of the same text side by side.
void expect_same(const json::Value& expected, llm::EventValue actual, const std::string& path)
{
    SCOPED_TRACE(path);
    // A member the event reader failed to find arrives here as an empty value. The assertion
    // leaves only this level of the walk, so its siblings are still compared.
    ASSERT_TRUE(actual);
    EXPECT_EQ(actual.is_null(), expected.is_null());
    EXPECT_EQ(actual.is_bool(), expected.is_bool());
    EXPECT_EQ(actual.is_string(), expected.is_string());
    EXPECT_EQ(actual.is_object(), expected.is_object());
    EXPECT_EQ(actual.is_array(), expected.is_array());
    EXPECT_EQ(actual.is_unsigned(), expected.is_unsigned());
    EXPECT_EQ(actual.is_double(), expected.is_double());
    // Compares the whole subtree at once; the checks after it go through the accessors, which
    // could be wrong even where the conversion is right.
    EXPECT_EQ(actual.to_value(), expected);
    if (expected.is_bool()) {
        EXPECT_EQ(actual.as_bool(), expected.as_bool());
    }
    if (expected.is_string()) {
        EXPECT_EQ(actual.as_string(), expected.as_string());
    }
    if (expected.is_unsigned()) {
        EXPECT_EQ(actual.as_unsigned(), expected.as_unsigned());
    }
    if (expected.is_double()) {
        EXPECT_EQ(actual.as_double(), expected.as_double());
        // -0.0 and 0.0 compare equal, so a lost sign would pass the line above.
        EXPECT_EQ(std::signbit(actual.as_double()), std::signbit(expected.as_double()));
    }
    if (expected.is_array()) {
        size_t index = 0;
        for (const auto element : actual.elements()) {
            // Guards the index below when the event reader yields too many elements; the count
            // after the loop catches too few.
            ASSERT_LT(index, expected.as_array().size());
            expect_same(expected.as_array()[index], element, path + "[" + std::to_string(index) + "]");
            ++index;
        }
        EXPECT_EQ(index, expected.as_array().size());
    } else {
        // Looping over the elements of a scalar or an object must be harmless: the range is empty.
        EXPECT_TRUE(actual.elements().empty());
    }
    // Looks up only the keys the JSON reader found. A member that the event reader alone sees
    // shows up in the `to_value` comparison instead.
    if (expected.is_object())
        for (const auto& member : expected.as_object())
            expect_same(member.value, actual.find(member.key), path + "." + member.key);
}

void expect_read_as_the_json_reader_reads(std::string_view text)
{
    SCOPED_TRACE(testing::Message() << "text: " << text);
    llm::EventDocument document;
    const auto expected = json::parse(text);
    const auto actual = document.read(text);
    // The message is built only when the two disagree, so exactly one side holds an error: the
    // event reader's if the JSON reader accepted the text, otherwise the JSON reader's.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << (expected ? actual.error() : expected.error());
    if (!expected) {
        EXPECT_EQ(actual.error(), expected.error());
        return;
    }
    expect_same(*expected, *actual, "$");
}

// Arrays inside one another with nothing in the innermost: a depth of 3 gives `[[[]]]`.
std::string nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(EventDocument, ReadsWhatTheJsonReaderReadsAndRefusesWhatItRefusesWithItsText)
{
    // No outcome is written beside a text, since `json::parse` decides what is right; a new case
    // needs only its text. Several sit on either side of an edge: 18446744073709551615 is the
    // largest unsigned 64-bit number and the next entry is one more, -9223372036854775808 is the
    // smallest signed one and the next is one less, and the nested arrays go 128 and 129 deep.
    const std::vector<std::string> texts = {
        // Delta events as vendors send them.
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi there"}})",
        R"({"id":"c1","choices":[{"index":0,"delta":{"content":"a \"quoted\"\nline\\ end\/"},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"a\":"}}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"x","thought":true}]}}],"usageMetadata":{"totalTokenCount":7}})",
        " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } \n",
        // Strings beyond plain ASCII: \u escapes, surrogate pairs, UTF-8, and the faults of each.
        R"({"t":"caf\u00e9 \ud83d\ude00 \u0000"})",
        "{\"t\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
        "{\"t\":\"\xC3\"}",
        "{\"t\":\"\xED\xA0\x80\"}",
        R"({"t":"\ud83d"})",
        R"({"t":"\ude00"})",
        R"({"t":"\u12"})",
        R"({"t":"\x"})",
        "{\"t\":\"tab\there\"}",
        R"({"t":"unterminated)",
        R"({"t":"ends in a backslash\)",
        // Numbers: every kind the reader tells apart, and the literals it refuses.
        R"([0, -0, 7, -7, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
        R"([1.5, -2.25, 1e3, 1E-3, 2.5e+2, 0.000001, 123456789012345678901234567890])",
        "[1e400]",
        "[-1e400]",
        "[1e-400]",
        "[01]",
        "[-]",
        "[1.]",
        "[.5]",
        "[1e]",
        "[+1]",
        "[1.5.2]",
        // Keys: a repeated key counts once, with its last value.
        R"({"a":1,"b":{"c":"first"},"a":2,"b":{"d":"second"}})",
        R"({"delta":{"text":"gone"},"delta":"kept"})",
        // Structure and literals.
        "[true, false, null]",
        "[tru]",
        "[nul]",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "[1,]",
        "[1 2]",
        "{1:2}",
        "{\"a\":1} x",
        "",
        "   ",
        "\"just a string\"",
        "42",
        nested(128),
        nested(129),
        "[" + nested(127) + "]",
    };
    // A failed assertion returns from the helper only, so the remaining texts still run, and the
    // trace names the text at fault.
    for (const auto& text : texts)
        expect_read_as_the_json_reader_reads(text);
}

TEST(EventDocument, AReusedDocumentForgetsTheEventBefore)
{
    // One document serves all the reads below, so anything kept from an earlier event could leak
    // into a later one.
    llm::EventDocument document;
    const std::string first = R"({"delta":{"text":"caf\u00e9 \"one\""}})";
    const std::string second = R"({"delta":{"other":"two\n"}})";
    ASSERT_TRUE(document.read(first));
    const auto value = document.read(second);
    ASSERT_TRUE(value);
    // Both events have a `delta`, but only the first has `text` in it; finding it here would mean
    // that old members survived.
    EXPECT_FALSE(value->find("delta").find("text"));
    EXPECT_EQ(llm::string_at(value->find("delta"), "other"), "two\n");
    EXPECT_FALSE(document.read("{\"broken\":"));
    const auto third = document.read(first);
    ASSERT_TRUE(third);
    EXPECT_EQ(llm::string_at(third->find("delta"), "text"), "caf\xC3\xA9 \"one\"");
}

TEST(EventDocument, MembersOfAnythingButAnObjectAndMissingMembersAreNothing)
{
    llm::EventDocument document;
    const auto value = document.read(R"({"n":5,"s":"x","d":2.5,"neg":-3,"list":[1]})");
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->find("missing"));
    // Looking inside a missing member gives another empty value, so a chain of lookups needs no
    // check at each step.
    EXPECT_FALSE(value->find("missing").find("deeper"));
    EXPECT_FALSE(value->find("s").find("x"));
    // Array elements are not reachable by index text; `elements` is the way to them.
    EXPECT_FALSE(value->find("list").find("0"));
    // The typed helpers fall back instead of failing: a number is no string, so it reads as empty.
    EXPECT_EQ(llm::string_at(*value, "n"), "");
    EXPECT_EQ(llm::unsigned_at(*value, "n"), 5u);
    // A fractional number is still taken, 2.5 as 2, while a negative one, a string and a missing
    // member all read as 0. A caller therefore cannot tell these from a real 0.
    EXPECT_EQ(llm::unsigned_at(*value, "d"), 2u);
    EXPECT_EQ(llm::unsigned_at(*value, "neg"), 0u);
    EXPECT_EQ(llm::unsigned_at(*value, "s"), 0u);
    EXPECT_EQ(llm::unsigned_at(*value, "missing"), 0u);
}

} // namespace
