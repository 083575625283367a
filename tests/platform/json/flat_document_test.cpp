// A selective read keeps only the members it names, but judges the whole text as the strict
// reader does: what it skips must still be valid JSON, refused with the same texts.

#include "platform/json/flat_document.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

// Selections point to one another, so the innermost is declared first. At namespace scope they
// have static storage, which lets their addresses be used in constant expressions.
constexpr json::Selection::Member price_members[] = {{"prompt"}};
constexpr json::Selection price {price_members};
constexpr json::Selection::Member model_members[] = {{"id"}, {"pricing", &price}, {"tags"}};
constexpr json::Selection model {model_members};
constexpr json::Selection::Member reply_members[] = {{"data", &model}, {"error"}};
constexpr json::Selection reply {reply_members};

// Every member name of an object as read, in order.
std::vector<std::string> keys_of(json::FlatValue object)
{
    std::vector<std::string> keys;
    // to_value also gives the members that the selection skipped, so find decides which ones count
    // as kept. The value is held in a variable because the loop walks members inside it, which a
    // temporary would take away too early.
    const auto whole = object.to_value();
    for (const auto& member : whole.as_object())
        if (object.find(member.key)) keys.push_back(member.key);
    return keys;
}

TEST(FlatDocumentSelection, KeepsTheNamedMembersAtEveryLevelAndWholeValuesWithoutAnInnerSelection)
{
    // The selection under "data" applies to each element of the array. The first element has
    // members to skip at two levels, "description" and "created" outside and "completion" within
    // "pricing"; the others test values that are not the objects the selection expects.
    const std::string text = R"({"object":"list","data":[
        {"id":"a","description":"long \"text\" caf\u00e9","pricing":{"prompt":"1","completion":"2"},
         "tags":["x",{"deep":[1,2.5,null]}],"created":17},
        "not an object",
        {"pricing":"free","id":7}
    ],"error":{"message":"kept whole","code":3}})";
    json::FlatDocument document;
    const auto value = document.read(text, reply);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(keys_of(*value), (std::vector<std::string> {"data", "error"}));

    std::vector<json::FlatValue> elements;
    for (const auto element : value->find("data").elements())
        elements.push_back(element);
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(keys_of(elements[0]), (std::vector<std::string> {"id", "pricing", "tags"}));
    EXPECT_EQ(json::string_at(elements[0], "id"), "a");
    // A skipped member is valid in the text but find gives nothing for it, just as for a key that
    // never stood there.
    EXPECT_FALSE(elements[0].find("description"));
    EXPECT_EQ(keys_of(elements[0].find("pricing")), (std::vector<std::string> {"prompt"}));
    EXPECT_EQ(json::string_at(elements[0].find("pricing"), "prompt"), "1");
    // Kept whole: everything inside, as the strict reader reads it.
    EXPECT_EQ(elements[0].find("tags").to_value(), *json::parse(R"(["x",{"deep":[1,2.5,null]}])"));
    size_t tags = 0;
    for (const auto tag : elements[0].find("tags").elements()) {
        // The counter picks the second tag, the object; the first is the plain string "x". The
        // count is checked after the loop so that a loop that ran too few times cannot pass.
        if (tags++ == 1) {
            EXPECT_TRUE(tag.find("deep").is_array());
        }
    }
    EXPECT_EQ(tags, 2u);
    // A selection narrows objects only: a string where an object was expected is kept as it is,
    // both as an array element and as the value of "pricing".
    EXPECT_EQ(elements[1].as_string(), "not an object");
    EXPECT_EQ(elements[2].find("pricing").as_string(), "free");
    EXPECT_TRUE(elements[2].find("id").is_unsigned());
    EXPECT_EQ(value->find("error").to_value(), *json::parse(R"({"message":"kept whole","code":3})"));
    EXPECT_EQ(json::string_at(value->find("error"), "message"), "kept whole");
    EXPECT_EQ(value->find("error").find("code").as_unsigned(), 3u);
}

TEST(FlatDocumentSelection, ARepeatedKeyCountsWithItsLastValueAsTheStrictReaderHasIt)
{
    json::FlatDocument document;
    // "id" is kept and "skip" is not, and both are repeated, so a skipped repeat must not disturb
    // the kept one.
    const auto value
        = document.read(R"({"data":[{"id":"first","skip":1,"id":"last","skip":[2]}],"data2":0})", reply);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(json::string_at(value->find("data").elements().begin().operator*(), "id"), "last");
    // The later value is of another kind: the string must replace the array read for the first
    // "data", along with the elements found in it.
    const auto twice = document.read(R"({"data":[{"id":"old"}],"data":"replaced"})", reply);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->find("data").as_string(), "replaced");
}

TEST(FlatDocumentSelection, RefusesWhatTheStrictReaderRefusesInsideSkippedMembersWithItsText)
{
    // Within the object, the array and the inner object, these 128 arrays make 131 levels. The
    // valid counterpart further down has 126 arrays in one object, 127 levels in all.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    const std::vector<std::string> texts = {
        R"({"data":[{"skipped":"bad \x escape"}]})",
        R"({"data":[{"skipped":"\ud83d alone"}]})",
        "{\"data\":[{\"skipped\":\"tab\there\"}]}",
        "{\"data\":[{\"skipped\":\"\xC3\"}]}",
        R"({"data":[{"skipped":[1,]}]})",
        R"({"data":[{"skipped":{"a" 1}}]})",
        R"({"data":[{"skipped":01}]})",
        R"({"data":[{"skipped":1e400}]})",
        R"({"data":[{"skipped":tru}]})",
        R"({"data":[{"skipped":{1:2}}]})",
        R"({"skipped":"unterminated)",
        R"({"data":[{"id":"a"}]} trailing)",
        R"({"data":[{"id":"a"},]})",
        "{\"data\":[{\"skipped\":" + deep + "}]}",
        // Valid after all: the same texts with what is wrong taken out, and the deepest nesting allowed.
        R"({"data":[{"skipped":"good \n escape \u00e9 \ud83d\ude00"}]})",
        "{\"data\":[{\"skipped\":\"caf\xC3\xA9\"}]}",
        R"({"data":[{"skipped":[1,{"a":1e300,"b":-0,"c":true}]}]})",
        "{\"skipped\":" + std::string(126, '[') + std::string(126, ']') + "}",
        " \t\r\n{ \"data\" : [ { \"id\" : \"spaced\" } ] } \n",
    };
    json::FlatDocument document;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto expected = json::parse(text);
        const auto actual = document.read(text, reply);
        // The strict reader decides what is valid; the test only demands agreement. When the two
        // differ, the message comes from the side that refused, as only that one has an error.
        ASSERT_EQ(actual.has_value(), expected.has_value()) << (expected ? actual.error() : expected.error());
        // For a valid text the whole value is compared, skipped members included, so to_value must
        // give back what find does not reach.
        if (!expected)
            EXPECT_EQ(actual.error(), expected.error());
        else
            EXPECT_EQ(actual->to_value(), *expected);
    }
}

TEST(FlatDocumentSelection, AnEmptySelectionKeepsNoMemberButStillReadsArraysAndScalars)
{
    // With no names to match, each object comes out without findable members, yet it still counts
    // as an object, also inside an array.
    constexpr json::Selection nothing {};
    json::FlatDocument document;
    const auto object = document.read(R"({"a":1,"b":[2]})", nothing);
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->is_object());
    EXPECT_FALSE(object->find("a"));
    EXPECT_FALSE(object->find("b"));
    const auto array = document.read(R"([{"a":1},"s",3])", nothing);
    ASSERT_TRUE(array);
    std::vector<std::string> kinds;
    for (const auto element : array->elements())
        kinds.push_back(element.is_object() ? "object" : element.is_string() ? "string" : "other");
    EXPECT_EQ(kinds, (std::vector<std::string> {"object", "string", "other"}));
}

} // namespace

// A value's own text stands for its compact text only where no white space stood between tokens:
// white space inside strings does not count, white space anywhere else in the document does, and
// a document read after a spaced one starts afresh.
TEST(FlatDocumentRawText, IsCompactOnlyWithoutWhiteSpaceBetweenTokensAnywhereInTheDocument)
{
    struct Case {
        std::string_view text;
        bool compact;
    };
    // Only "a" is read back, but white space after it, before the document or behind it still
    // makes the answer false. The last case is compact again after several spaced ones, which
    // fails if the document carries the earlier finding over.
    const Case cases[] = {
        {R"({"a":{"b":[1,"x y\n"]},"c":null})", true},
        {R"({"a":{"b":[1, "x y"]},"c":null})", false},
        {R"({"a":{"b":[1,"x y"]},"c" :null})", false}, // outside the member read below
        {"{\"a\":{\"b\":[1,\"x y\"]},\n\"c\":null}", false},
        {R"( {"a":{"b":[1]}})", false},
        {"{\"a\":{\"b\":[1]}}\r", false},
        {R"({"a":{}})", true},
    };
    json::FlatDocument document;
    for (const auto& [text, compact] : cases) {
        SCOPED_TRACE(text);
        const auto read = document.read(text);
        ASSERT_TRUE(read) << read.error();
        const auto member = read->find("a");
        ASSERT_TRUE(member.is_object());
        EXPECT_EQ(member.raw_is_compact(), compact);
        // The raw text is compared only where it is compact; otherwise its spaces would make it
        // differ from the writer's text.
        if (compact) {
            EXPECT_EQ(member.raw(), json::to_compact(member.to_value()));
        }
    }
    // A value that belongs to no document must answer false too.
    EXPECT_FALSE(json::FlatValue().raw_is_compact());
}
