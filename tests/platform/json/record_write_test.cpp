/*
 * Pins how a record table turns a struct into a json::Value and how that value reads back. The
 * structs and tables at namespace scope are shared fixtures, each table pairing a struct's members
 * with keys and rules for absent, empty or unlisted data. The tests pass a struct and its table to
 * json::write, compare the compact text, and in the round trips hand the value or its text back to
 * the reading functions with the same table. Output order comes from the table, so reordering its
 * entries changes the expected strings below.
 */
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace record_write_test {

using json::Value;

enum class WriteMode { Manual, Auto };
constexpr auto write_mode_names
    = json::variants<WriteMode>({{"auto", WriteMode::Auto}, {"manual", WriteMode::Manual}});

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Writing gives the object form in spite of array_form: Size {3, 4} comes out as
// {"width":3,"height":4}.
constexpr auto size_fields = json::record<Size>(
    "Size", json::required("width", &Size::width), json::required("height", &Size::height))
                                 .refuse_others()
                                 .array_form();

// Members declared in another order than the table's, so the table's order shows in the output.
struct Clip {
    std::optional<std::string> note {};
    std::vector<std::string> tags {};
    std::map<std::string, std::string, std::less<>> derived {};
    std::optional<int64_t> heartbeat {};
    int64_t offset = 0;
    uint64_t bytes = 0;
    double weight = 0;
    bool muted = false;
    WriteMode mode = WriteMode::Manual;
    std::optional<Size> size {};
    std::string id {};
    // Takes the members whose keys the table does not list; they are written after the listed
    // ones, in key order.
    json::Extra extra {};
};

// The entries differ in what they do with nothing to write: an absent note or size is left out,
// empty tags are written as [], an empty derived is left out by omit_empty, and an absent
// heartbeat becomes null.
const auto clip_fields = json::record<Clip>("Clip", json::required("id", &Clip::id),
    json::optional("note", &Clip::note), json::defaulted("tags", &Clip::tags),
    json::defaulted("derived", &Clip::derived).omit_empty(),
    json::optional("heartbeat", &Clip::heartbeat).null_when_absent(), json::required("offset", &Clip::offset),
    json::required("bytes", &Clip::bytes), json::required("weight", &Clip::weight),
    json::required("muted", &Clip::muted), json::required("mode", &Clip::mode, write_mode_names),
    json::optional("size", &Clip::size, size_fields))
                             .keep_others(&Clip::extra);

// A record that writes its embedded one's members first.
struct Entry {
    std::string id {};
    json::Extra extra {};

    JSON_RECORD_MEMBERS(Entry);
};

const auto entry_fields
    = json::record<Entry>("Entry", json::required("id", &Entry::id)).keep_others(&Entry::extra);

// Ties entry_fields to the type itself, since flatten_others in loaded_fields names only the
// member and passes no table for it.
JSON_DEFINE_RECORD(Entry, entry_fields)

struct Loaded {
    std::string code {};
    Entry entry {};
};

// The embedded entry is written into the same object, not under a key "entry", and its members
// come before "code".
const auto loaded_fields
    = json::record<Loaded>("Loaded", json::defaulted("code", &Loaded::code)).flatten_others(&Loaded::entry);

// Values held whole, read with repeated keys collapsed.
struct Document {
    std::optional<Value> body {};
    json::Extra metadata {};
    json::Extra extra {};
};

// Repeats are collapsed by three separate rules, one for body, one for metadata and one for the
// members kept aside; each covers only its own part of the text.
const auto collapsing_fields
    = json::record<Document>("Document", json::optional("body", &Document::body, json::collapsed()),
        json::defaulted("metadata", &Document::metadata, json::Extra {}, json::collapsed<json::Extra>()))
          .keep_others(&Document::extra, json::Repeats::Collapse);

// The same struct and keys without any collapse rule, as the counterpart to collapsing_fields.
const auto keeping_fields = json::record<Document>(
    "Document", json::optional("body", &Document::body), json::defaulted("metadata", &Document::metadata))
                                .keep_others(&Document::extra);

// A text that fails to parse is recorded as a test failure, and the caller goes on with a default
// Value instead of dereferencing an empty result.
Value parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : Value();
}

} // namespace record_write_test

using namespace record_write_test;

TEST(JsonRecordWriting, EachRuleOfTheTableDecidesWhatIsWrittenAndInWhichOrder)
{
    const struct {
        const char* name;
        Clip clip;
        const char* expected;
    } cases[] = {
        {"fresh record: absent optional left out, empty list written, empty map left out, null heartbeat", {},
            R"({"id":"","tags":[],"heartbeat":null,"offset":0,"bytes":0,"weight":0.0,"muted":false,"mode":"manual"})"},
        {"every field given, extras after the own keys in key order",
            {.note = "n",
                .tags = {"a", "b"},
                .derived = {{"poster", "h2"}, {"clip", "h1"}},
                .heartbeat = -5,
                .offset = -1,
                .bytes = 18446744073709551615u,
                .weight = 1.5,
                .muted = true,
                .mode = WriteMode::Auto,
                .size = Size {3, 4},
                .id = "c1",
                .extra = {{"z", 1}, {"a", Value(json::Object {{"k", true}})}}},
            R"({"id":"c1","note":"n","tags":["a","b"],"derived":{"clip":"h1","poster":"h2"},"heartbeat":-5,)"
            R"("offset":-1,"bytes":18446744073709551615,"weight":1.5,"muted":true,"mode":"auto",)"
            R"("size":{"width":3,"height":4},"a":{"k":true},"z":1})"},
        {"a non-negative signed integer keeps the unsigned kind, as json::Value does",
            {.heartbeat = 7, .offset = 7},
            R"({"id":"","tags":[],"heartbeat":7,"offset":7,"bytes":0,"weight":0.0,"muted":false,"mode":"manual"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value written = json::write(c.clip, clip_fields);
        // The text pins member order and number spelling. The comparison after it is with what the
        // reader makes of that text, so it can also tell apart number kinds that print alike, such
        // as a signed and an unsigned 7.
        EXPECT_EQ(json::to_compact(written), c.expected);
        EXPECT_EQ(written, parsed(c.expected));
    }
}

TEST(JsonRecordWriting, WhatIsWrittenReadsBackToTheSameRecord)
{
    // Heartbeat stays unset on purpose: it is written as null and has to read back as absent for
    // the second writing to match.
    const Clip clip {.note = "n",
        .tags = {"x"},
        .derived = {{"poster", "h"}},
        .offset = -3,
        .bytes = 9,
        .weight = 0.25,
        .mode = WriteMode::Auto,
        .size = Size {1, 2},
        .id = "c",
        .extra = {{"later", "kept"}}};
    const Value written = json::write(clip, clip_fields);

    auto back = json::from_value(written, clip_fields);
    ASSERT_TRUE(back) << back.error();
    // Clip declares no equality operator, so the record read back is compared through what it
    // writes.
    EXPECT_EQ(json::write(*back, clip_fields), written);
    auto from_text = json::from_text(json::to_pretty(written), clip_fields);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(json::write(*from_text, clip_fields), written);
}

TEST(JsonRecordWriting, TheWrittenKeysAreTheOnesTheTableVisits)
{
    // Another writer (text straight into a buffer) walks the table the same way.
    const Clip clip {.note = "n", .id = "c"};
    std::vector<std::string> visited;
    // The visitor gets the key as a view, which is copied into a string so that the list owns its
    // text.
    clip_fields.for_each_written(
        clip, [&](std::string_view key, const auto&, const Clip&) { visited.emplace_back(key); });

    std::vector<std::string> written;
    const Value value = json::write(clip, clip_fields);
    for (const auto& member : value.as_object())
        written.push_back(member.key);
    EXPECT_EQ(visited, written);
    // Nine of the table's eleven keys: the empty derived and the absent size are passed over,
    // while the absent heartbeat is visited because it is written as null.
    EXPECT_EQ(visited,
        (std::vector<std::string> {
            "id", "note", "tags", "heartbeat", "offset", "bytes", "weight", "muted", "mode"}));
}

TEST(JsonRecordWriting, AFlattenedRecordWritesTheEmbeddedMembersFirstWithoutTheOwnKeys)
{
    // "code" in the embedded record's kept-aside members would be written twice; the own key wins.
    const Loaded loaded {.code = "draw()", .entry = {.id = "s1", .extra = {{"code", "stale"}, {"zeta", 2}}}};

    const Value written = json::write(loaded, loaded_fields);

    // The raw string needs the delimiter x because the value draw() followed by a quote would end
    // a plain R"(...)" literal early. The stale "code" is gone, and "zeta" stays with the embedded
    // members ahead of the own key.
    EXPECT_EQ(json::to_compact(written), R"x({"id":"s1","zeta":2,"code":"draw()"})x");
    auto back = json::from_value(written, loaded_fields);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->code, "draw()");
    EXPECT_EQ(back->entry.id, "s1");
    EXPECT_EQ(json::to_compact(json::write(*back, loaded_fields)), json::to_compact(written));
}

TEST(JsonRecordWriting, ValuesHeldWholeCollapseRepeatedKeysOnlyWhereTheTableSaysSo)
{
    const std::string text = R"({"body":{"a":1,"b":{"c":1,"c":2},"a":3},"metadata":{"m":{"x":1,"x":2}},)"
                             R"("other":[{"y":1,"y":2}]})";
    // The last of the repeated values wins at each depth: "a" goes from 1 to 3, and the nested "c"
    // from 1 to 2. Objects inside the kept-aside array are collapsed too.
    const char* collapsed = R"({"body":{"a":3,"b":{"c":2}},"metadata":{"m":{"x":2}},"other":[{"y":2}]})";
    const char* kept
        = R"({"body":{"a":1,"b":{"c":1,"c":2},"a":3},"metadata":{"m":{"x":1,"x":2}},"other":[{"y":1,"y":2}]})";

    auto from_text = json::from_text(text, collapsing_fields);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(json::to_compact(json::write(*from_text, collapsing_fields)), collapsed);

    // Parsed with Duplicates::Keep so that the repeats are still in the tree and the table's rules
    // have to collapse them, not the parser.
    auto buffered = json::from_buffered(*json::parse(text, json::Duplicates::Keep), collapsing_fields);
    ASSERT_TRUE(buffered) << buffered.error();
    EXPECT_EQ(json::to_compact(json::write(*buffered, collapsing_fields)), collapsed);

    // A table without the rule keeps the repeats as read.
    auto as_read = json::from_text(text, keeping_fields);
    ASSERT_TRUE(as_read) << as_read.error();
    EXPECT_EQ(json::to_compact(json::write(*as_read, keeping_fields)), kept);
}

TEST(JsonRecordWriting, AVariantOutsideItsListIsWrittenAsNull)
{
    Clip clip;
    // The enum's underlying type is int, so 9 is a valid value of it although no enumerator or
    // name matches.
    clip.mode = static_cast<WriteMode>(9);
    // The key stays in the object with a null value; it is not dropped as an absent optional would
    // be.
    EXPECT_TRUE(json::write(clip, clip_fields).find("mode")->is_null());
}
