// The sixteen-byte value: every kind and span must survive copies, moves and assignments, also the
// spans too long to sit beside their start, and a read document must hold exactly what it read.

#include "platform/json/reader.h"
#include "platform/json/value.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

using json::Array;
using json::Object;
using json::Span;
using json::Value;

namespace {

// A pair lets EXPECT_EQ compare both ends at once and print them when they differ.
std::pair<uint32_t, uint32_t> ends(Span span)
{
    return {span.begin, span.end};
}

std::string describe(Span span)
{
    return "span " + std::to_string(span.begin) + ".." + std::to_string(span.end);
}

// Numbers sit at the edges of their kinds: the largest unsigned, the smallest signed and a
// negative zero. The smallest signed is written as a subtraction because 9223372036854775808 does
// not fit a signed literal. Strings and containers come both empty and filled.
std::vector<Value> one_of_every_kind()
{
    return {
        Value(),
        Value(true),
        Value(uint64_t(18446744073709551615ull)),
        Value(int64_t(-9223372036854775807ll - 1)),
        Value(-0.0),
        Value(""),
        Value(std::string(100, 'x')),
        Value(Array {}),
        Value(Array {1, "two", Array {3.5}}),
        Value(Object {}),
        Value(Object {{"a", 1}, {"b", Object {{"c", nullptr}}}}),
    };
}

// Spans that fit beside their start and spans that do not: longer than 256 MiB, or backwards.
const Span spans[] = {
    {0, 0},
    {7, 19},
    {0, (1u << 28) - 1},
    {0, 1u << 28},
    {4000000000u, 4294967295u},
    {10, 3},
};

// Every value in a read document, with where it must have come from.
void expect_faithful(const Value& value, std::string_view text)
{
    // The two bounds are asserted before the cut, since substr throws when its start lies past the
    // end. The cut text is then parsed alone and must give the same value, so a span that is a
    // token too long or too short shows up. The recursion repeats this for each element and
    // member.
    const Span span = value.span();
    ASSERT_LE(span.begin, span.end);
    ASSERT_LE(span.end, text.size());
    const std::string_view own_text = text.substr(span.begin, span.end - span.begin);
    const auto reread = json::parse(own_text);
    ASSERT_TRUE(reread) << own_text;
    EXPECT_EQ(*reread, value) << own_text;
    if (value.is_array()) {
        const Array& array = value.as_array();
        // Equal capacity and size mean that the reader left no spare room in the array; the
        // members of an object are held to the same below.
        EXPECT_EQ(array.capacity(), array.size()) << own_text;
        for (const Value& element : array)
            expect_faithful(element, text);
    }
    if (value.is_object()) {
        const auto& members = value.as_object().members();
        EXPECT_EQ(members.capacity(), members.size()) << own_text;
        for (const json::Member& member : members) {
            // key_end is one past the closing quote of the key. In {"a":1} it is 4: the quote is
            // at 3, the colon at 4 and the value starts at 5, so key_end must stay strictly below
            // the value's start. The assertion also keeps key_end - 1 from wrapping below zero.
            ASSERT_GT(member.key_end, span.begin);
            EXPECT_EQ(text[member.key_end - 1], '"');
            EXPECT_LT(member.key_end, member.value.span().begin);
            expect_faithful(member.value, text);
        }
    }
}

} // namespace

TEST(JsonCompactValue, CopiesMovesAndAssignmentsKeepTheKindValueAndSpanOfEveryKind)
{
    EXPECT_EQ(sizeof(Value), 16u);
    for (const Value& original : one_of_every_kind()) {
        for (const Span span : spans) {
            SCOPED_TRACE(describe(span));
            // Only the copy gets the span, and the comparisons with the original must still hold,
            // so equality has to ignore spans. That is why the ends are compared separately each
            // time.
            Value value = original;
            value.set_span(span);
            EXPECT_EQ(ends(value.span()), ends(span));

            Value copy(value);
            EXPECT_EQ(copy, original);
            EXPECT_EQ(ends(copy.span()), ends(span));
            Value moved(std::move(copy));
            EXPECT_EQ(moved, original);
            EXPECT_EQ(ends(moved.span()), ends(span));

            // The targets of both assignments already hold a string or an array, so the old
            // content and kind must give way to the new one, whatever kind that is.
            Value assigned = Value("replaced");
            assigned = value;
            EXPECT_EQ(assigned, original);
            EXPECT_EQ(ends(assigned.span()), ends(span));
            Value move_assigned = Value(Array {1, 2});
            move_assigned = std::move(assigned);
            EXPECT_EQ(move_assigned, original);
            EXPECT_EQ(ends(move_assigned.span()), ends(span));

            // A span set again, to one that fits or not, replaces the old one whatever it was.
            for (const Span next : {Span {1, 2}, Span {0, 1u << 30}}) {
                move_assigned.set_span(next);
                EXPECT_EQ(ends(move_assigned.span()), ends(next));
                EXPECT_EQ(move_assigned, original);
            }
        }
    }
}

TEST(JsonCompactValue, AValueMovedFromKeepsItsKindAndReadsAsEmpty)
{
    // One span short enough to sit beside its start and one longer than 256 MiB, since a move has
    // to deal with both ways of keeping it.
    for (const Span span : {Span {3, 9}, Span {0, 1u << 30}}) {
        SCOPED_TRACE(describe(span));
        Value string("some text that is longer than a short string");
        Value array(Array {1, 2, 3});
        Value object(Object {{"a", 1}});
        for (Value* value : {&string, &array, &object})
            value->set_span(span);
        const Value taken_string = std::move(string);
        const Value taken_array = std::move(array);
        const Value taken_object = std::move(object);

        ASSERT_TRUE(string.is_string());
        ASSERT_TRUE(array.is_array());
        ASSERT_TRUE(object.is_object());
        // The const accessors are read first, before the non-const ones below give the values new
        // content. Of the span only the start is checked on a moved-from value; the full span is
        // expected on the value that took the content.
        EXPECT_EQ(std::as_const(string).as_string(), "");
        EXPECT_TRUE(std::as_const(array).as_array().empty());
        EXPECT_TRUE(std::as_const(object).as_object().empty());
        EXPECT_EQ(string.span().begin, span.begin);

        // Still usable through the non-const accessors, like a moved-from standard container.
        string.as_string() = "again";
        array.as_array().push_back(4);
        object.as_object().set("b", 2);
        EXPECT_EQ(string, Value("again"));
        EXPECT_EQ(array, Value(Array {4}));
        EXPECT_EQ(object, Value(Object {{"b", 2}}));
        // Refilling the moved-from values must not reach the ones that took their content: the
        // taken array still has three elements after 4 was pushed to the old one.
        EXPECT_EQ(taken_array, Value(Array {1, 2, 3}));
        EXPECT_EQ(ends(taken_object.span()), ends(span));
    }
}

TEST(JsonCompactValue, AssigningAPartOfAValueToTheValueItselfKeepsThePart)
{
    Value value(Array {Array {"inner", 1}, 2});
    // The right side lives inside the array that the left side is about to drop, so the part must
    // be secured before the old content is freed. The value goes from [["inner",1],2] to
    // ["inner",1], and the move below takes it on to "inner".
    value = value.as_array()[0];
    EXPECT_EQ(value, Value(Array {"inner", 1}));
    value = std::move(value.as_array()[0]);
    EXPECT_EQ(value, Value("inner"));

    Value object(Object {{"keep", Object {{"deep", Array {true}}}}});
    // The inner object gets a span too long to sit beside its start, so moving it over its own
    // parent must carry that span along as well.
    object.as_object()[0].value.set_span({0, 1u << 30});
    object = std::move(object.as_object()[0].value);
    EXPECT_EQ(object, Value(Object {{"deep", Array {true}}}));
    EXPECT_EQ(ends(object.span()), ends((Span {0, 1u << 30})));
    object = object;
    EXPECT_EQ(object, Value(Object {{"deep", Array {true}}}));
}

TEST(JsonCompactValue, AccessorsOfAnotherKindThrowRatherThanReadOtherBits)
{
    // A plain int is kept by its sign: 5 reads only as unsigned and -5 only as signed, so the
    // other integer accessor throws even where the number would fit. to_double is the one that
    // converts.
    const Value number(5);
    const Value negative(-5);
    const Value text("5");
    EXPECT_THROW((void)number.as_string(), std::bad_variant_access);
    EXPECT_THROW((void)number.as_signed(), std::bad_variant_access);
    EXPECT_THROW((void)negative.as_unsigned(), std::bad_variant_access);
    EXPECT_THROW((void)text.as_array(), std::bad_variant_access);
    EXPECT_THROW((void)Value().as_bool(), std::bad_variant_access);
    EXPECT_EQ(negative.to_double(), -5.0);
}

TEST(JsonCompactValue, EqualityComparesNumbersByKindAndValueAndTheRestByContent)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Value a;
        Value b;
        bool equal;
    };
    // An integer never equals a double, so 1 differs from 1.0 and 0 from -0.0, while two doubles
    // compare as C++ does: 0.0 equals -0.0 and NaN differs from itself. The C++ integer type does
    // not matter, and the order of object members does.
    const Case cases[] = {
        {Value(1), Value(1.0), false},
        {Value(0), Value(-0.0), false},
        {Value(0.0), Value(-0.0), true},
        {Value(nan), Value(nan), false},
        {Value(-1), Value(-1L), true},
        {Value(false), Value(0), false},
        {Value(), Value(nullptr), true},
        {Value(""), Value(std::string()), true},
        {Value("a"), Value("b"), false},
        {Value(Array {}), Value(Object {}), false},
        {Value(Array {1, 2}), Value(Array {1, 2}), true},
        {Value(Array {1, 2}), Value(Array {2, 1}), false},
        {Value(Object {{"a", 1}, {"b", 2}}), Value(Object {{"b", 2}, {"a", 1}}), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
}

TEST(JsonCompactValue, AReadDocumentHoldsEveryContainerAtItsExactSizeWithFaithfulSpans)
{
    // Nested containers of every size around the points where the reader's stacks grow, repeated
    // keys at several depths, and objects large enough for the reader's key index.
    std::string text = "{\"layers\": [";
    Array expected_layers;
    for (int i = 0; i < 300; ++i) {
        if (i) text += ", ";
        text += "[";
        Array layer;
        // Layer i gets i % 7 elements, from none to six. Layer 0 is empty, so the text never
        // contains "-0" where the expected tree would have an integer zero.
        for (int k = 0; k < i % 7; ++k) {
            if (k) text += ",";
            text += "[" + std::to_string(k) + ", -" + std::to_string(i)
                + ", {\"t\": 0.5, \"t\": [], \"e\": {}}]";
            // The text gives "t" twice, first 0.5 and then []. The expected object has it once,
            // with the last value and still ahead of "e", as member order counts in equality.
            layer.push_back(Array {k, -i, Object {{"t", Array {}}, {"e", Object {}}}});
        }
        text += "]";
        expected_layers.push_back(std::move(layer));
    }
    text += "],\n \"wide\": {";
    Object expected_wide;
    // The keys k0 to k39 are written twice, with "r0" and then "r1". The expected object is built
    // with set from the same pairs in the same order, so the reader must treat a repeated key as
    // set does. "last" closes the object after the trailing comma.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) {
            text += "\"k" + std::to_string(i) + "\": [\"r" + std::to_string(round)
                + "\", {\"n\": " + std::to_string(i) + "}],";
            expected_wide.set(
                "k" + std::to_string(i), Array {"r" + std::to_string(round), Object {{"n", i}}});
        }
    }
    text += "\"last\": \"\\u00e9\"}}";
    expected_wide.set("last", "\xc3\xa9");

    const auto value = json::parse(text);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(
        *value, Value(Object {{"layers", std::move(expected_layers)}, {"wide", std::move(expected_wide)}}));
    expect_faithful(*value, text);
}
