/*
 * Checks that text emitted piece by piece equals what the writer makes of the whole tree, in both
 * layouts. A tree is emitted as single tokens or as one value, and a record through its field
 * description; to_compact and to_pretty give the expected text. The emitter appends to a string
 * that the caller owns, and each one lives in a block of its own that ends before the string is
 * compared.
 */
#include "platform/json/emitter.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// A tree with every kind of value, empties and nesting.
const char* const sample_document
    = R"({"a":[],"b":{},"c":[1,[2,{"d":null}],-3,2.5,"x\ny"],"e":{"f":true,"g":{"h":[]}}})";

// Emits `value` token by token, the way a record writes itself.
void emit_by_tokens(json::Emitter& out, const json::Value& value)
{
    // Only containers are taken apart; scalars go to the emitter as whole values. Each key is
    // written right before its value, and the begin and end calls pair up through the recursion.
    // Commas and indentation are left to the emitter.
    if (value.is_object()) {
        out.begin_object();
        for (const json::Member& member : value.as_object()) {
            out.key(member.key);
            emit_by_tokens(out, member.value);
        }
        out.end_object();
    } else if (value.is_array()) {
        out.begin_array();
        for (const json::Value& element : value.as_array())
            emit_by_tokens(out, element);
        out.end_array();
    } else {
        out.value(value);
    }
}

TEST(JsonEmitter, TokensWrittenOneByOneGiveTheWritersTextInBothLayouts)
{
    const auto tree = json::parse(sample_document);
    ASSERT_TRUE(tree);
    std::string compact;
    std::string pretty;
    {
        json::Emitter out(compact, json::TextLayout::Compact);
        emit_by_tokens(out, *tree);
    }
    {
        json::Emitter out(pretty, json::TextLayout::Pretty);
        emit_by_tokens(out, *tree);
    }
    EXPECT_EQ(compact, json::to_compact(*tree));
    EXPECT_EQ(pretty, json::to_pretty(*tree));
}

TEST(JsonEmitter, APrettyValueAtADepthIsIndentedToSitInsideALargerDocument)
{
    const auto tree = json::parse(R"({"k":[1,{}]})");
    ASSERT_TRUE(tree);
    // The string already holds the opening bracket and the indentation of the first line. Depth 1
    // therefore affects only the lines that the emitter starts itself, and the closing bracket is
    // added by hand.
    std::string text = "[\n  ";
    {
        json::Emitter out(text, json::TextLayout::Pretty, 1);
        out.value(*tree);
    }
    text += "\n]";
    EXPECT_EQ(text, json::to_pretty(json::Value(json::Array {*tree})));

    std::string by_tokens = "[\n  ";
    {
        json::Emitter out(by_tokens, json::TextLayout::Pretty, 1);
        emit_by_tokens(out, *tree);
    }
    by_tokens += "\n]";
    EXPECT_EQ(by_tokens, text);
}

struct Sample {
    std::string name;
    std::optional<uint32_t> size;
    std::optional<std::string> note;
    std::vector<double> weights;
    bool hidden = false;
    json::Extra extra;
};

// The fields differ in what happens when they are absent, empty or at their default, so one record
// covers these rules together. Keys without a field, such as "z" and "b" below, go to extra.
const auto sample_fields = json::record<Sample>("Sample", json::required("name", &Sample::name),
    json::optional("size", &Sample::size).null_when_absent(), json::optional("note", &Sample::note),
    json::defaulted("weights", &Sample::weights).omit_empty(),
    json::defaulted("hidden", &Sample::hidden).omit_default())
                               .keep_others(&Sample::extra);

TEST(JsonEmitter, ARecordWritesTheSameKeysAsItsValueWriterUnderEveryRule)
{
    // The first input has only the required key, the second sets every field and adds two unknown
    // keys, and the third spells out values that equal the defaults, which the omit rules must
    // treat alike on both paths.
    const std::vector<const char*> inputs = {
        R"({"name":"a"})",
        R"({"name":"a","size":3,"note":"n","weights":[1,0.5],"hidden":true,"z":{"q":[]},"b":1})",
        R"({"name":"a","hidden":false,"weights":[]})",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        const auto sample = json::from_text(input, sample_fields);
        ASSERT_TRUE(sample) << sample.error();
        const json::Value tree = json::write(*sample, sample_fields);
        for (const auto layout : {json::TextLayout::Compact, json::TextLayout::Pretty}) {
            std::string text;
            {
                json::Emitter out(text, layout);
                json::emit_record(out, *sample, sample_fields);
            }
            EXPECT_EQ(
                text, layout == json::TextLayout::Compact ? json::to_compact(tree) : json::to_pretty(tree));
        }
    }
}

} // namespace
