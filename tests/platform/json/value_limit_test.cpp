// A text read with a limit on its values stops at the first value past it, before building it or
// anything after it, with a text that names the limit and where it was passed; within the limit
// it reads as without one. The flat reader counts what it keeps (values and keys), not what a
// selective read skips, and never reads a text past its limit again as a whole tree.

#include "platform/json/flat_document.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "support/json_texts.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonValueLimit, TheValuePastTheLimitEndsTheReadingAtItsPosition)
{
    // The array itself and 999 zeros are 1000 values.
    const auto within
        = json::parse(test_support::json_array_of_zeros(999), json::Duplicates::Collapse, {1000});
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->as_array().size(), 999u);

    // The 1000th zero starts after "[" and 999 times "0,": it is the byte at column 2000. A text of
    // millions is refused there, without reading on.
    const std::string text = test_support::json_array_of_zeros(5'000'000);
    const auto past = json::parse(text, json::Duplicates::Collapse, {1000});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "more values than the limit of 1000 at line 1 column 2000");
    EXPECT_TRUE(json::is_too_many_values(past.error()));
}

TEST(JsonValueLimit, EveryValueCountsMembersAndNestedOnesIncludedAndOtherErrorsKeepTheirTexts)
{
    struct Case {
        std::string text;
        size_t limit;
        std::string error; // empty: read
    };
    const std::vector<Case> cases = {
        {R"({"a":{"b":[1,2]}})", 5, ""},
        {R"({"a":{"b":[1,2]}})", 4, "more values than the limit of 4 at line 1 column 14"},
        {"\"text\"", 1, ""},
        {"\n[\"x\",\n true]", 2, "more values than the limit of 2 at line 3 column 2"},
        {"[1,]", 100, "trailing comma at line 1 column 4"},
        {"[1,2] x", 100, "trailing characters at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const auto duplicates : {json::Duplicates::Collapse, json::Duplicates::Keep}) {
            const auto value = json::parse(c.text, duplicates, {c.limit});
            if (c.error.empty()) {
                ASSERT_TRUE(value) << value.error();
                EXPECT_EQ(*value, *json::parse(c.text));
                continue;
            }
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), c.error);
            EXPECT_EQ(json::is_too_many_values(value.error()), c.error.starts_with("more values"));
        }
    }
}

TEST(JsonValueLimit, ARecordReadFromTextWithALimitFailsWithTheLimitsText)
{
    const auto read = json::from_text<json::Value>(test_support::json_array_of_zeros(100), json::Limits {10});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "more values than the limit of 10 at line 1 column 20");
    const auto within = json::from_text<json::Value>(test_support::json_array_of_zeros(9), json::Limits {10});
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->as_array().size(), 9u);
}

constexpr json::Selection::Member json_limit_kept_members[] = {{"id"}};
constexpr json::Selection json_limit_kept {json_limit_kept_members};

TEST(JsonValueLimit, AFlatDocumentCountsWhatItKeepsAndRefusesThePastWithoutAWholeReading)
{
    json::FlatDocument document(json::Limits {7});
    // The object, three keys and three values.
    const auto within = document.read(R"({"id":"a","n":1,"t":true})");
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(json::string_at(*within, "id"), "a");

    const auto past = document.read(R"({"id":"a","n":1,"t":true,"x":null})");
    ASSERT_FALSE(past);
    EXPECT_TRUE(json::is_too_many_values(past.error())) << past.error();
    EXPECT_TRUE(past.error().starts_with("more values than the limit of 7 at line 1 column "))
        << past.error();

    // Millions of zeros in a member a selective read leaves out cost nothing and count nothing.
    const std::string skipped = R"({"x":)" + test_support::json_array_of_zeros(2'000'000) + R"(,"id":"b"})";
    const auto selected = document.read(skipped, json_limit_kept);
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(json::string_at(*selected, "id"), "b");
    // Kept, they are refused at the limit.
    const auto whole = document.read(skipped);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "more values than the limit of 7 at line 1 column 15");

    // The same document reads the next text afresh.
    const auto again = document.read(R"({"id":"c"})");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(json::string_at(*again, "id"), "c");
}

TEST(JsonValueLimit, WithoutALimitNothingChanges)
{
    const std::string text = test_support::json_array_of_zeros(300'000);
    const auto value = json::parse(text);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->as_array().size(), 300'000u);
    json::FlatDocument document;
    const auto flat = document.read(text);
    ASSERT_TRUE(flat) << flat.error();
    EXPECT_EQ(flat->to_value(), *value);
}

} // namespace
