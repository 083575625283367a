/*
 * Checks the strict reading and the writing of timeline records: the timeline, its tracks, clips
 * and seams, and the two request records for a clip and its incoming seam. One table covers the
 * six types, with an enum choosing the type for each entry, and is run from text and from a parsed
 * value; a short test adds what buffered content does differently. The later tests read records,
 * write them in a fixed key order and read them back. Unlike the scene inputs, these records
 * refuse keys they do not know.
 */
#include "model/read_forms.h"
#include "model/timeline.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

using namespace model;

// Names the record a table entry is read as. The type is a template argument of outcome, so a
// table that mixes types needs a run-time tag to select it.
enum class TimelineRec { Timeline, Track, Clip, Seam, ClipInput, SeamInput };
using model_test::Form;
using model_test::must_read;

// Turns the tag into the matching template call and returns its outcome as text: "ok" or the error
// message. A new tag needs its own case here.
std::string timeline_attempt(TimelineRec rec, Form form, std::string_view text)
{
    switch (rec) {
    case TimelineRec::Timeline:
        return model_test::outcome<ProjectTimeline>(form, text);
    case TimelineRec::Track:
        return model_test::outcome<TimelineTrack>(form, text);
    case TimelineRec::Clip:
        return model_test::outcome<TimelineClip>(form, text);
    case TimelineRec::Seam:
        return model_test::outcome<TimelineSeam>(form, text);
    case TimelineRec::ClipInput:
        return model_test::outcome<TimelineClipInput>(form, text);
    case TimelineRec::SeamInput:
        return model_test::outcome<IncomingTimelineSeamInput>(form, text);
    }
    // Reached only for a value outside the enum. The empty result equals none of the table's
    // expectations, so such an entry would fail rather than pass unnoticed.
    return {};
}

// The order in this message is also the order in which a clip is written and in which its array
// form is read, so moving a field changes all three.
const char* const clip_keys
    = "expected one of `id`, `sceneId`, `startFrame`, `durationFrames`, `layer`, `role`, `zOrder`";
// A request puts layer and role ahead of the frame numbers, while a stored clip puts them after.
// The array forms differ in the same way: `["c","scene","scene",0,90]` is a request, and a stored
// clip has its frames in third and fourth place.
const char* const clip_input_keys
    = "expected one of `clipId`, `layer`, `role`, `startFrame`, `durationFrames`, "
      "`zOrder`, `incomingSeam`";

// One table entry with the outcome for two forms. from_text includes the line and column;
// from_value is often the same message without them, but can be a different error where a key is
// repeated or an array is too long. Buffered content has no field here and is tested separately
// below.
struct TimelineCase {
    std::string name;
    TimelineRec rec;
    std::string text;
    std::string from_text;
    std::string from_value;
};

// The entries are built inside a function because many of them are joined from the shared strings
// below.
std::vector<TimelineCase> timeline_cases()
{
    // The six required members of a stored clip without braces, 88 characters long. With the
    // opening brace and a comma, added text starts at column 91, so the closing quote of an
    // unknown `"note"` is at column 96.
    const std::string clip
        = R"("id":"c","sceneId":"s","startFrame":0,"durationFrames":90,"layer":"scene","role":"scene")";
    // The five required members of a clip request, 78 characters long. Added text starts at column
    // 81, so `"sceneId"` ends at column 89. A change in length moves the columns of the cases
    // built on it.
    const std::string input
        = R"("clipId":"c","layer":"scene","role":"scene","startFrame":0,"durationFrames":90)";
    // Unknown keys fail at once, before missing ones are looked for: a track with `name` reports
    // that key although layer and clips are absent. For zOrder, 9223372036854775808 is one too
    // large for i64 but still parses as an integer, so it is an invalid value;
    // -9223372036854775809 fits no integer and is refused as floating point. A stored clip's array
    // needs seven values even when zOrder is null, while a request accepts five, six or seven.
    // purpose may be null in a stored seam but not in an incoming one.
    return {
        // ---- timeline ----
        {"an empty timeline reads", TimelineRec::Timeline,
            R"({"schema":"kestrovan.timeline.v1","tracks":[],"seams":[]})", "ok", "ok"},
        {"a timeline without seams lacks them", TimelineRec::Timeline, R"({"schema":"x","tracks":[]})",
            "missing field `seams` at line 1 column 26", "missing field `seams`"},
        {"a timeline key besides the three is refused", TimelineRec::Timeline,
            R"({"schema":"x","tracks":[],"seams":[],"version":1})",
            "unknown field `version`, expected one of `schema`, `tracks`, `seams` at line 1 column 46",
            "unknown field `version`, expected one of `schema`, `tracks`, `seams`"},
        {"a timeline key given twice is a duplicate", TimelineRec::Timeline, R"({"tracks":[],"tracks":[]})",
            "duplicate field `tracks` at line 1 column 21", "missing field `schema`"},
        {"null seams are an invalid type", TimelineRec::Timeline, R"({"seams":null})",
            "invalid type: null, expected a sequence at line 1 column 13",
            "invalid type: null, expected a sequence"},
        {"a track that is not a record names the record", TimelineRec::Timeline, R"({"tracks":[1]})",
            "invalid type: integer `1`, expected struct TimelineTrack at line 1 column 12",
            "invalid type: integer `1`, expected struct TimelineTrack"},
        {"a timeline given as text names the record", TimelineRec::Timeline, R"("timeline")",
            "invalid type: string \"timeline\", expected struct ProjectTimeline at line 1 column 10",
            "invalid type: string \"timeline\", expected struct ProjectTimeline"},
        {"a timeline reads from its three values", TimelineRec::Timeline,
            R"(["kestrovan.timeline.v1",[],[]])", "ok", "ok"},
        {"a timeline of two values is too short", TimelineRec::Timeline, R"(["x",[]])",
            "invalid length 2, expected struct ProjectTimeline with 3 elements at line 1 column 8",
            "invalid length 2, expected struct ProjectTimeline with 3 elements"},
        {"a timeline of four values is too long", TimelineRec::Timeline, R"(["x",[],[],[]])",
            "trailing characters at line 1 column 12", "invalid length 4, expected fewer elements in array"},

        // ---- tracks ----
        {"a track of any layer reads", TimelineRec::Track, R"({"id":"t","layer":"sideways","clips":[]})",
            "ok", "ok"},
        {"a track key besides the three is refused", TimelineRec::Track, R"({"id":"t","name":"T"})",
            "unknown field `name`, expected one of `id`, `layer`, `clips` at line 1 column 16",
            "unknown field `name`, expected one of `id`, `layer`, `clips`"},
        {"a track without clips lacks them", TimelineRec::Track, R"({"id":"t","layer":"scene"})",
            "missing field `clips` at line 1 column 26", "missing field `clips`"},
        {"a track reads from its three values", TimelineRec::Track, R"(["t","scene",[]])", "ok", "ok"},
        {"a clip error inside a track keeps its place", TimelineRec::Track,
            R"({"clips":[{"startFrame":-1}]})",
            "invalid value: integer `-1`, expected u32 at line 1 column 26",
            "invalid value: integer `-1`, expected u32"},

        // ---- clips ----
        {"a clip without zOrder reads", TimelineRec::Clip, "{" + clip + "}", "ok", "ok"},
        {"a clip with a null zOrder reads", TimelineRec::Clip, "{" + clip + R"(,"zOrder":null})", "ok", "ok"},
        {"a zOrder past the safe integers still fits 64 bits", TimelineRec::Clip,
            "{" + clip + R"(,"zOrder":9007199254740992})", "ok", "ok"},
        {"the smallest zOrder reads", TimelineRec::Clip, "{" + clip + R"(,"zOrder":-9223372036854775808})",
            "ok", "ok"},
        {"a zOrder past 63 bits is an invalid value", TimelineRec::Clip, R"({"zOrder":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29",
            "invalid value: integer `9223372036854775808`, expected i64"},
        {"a zOrder below the 64-bit range is a float", TimelineRec::Clip,
            R"({"zOrder":-9223372036854775809})",
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 30",
            "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {"a zOrder with a fraction is an invalid type", TimelineRec::Clip, R"({"zOrder":1.5})",
            "invalid type: floating point `1.5`, expected i64 at line 1 column 13",
            "invalid type: floating point `1.5`, expected i64"},
        {"the last start frame reads", TimelineRec::Clip,
            R"({"id":"c","sceneId":"s","startFrame":4294967295,"durationFrames":0,"layer":"x","role":"y"})",
            "ok", "ok"},
        {"a start frame past 32 bits is an invalid value", TimelineRec::Clip, R"({"startFrame":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 24",
            "invalid value: integer `4294967296`, expected u32"},
        {"a negative start frame is an invalid value", TimelineRec::Clip, R"({"startFrame":-1})",
            "invalid value: integer `-1`, expected u32 at line 1 column 16",
            "invalid value: integer `-1`, expected u32"},
        {"a start frame of 30.0 is an invalid type", TimelineRec::Clip, R"({"startFrame":30.0})",
            "invalid type: floating point `30.0`, expected u32 at line 1 column 18",
            "invalid type: floating point `30.0`, expected u32"},
        {"a clip key besides the seven is refused", TimelineRec::Clip, "{" + clip + R"(,"note":"n"})",
            std::string("unknown field `note`, ") + clip_keys + " at line 1 column 96",
            std::string("unknown field `note`, ") + clip_keys},
        {"clip keys match case", TimelineRec::Clip, R"({"Id":"c"})",
            std::string("unknown field `Id`, ") + clip_keys + " at line 1 column 5",
            std::string("unknown field `Id`, ") + clip_keys},
        {"an empty clip lacks its id", TimelineRec::Clip, "{}", "missing field `id` at line 1 column 2",
            "missing field `id`"},
        {"a clip with only an id lacks its scene", TimelineRec::Clip, R"({"id":"c"})",
            "missing field `sceneId` at line 1 column 10", "missing field `sceneId`"},
        {"a null role is an invalid type", TimelineRec::Clip, R"({"role":null})",
            "invalid type: null, expected a string at line 1 column 12",
            "invalid type: null, expected a string"},
        {"a clip reads from seven values, zOrder given as null", TimelineRec::Clip,
            R"(["c","s",0,90,"scene","scene",null])", "ok", "ok"},
        {"a clip of six values is too short", TimelineRec::Clip, R"(["c","s",0,90,"scene","scene"])",
            "invalid length 6, expected struct TimelineClip with 7 elements at line 1 column 30",
            "invalid length 6, expected struct TimelineClip with 7 elements"},

        // ---- seams ----
        {"a seam without purpose reads", TimelineRec::Seam,
            R"({"id":"s","outgoingClipId":"a","incomingClipId":"b","kind":"morph","startFrame":9,)"
            R"("durationFrames":0})",
            "ok", "ok"},
        {"a seam with a null purpose reads", TimelineRec::Seam,
            R"({"purpose":null,"id":"s","outgoingClipId":"a","incomingClipId":"b","kind":"cut","startFrame":9,)"
            R"("durationFrames":0})",
            "ok", "ok"},
        {"a seam key besides the seven is refused", TimelineRec::Seam, R"({"easing":"linear"})",
            "unknown field `easing`, expected one of `id`, `outgoingClipId`, `incomingClipId`, `kind`, "
            "`startFrame`, `durationFrames`, `purpose` at line 1 column 9",
            "unknown field `easing`, expected one of `id`, `outgoingClipId`, `incomingClipId`, `kind`, "
            "`startFrame`, `durationFrames`, `purpose`"},
        {"a seam lacking its kind says so", TimelineRec::Seam,
            R"({"id":"s","outgoingClipId":"a","incomingClipId":"b"})",
            "missing field `kind` at line 1 column 52", "missing field `kind`"},
        {"a seam reads from seven values", TimelineRec::Seam, R"(["s","a","b","dissolve",80,10,"why"])", "ok",
            "ok"},

        // ---- clip requests ----
        {"a clip request of five keys reads", TimelineRec::ClipInput, "{" + input + "}", "ok", "ok"},
        {"null zOrder and incoming seam read as absent", TimelineRec::ClipInput,
            "{" + input + R"(,"zOrder":null,"incomingSeam":null})", "ok", "ok"},
        {"a clip request with an incoming seam reads", TimelineRec::ClipInput,
            "{" + input
                + R"(,"incomingSeam":{"seamId":"s","outgoingClipId":"a","kind":"cut","durationFrames":2,"purpose":""}})",
            "ok", "ok"},
        {"a clip request key besides the seven is refused", TimelineRec::ClipInput,
            "{" + input + R"(,"sceneId":"x"})",
            std::string("unknown field `sceneId`, ") + clip_input_keys + " at line 1 column 89",
            std::string("unknown field `sceneId`, ") + clip_input_keys},
        {"a clip request key given twice is a duplicate", TimelineRec::ClipInput,
            R"({"layer":"a","layer":"b"})", "duplicate field `layer` at line 1 column 20",
            "missing field `clipId`"},
        {"an incoming seam given as text names its record", TimelineRec::ClipInput, R"({"incomingSeam":"x"})",
            "invalid type: string \"x\", expected struct IncomingTimelineSeamInput at line 1 column 19",
            "invalid type: string \"x\", expected struct IncomingTimelineSeamInput"},
        {"an incoming seam lacking its purpose fails the request", TimelineRec::ClipInput,
            "{" + input
                + R"(,"incomingSeam":{"seamId":"s","outgoingClipId":"a","kind":"wipe","durationFrames":2}})",
            "missing field `purpose` at line 1 column 163", "missing field `purpose`"},
        {"a clip request given as a number names the record", TimelineRec::ClipInput, "7",
            "invalid type: integer `7`, expected struct TimelineClipInput at line 1 column 1",
            "invalid type: integer `7`, expected struct TimelineClipInput"},
        {"a clip request reads from five values", TimelineRec::ClipInput, R"(["c","scene","scene",0,90])",
            "ok", "ok"},
        {"a clip request reads from six values", TimelineRec::ClipInput, R"(["c","scene","scene",0,90,-1])",
            "ok", "ok"},
        {"a clip request reads from seven values", TimelineRec::ClipInput,
            R"(["c","scene","scene",0,90,null,["s","a","dissolve",10,"p"]])", "ok", "ok"},
        {"a clip request of four values is too short", TimelineRec::ClipInput, R"(["c","scene","scene",0])",
            "invalid length 4, expected struct TimelineClipInput with 7 elements at line 1 column 23",
            "invalid length 4, expected struct TimelineClipInput with 7 elements"},
        {"a clip request of eight values is too long", TimelineRec::ClipInput,
            R"(["c","scene","scene",0,90,null,null,1])", "trailing characters at line 1 column 37",
            "invalid length 8, expected fewer elements in array"},

        // ---- incoming seams ----
        {"an incoming seam needs all five keys", TimelineRec::SeamInput, R"({"seamId":"s","purpose":"p"})",
            "missing field `outgoingClipId` at line 1 column 28", "missing field `outgoingClipId`"},
        {"an incoming seam key besides the five is refused", TimelineRec::SeamInput, R"({"startFrame":1})",
            "unknown field `startFrame`, expected one of `seamId`, `outgoingClipId`, `kind`, "
            "`durationFrames`, "
            "`purpose` at line 1 column 13",
            "unknown field `startFrame`, expected one of `seamId`, `outgoingClipId`, `kind`, "
            "`durationFrames`, "
            "`purpose`"},
        {"a null purpose is an invalid type", TimelineRec::SeamInput, R"({"purpose":null})",
            "invalid type: null, expected a string at line 1 column 15",
            "invalid type: null, expected a string"},
        {"an incoming seam of four values is too short", TimelineRec::SeamInput, R"(["s","a","wipe",2])",
            "invalid length 4, expected struct IncomingTimelineSeamInput with 5 elements at line 1 column 18",
            "invalid length 4, expected struct IncomingTimelineSeamInput with 5 elements"},
    };
}

TEST(TimelineRecords, EachCaseReadsAsTheRulesSayFromTextAndFromAParsedValue)
{
    // The expectations do not check meaning: a layer called `sideways`, a clip lasting 0 frames
    // and an empty purpose are accepted, so rules about such values have to be applied elsewhere.
    for (const TimelineCase& c : timeline_cases()) {
        // Adds the entry's name to failure messages; without it a failure in this loop would show
        // the input but not the rule it stands for.
        SCOPED_TRACE(c.name);
        // Text is read in a single pass, so it sees a repeated key as it arrives and stops at the
        // first surplus array element.
        EXPECT_EQ(timeline_attempt(c.rec, Form::Text, c.text), c.from_text) << c.text;
        // Here the text is parsed first. `{"tracks":[],"tracks":[]}` has one tracks key left by
        // then, so the outcome is the missing schema instead of a duplicate.
        EXPECT_EQ(timeline_attempt(c.rec, Form::Value, c.text), c.from_value) << c.text;
    }
}

// Buffered content lies between the other two forms: like text it still holds both copies of a
// repeated key, and like a parsed value it has lost line and column.
TEST(TimelineRecords, BufferedContentSeesRepeatedKeysButCarriesNoPositions)
{
    // schema and tracks are missing as well, but the duplicate is met first while the keys are
    // being visited.
    EXPECT_EQ(timeline_attempt(TimelineRec::Timeline, Form::Buffered, R"({"seams":[],"seams":[]})"),
        "duplicate field `seams`");
    // The first zOrder is null and so leaves the field empty, yet the second is still a duplicate.
    // What counts is that the key was seen, not that the field holds a value.
    EXPECT_EQ(timeline_attempt(TimelineRec::Clip, Form::Buffered, R"({"zOrder":null,"zOrder":1})"),
        "duplicate field `zOrder`");
    // The same eight-value request is in the table, where text answers with trailing characters
    // and a parsed value with `expected fewer elements in array`. The buffered wording gives the
    // expected count instead, and gives it as 7 although five values would do.
    EXPECT_EQ(
        timeline_attempt(TimelineRec::ClipInput, Form::Buffered, R"(["c","scene","scene",0,90,null,null,1])"),
        "invalid length 8, expected 7 elements in sequence");
}

TEST(TimelineRecords, KeysInAnyOrderReadTheSameAndAreWrittenInTableOrder)
{
    // The keys are given in exactly the reverse of the written order, so a reader that relied on
    // position would put values into the wrong fields or fail.
    auto clip = must_read<TimelineClip>(
        R"({"zOrder":-3,"role":"persistent","layer":"background","durationFrames":180,"startFrame":5,)"
        R"("sceneId":"s","id":"c"})");
    EXPECT_EQ(clip.id, "c");
    EXPECT_EQ(clip.scene_id, "s");
    // Start and length are both u32 and sit side by side, so the different numbers 5 and 180 are
    // what would expose a swap.
    EXPECT_EQ(clip.start_frame, 5u);
    EXPECT_EQ(clip.duration_frames, 180u);
    EXPECT_EQ(clip.layer, "background");
    EXPECT_EQ(clip.role, "persistent");
    // zOrder is signed, and a negative value must come through unchanged.
    EXPECT_EQ(clip.z_order, -3);
    // Output follows the record's own field order, the one listed in clip_keys, whatever order the
    // input had.
    EXPECT_EQ(json::to_compact(clip.to_json()),
        R"({"id":"c","sceneId":"s","startFrame":5,"durationFrames":180,"layer":"background",)"
        R"("role":"persistent","zOrder":-3})");

    // A stored seam names both clips and has its own start frame. The ids a and b differ so that
    // exchanging outgoing and incoming would show in the output.
    auto seam = must_read<TimelineSeam>(
        R"({"purpose":"why","durationFrames":10,"startFrame":80,"kind":"dissolve","incomingClipId":"b",)"
        R"("outgoingClipId":"a","id":"s"})");
    EXPECT_EQ(json::to_compact(seam.to_json()),
        R"({"id":"s","outgoingClipId":"a","incomingClipId":"b","kind":"dissolve","startFrame":80,)"
        R"("durationFrames":10,"purpose":"why"})");

    // The keys are reversed on both levels, in the request and in the seam nested inside it.
    auto input = must_read<TimelineClipInput>(
        R"({"incomingSeam":{"purpose":"p","durationFrames":10,"kind":"wipe","outgoingClipId":"a","seamId":"s"},)"
        R"("zOrder":2,"durationFrames":90,"startFrame":80,"role":"scene","layer":"scene","clipId":"c"})");
    // The nested seam is put in its own field order too. It has no incoming clip id and no start
    // frame, which set it apart from a stored seam.
    EXPECT_EQ(json::to_compact(input.to_json()),
        R"({"clipId":"c","layer":"scene","role":"scene","startFrame":80,"durationFrames":90,"zOrder":2,)"
        R"("incomingSeam":{"seamId":"s","outgoingClipId":"a","kind":"wipe","durationFrames":10,"purpose":"p"}})");
}

TEST(TimelineRecords, AbsentOrNullOptionalKeysAreLeftOutWhenWrittenAgain)
{
    // Timeline records drop an optional member that has no value, where a diagnostic finding
    // writes null for several of its own. A null zOrder is therefore read but does not come back.
    auto clip = must_read<TimelineClip>(
        R"({"id":"c","sceneId":"s","startFrame":0,"durationFrames":1,"layer":"scene","role":"scene","zOrder":null})");
    EXPECT_FALSE(clip.z_order);
    EXPECT_EQ(json::to_compact(clip.to_json()),
        R"({"id":"c","sceneId":"s","startFrame":0,"durationFrames":1,"layer":"scene","role":"scene"})");

    // In the array form the last place must be filled even when there is no purpose, so null
    // stands in for it. The duration of 0 is a real value and is still written below.
    auto seam = must_read<TimelineSeam>(R"(["s","a","b","cut",9,0,null])");
    EXPECT_FALSE(seam.purpose);
    EXPECT_EQ(json::to_compact(seam.to_json()),
        R"({"id":"s","outgoingClipId":"a","incomingClipId":"b","kind":"cut","startFrame":9,"durationFrames":0})");

    // A request may stop after its five required values, which leaves both zOrder and the incoming
    // seam unset.
    auto input = must_read<TimelineClipInput>(R"(["c","background","persistent",3,4])");
    EXPECT_FALSE(input.z_order || input.incoming_seam);
    EXPECT_EQ(json::to_compact(input.to_json()),
        R"({"clipId":"c","layer":"background","role":"persistent","startFrame":3,"durationFrames":4})");

    // Only the schema is set, so both lists are empty. They are still written as empty arrays, and
    // have to be, because reading a timeline without seams or tracks is an error.
    ProjectTimeline empty {.schema = std::string(timeline_schema_v1)};
    EXPECT_EQ(
        json::to_compact(empty.to_json()), R"({"schema":"kestrovan.timeline.v1","tracks":[],"seams":[]})");
}

TEST(TimelineRecords, ATimelineWrittenAndReadBackEqualsTheOneWritten)
{
    // Two tracks cover both states of z_order: the first clip has none, and the second holds
    // INT64_MIN, the lowest value the field can take, which must not pass through a floating point
    // number on the way. The seam's incoming clip `n` appears in neither track, and the read is
    // still expected to succeed, so these records do not check that clip ids refer to something.
    ProjectTimeline timeline {.schema = "kestrovan.timeline.v1",
        .tracks = {{.id = "bg",
                       .layer = "background",
                       .clips = {{.id = "b",
                           .scene_id = "s",
                           .start_frame = 0,
                           .duration_frames = 10,
                           .layer = "background",
                           .role = "persistent"}}},
            {.id = "main",
                .layer = "scene",
                .clips = {{.id = "m",
                    .scene_id = "s",
                    .start_frame = 0,
                    .duration_frames = 10,
                    .layer = "scene",
                    .role = "scene",
                    .z_order = INT64_MIN}}}},
        .seams = {{.id = "x",
            .outgoing_clip_id = "m",
            .incoming_clip_id = "n",
            .kind = "wipe",
            .start_frame = 8,
            .duration_frames = 2,
            .purpose = "p"}}};
    // Goes through indented text, so the reader also has to cope with line breaks and spaces
    // between tokens.
    const std::string text = json::to_pretty(timeline.to_json());
    auto back = json::from_text<ProjectTimeline>(text);
    // Ends the test with the reader's message if the text is refused, since the result is
    // dereferenced next.
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == timeline);
    // Equal records must also give identical text, which makes the written form stable when a file
    // is read and saved again.
    EXPECT_EQ(json::to_pretty(back->to_json()), text);

    // Values that are easily lost: a z_order of 0 is present and must not be taken for absent, and
    // the spaces around the purpose must not be trimmed.
    TimelineClipInput input {.clip_id = "c",
        .layer = "scene",
        .role = "scene",
        .start_frame = 1,
        .duration_frames = 2,
        .z_order = 0,
        .incoming_seam = IncomingTimelineSeamInput {.seam_id = "s",
            .outgoing_clip_id = "a",
            .kind = "dissolve",
            .duration_frames = 2,
            .purpose = " p "}};
    // This round trip skips text altogether and reads straight from the value that to_json
    // returns, so it tests the writer and reader without the parser between them.
    auto input_back = json::from_value<TimelineClipInput>(input.to_json());
    ASSERT_TRUE(input_back) << input_back.error();
    // The comparison covers the nested seam as well, so a lost or altered member there should fail
    // the test.
    EXPECT_TRUE(*input_back == input);
}

} // namespace
