/*
 * Checks that an agent stream event keeps one JSON shape whichever way it is read or written. A
 * table of unusual and malformed inputs goes through expect_cases, while other tests start from
 * sample_events, write each event, read it back and compare. The goldens pin the exact bytes, and
 * the read-back checks show that those bytes carry the whole event. The string constants feed the
 * table and have to stay above it, because objects at namespace scope in one file are initialized
 * from top to bottom. The last test treats results, requests and object edits in the same way.
 */
#include "agent_record_samples.h"
#include "model/agent_stream_event.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using model::AgentStreamEvent;
using model_test::Case;

// The tags stand in the order in which the kinds are declared, which sample_events follows too,
// and the reader's message has to list them so. A new kind must be added here at its place, or the
// row with the capital tag fails.
const std::string all_tags
    = "one of `started`, `textDelta`, `modelStatus`, `editProgress`, `agentTelemetry`, "
      "`directorProgress`, `sceneProgress`, `sceneBuildSummary`, `toolStarted`, "
      "`toolFinished`, `projectChanged`, `projectInvalid`, `diagnosticsRequested`, "
      "`draftDiagnosticsRequested`, `diagnosticsChecked`, `usage`, `stopped`, `done`, "
      "`error`";

// Column 17 is the closing quote of the tag: the brace is column 1, the key takes 2 to 7, the
// colon is 8, and the nine characters of the quoted value end at 17. An unknown tag is thus
// reported as soon as it is read, not at the end of the object.
const std::string unknown_started_text
    = "unknown variant `Started`, expected " + all_tags + " at line 1 column 17";
// The same message without a position, for reads that start from an already parsed value and have
// no text to point into.
const std::string unknown_started = "unknown variant `Started`, expected " + all_tags;

// Required keys of a scene progress, without the tag, the layer and the phase. It has no braces or
// outer commas, so each user supplies them. When both layer and phase stay out, the error names
// layer, the one declared first.
const std::string scene_progress_without
    = R"("runId":"r","buildKey":"b","idempotencyKey":"i","sceneIndex":0,)"
      R"("label":"L","startFrame":0,"retryable":true,"generatedLineCount":1,)"
      R"("retryAttempt":0,"maxRetryAttempts":8,"createdAt":1,"updatedAt":2)";

// Each row gives a name, the JSON, the outcome of reading it as text and the outcome from a parsed
// value. A fifth entry is for the buffered form, which keeps repeated keys: two run ids pass in a
// plain value, where the repeat is gone, but fail in the other two forms. Columns show when a
// check runs. A repeated tag is reported at column 24, where the second key ends, while a repeated
// run id is reported at column 42, the closing brace, since the fields are read after the whole
// object is in.
const Case event_cases[] = {
    {"the tag first", R"({"type":"started","runId":"r"})", "ok", "ok"},
    {"the tag last", R"({"runId":"r","type":"started"})", "ok", "ok"},
    {"an extra key", R"({"type":"usage","inputTokens":1,"price":{"usd":2},"outputTokens":2,"totalTokens":3})",
        "ok", "ok"},
    {"two run ids", R"({"type":"started","runId":"r","runId":"s"})",
        "duplicate field `runId` at line 1 column 42", "ok", "duplicate field `runId`"},
    {"two tags", R"({"type":"started","type":"stopped","runId":"r"})",
        "duplicate field `type` at line 1 column 24", "ok", "duplicate field `type`"},
    {"no run id", R"({"type":"started"})", "missing field `runId` at line 1 column 18",
        "missing field `runId`"},
    {"usage without two counts", R"({"type":"usage","inputTokens":1})",
        "missing field `outputTokens` at line 1 column 32", "missing field `outputTokens`"},
    {"a tag with a capital", R"({"type":"Started","runId":"r"})", unknown_started_text.c_str(),
        unknown_started.c_str()},
    {"no tag", R"({"runId":"r"})", "missing field `type` at line 1 column 13", "missing field `type`"},
    {"a tag that is not a string", R"({"type":5,"runId":"r"})",
        "invalid type: integer `5`, expected variant identifier at line 1 column 9",
        "invalid type: integer `5`, expected variant identifier"},
    {"a stopped array", R"(["stopped","r"])", "ok", "ok"},
    {"a stopped array without the run id", R"(["stopped"])",
        "invalid length 0, expected struct variant AgentStreamEvent::Stopped with 1 element at line 1 column "
        "11",
        "invalid length 0, expected struct variant AgentStreamEvent::Stopped with 1 element"},
    {"a stopped array with a third element", R"(["stopped","r","x"])",
        "invalid length 2, expected 1 element in sequence at line 1 column 19",
        "invalid length 2, expected 1 element in sequence"},
    {"an empty array", "[]", "missing field `type` at line 1 column 2", "missing field `type`"},
    {"a string", R"("started")",
        "invalid type: string \"started\", expected internally tagged enum AgentStreamEvent at line 1 column "
        "9",
        "invalid type: string \"started\", expected internally tagged enum AgentStreamEvent"},
    {"null", "null",
        "invalid type: null, expected internally tagged enum AgentStreamEvent at line 1 column 4",
        "invalid type: null, expected internally tagged enum AgentStreamEvent"},
    {"true", "true",
        "invalid type: boolean `true`, expected internally tagged enum AgentStreamEvent at line 1 column 4",
        "invalid type: boolean `true`, expected internally tagged enum AgentStreamEvent"},
    {"a negative count", R"({"type":"usage","inputTokens":-1,"outputTokens":0,"totalTokens":0})",
        "invalid value: integer `-1`, expected u64 at line 1 column 66",
        "invalid value: integer `-1`, expected u64"},
    {"a fractional count", R"({"type":"usage","inputTokens":1.5,"outputTokens":0,"totalTokens":0})",
        "invalid type: floating point `1.5`, expected u64 at line 1 column 67",
        "invalid type: floating point `1.5`, expected u64"},
    {"an exponent count", R"({"type":"usage","inputTokens":3e1,"outputTokens":0,"totalTokens":0})",
        "invalid type: floating point `30.0`, expected u64 at line 1 column 67",
        "invalid type: floating point `30.0`, expected u64"},
    {"the largest counts",
        R"({"type":"usage","inputTokens":18446744073709551615,"outputTokens":0,"totalTokens":0})", "ok",
        "ok"},
    {"a tool start without a path", R"({"type":"toolStarted","callId":"c","name":"project_fs"})", "ok", "ok"},
    {"an edit progress with only its stage and message",
        R"({"type":"editProgress","stage":"s","message":"m"})", "ok", "ok"},
    {"an edit progress without a message", R"({"type":"editProgress","stage":"s"})",
        "missing field `message` at line 1 column 35", "missing field `message`"},
    {"an attempt past 32 bits", R"({"type":"editProgress","stage":"s","message":"m","attempt":4294967296})",
        "invalid value: integer `4294967296`, expected u32 at line 1 column 70",
        "invalid value: integer `4294967296`, expected u32"},
    {"a scene progress with null optionals",
        R"({"type":"sceneProgress",)" + scene_progress_without
            + R"(,"layer":"scene","phase":"queued","sceneId":null,"diagnostic":null,"failureKind":null})",
        "ok", "ok"},
    {"a scene progress without layer and phase", R"({"type":"sceneProgress",)" + scene_progress_without + "}",
        "missing field `layer` at line 1 column 220", "missing field `layer`"},
    {"a scene progress without retryable",
        R"({"type":"sceneProgress","runId":"r","buildKey":"b","idempotencyKey":"i","sceneIndex":0,"label":"L",)"
        R"("startFrame":0,"layer":"scene","phase":"queued","generatedLineCount":1,"retryAttempt":0,)"
        R"("maxRetryAttempts":8,"createdAt":1,"updatedAt":2})",
        "missing field `retryable` at line 1 column 236", "missing field `retryable`"},
    {"a diagnostic that is a string", R"({"type":"editProgress","stage":"s","message":"m","diagnostic":"x"})",
        "invalid type: string \"x\", expected struct AgentSceneProgressDiagnostic at line 1 column 66",
        "invalid type: string \"x\", expected struct AgentSceneProgressDiagnostic"},
    {"a diagnostic array of four",
        R"({"type":"editProgress","stage":"s","message":"m","diagnostic":["c","m",null,null]})",
        "invalid length 4, expected struct AgentSceneProgressDiagnostic with 5 elements at line 1 column 82",
        "invalid length 4, expected struct AgentSceneProgressDiagnostic with 5 elements"},
    {"a diagnostic without a message",
        R"({"type":"editProgress","stage":"s","message":"m","diagnostic":{"code":"c"}})",
        "missing field `message` at line 1 column 75", "missing field `message`"},
    {"a negative pass",
        R"({"type":"diagnosticsChecked","pass":-1,"sceneCount":0,"errorCount":0,"warningCount":0})",
        "invalid value: integer `-1`, expected u32 at line 1 column 86",
        "invalid value: integer `-1`, expected u32"},
    {"a checked array of four numbers", R"(["diagnosticsChecked",1,2,3,4])", "ok", "ok"},
    {"a checked array of three numbers", R"(["diagnosticsChecked",1,2,3])",
        "invalid length 3, expected struct variant AgentStreamEvent::DiagnosticsChecked with 4 elements at "
        "line 1 "
        "column 28",
        "invalid length 3, expected struct variant AgentStreamEvent::DiagnosticsChecked with 4 elements"},
    {"a draft request with no asset paths",
        R"({"type":"draftDiagnosticsRequested","requestId":"d","sceneName":"S","code":"c","durationFrames":90,)"
        R"("engine":"pixi","layer":"scene","width":1,"height":1,"fps":30,"assetPaths":[]})",
        "ok", "ok"},
    {"a draft request with null asset paths",
        R"({"type":"draftDiagnosticsRequested","requestId":"d","sceneName":"S","code":"c","durationFrames":90,)"
        R"("engine":"pixi","layer":"scene","width":1,"height":1,"fps":30,"assetPaths":null})",
        "invalid type: null, expected a sequence at line 1 column 179",
        "invalid type: null, expected a sequence"},
    {"a done event whose result is not an object", R"({"type":"done","result":5})",
        "invalid type: integer `5`, expected struct MotionAgentResult at line 1 column 26",
        "invalid type: integer `5`, expected struct MotionAgentResult"},
};

// Array elements are counted without the tag, so a stopped event with two further elements has
// length 2, not 3. A count written as 3e1 is refused by type although its value is whole, because
// an exponent makes it a floating point; -1 is an integer and is refused by its range.
TEST(AgentStreamEvent, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AgentStreamEvent>(event_cases);
}

// Looks at the values that were read, since the table only tells whether a read succeeds and with
// which error.
TEST(AgentStreamEvent, StoredValuesReadBackAsTheirFields)
{
    const auto stopped = model_test::must_read<AgentStreamEvent>(R"(["stopped","run-1"])");
    EXPECT_EQ(stopped, (AgentStreamEvent {AgentStreamEvent::Stopped {"run-1"}}));
    // The keys come in a mixed order with the tag last. Writing puts the tag first and the fields
    // in declared order, and the absent path becomes an explicit null, unlike the optional fields
    // of scene progress below, which are dropped.
    const auto tool
        = model_test::must_read<AgentStreamEvent>(R"({"name":"n","callId":"c","type":"toolStarted"})");
    EXPECT_EQ(tool, (AgentStreamEvent {AgentStreamEvent::ToolStarted {"c", "n", std::nullopt}}));
    EXPECT_EQ(tool.body(), R"({"type":"toolStarted","callId":"c","name":"n","path":null})");

    const auto scene
        = model_test::must_read<AgentStreamEvent>(R"({"type":"sceneProgress",)" + scene_progress_without
            + R"(,"layer":"scene","phase":"queued","sceneId":null,"diagnostic":null,"failureKind":null})");
    const std::string body = scene.body();
    // Null on input counts as absent, so these names must not appear in the output at all.
    // Searching for the bare name is enough, because no other key or value in this event contains
    // one of them.
    for (const char* gone : {"sceneId", "diagnostic", "failureKind"})
        EXPECT_EQ(body.find(gone), std::string::npos) << body;

    const auto largest = model_test::must_read<AgentStreamEvent>(
        R"({"type":"usage","inputTokens":18446744073709551615,"outputTokens":0,"totalTokens":0})");
    // The largest 64-bit count has to come back exactly. Passing through a double would round it
    // up to 2 to the power of 64, which no longer fits.
    EXPECT_EQ(std::get<AgentStreamEvent::Usage>(largest.data).input_tokens, UINT64_MAX);
}

// Each sample event is asked whether it is durable, and the tags that say yes are compared as an
// ordered list. Making another kind durable, or taking one out, therefore fails here.
TEST(AgentStreamEvent, TheDurableKindsAreTheFiveOfTheBitSet)
{
    const auto events = model_test::sample_events();
    // The loop sees only what the list holds, so a kind missing from the samples would otherwise
    // go unnoticed.
    ASSERT_EQ(events.size(), AgentStreamEvent::kind_count);
    std::vector<std::string_view> durable;
    for (const auto& event : events)
        if (event.is_durable()) durable.push_back(event.tag());
    EXPECT_EQ(durable,
        (std::vector<std::string_view> {
            "started", "directorProgress", "sceneProgress", "sceneBuildSummary", "usage"}));
}

// Ties together the place in the samples, the index of the variant alternative, the first member
// written and the place in tags(). If one of these orders changes alone, an event would be written
// under one tag and read as another kind.
TEST(AgentStreamEvent, TheTagsWrittenAreTheTagsReadInDeclarationOrder)
{
    const auto events = model_test::sample_events();
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].data.index(), i);
        const auto read = json::parse(events[i].body());
        // Has to stop the test, because the next line dereferences the parsed value.
        ASSERT_TRUE(read);
        // The tag must be the first member, not merely present. The parsed object keeps its
        // members in text order, so front() is what was written first.
        const auto& first = read->as_object().members().front();
        EXPECT_EQ(first.key, "type");
        EXPECT_EQ(first.value.as_string(), AgentStreamEvent::tags()[i]);
    }
}

// An optional value that is not given leaves no key behind, where toolStarted would write null.
// The second call passes a name, an id and attempt 2 but not the last argument, so exactly three
// keys join the stage and the message.
TEST(AgentStreamEvent, EditProgressLeavesOutWhatItWasNotGiven)
{
    EXPECT_EQ(AgentStreamEvent::edit_progress(
                  "planning", "Understanding…", std::nullopt, std::nullopt, std::nullopt, std::nullopt)
                  .body(),
        R"({"type":"editProgress","stage":"planning","message":"Understanding…"})");
    EXPECT_EQ(
        AgentStreamEvent::edit_progress("validating", "Checking…", "Intro", "intro", 2, std::nullopt).body(),
        R"({"type":"editProgress","stage":"validating","message":"Checking…","sceneName":"Intro","sceneId":"intro","attempt":2})");
}

// Every event is read directly from its compact text, directly from its pretty text, and from a
// buffered value. For the direct reads both the event and its rewritten bytes are compared:
// equality shows that reading lost no field, and the bytes show that the writer gives the same
// text again.
TEST(AgentStreamEvent, EachKindHasItsGoldenTextsWhichReadBackToTheSameBytes)
{
    for (const auto& event : model_test::sample_events()) {
        const std::string tag(event.tag());
        // Adds the tag to the failure messages below, which would otherwise not tell which event
        // of the loop they belong to.
        SCOPED_TRACE(tag);
        const std::string compact = event.body();
        std::string pretty;
        event.serialize(pretty, json::TextLayout::Pretty);
        model_test::expect_golden(tag + ".compact.json", compact);
        model_test::expect_golden(tag + ".pretty.json", pretty);
        // The two layouts may differ only in white space outside strings, so a space lost inside a
        // message is still noticed.
        EXPECT_EQ(model_test::without_white_space(pretty), compact);

        // Pointers avoid copying the texts into the list; both strings outlive the loop.
        for (const std::string* text : std::initializer_list<const std::string*> {&compact, &pretty}) {
            auto read = AgentStreamEvent::deserialize(*text);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, event);
            EXPECT_EQ(read->body(), compact);
            std::string again;
            read->serialize(again, json::TextLayout::Pretty);
            EXPECT_EQ(again, pretty);
        }
        // Keep leaves repeated keys in the value, as the buffered reader expects, so that it can
        // report them itself.
        auto buffered = json::parse(pretty, json::Duplicates::Keep);
        ASSERT_TRUE(buffered);
        auto from_buffered = json::from_buffered<AgentStreamEvent>(std::move(*buffered));
        ASSERT_TRUE(from_buffered) << from_buffered.error();
        EXPECT_EQ(*from_buffered, event);
    }
}

// serialize appends to the string it is given, so an event can be written straight into a larger
// document. The text before it supplies the four spaces in front of the opening brace; the writer
// then sets the members at six spaces and the closing brace at four.
TEST(AgentStreamEvent, TheJournalFormSitsAtTheIndentationOfAnEventsElement)
{
    std::string journal = "{\n  \"events\": [\n    ";
    AgentStreamEvent {AgentStreamEvent::Usage {1, 2, 3}}.serialize(journal, json::TextLayout::Pretty);
    journal += "\n  ]\n}";
    EXPECT_EQ(journal,
        "{\n  \"events\": [\n    {\n      \"type\": \"usage\",\n      \"inputTokens\": 1,\n      "
        "\"outputTokens\": 2,\n"
        "      \"totalTokens\": 3\n    }\n  ]\n}");
}

// The result and the request can each be written directly to text or by way of a JSON tree, and
// the two ways have to give the same bytes. A change to a field's order or to its rule for absent
// values must therefore be made in both writers.
TEST(AgentRecordGoldens, TheResultRequestAndObjectEditsHaveTheirGoldenTexts)
{
    const auto result = model_test::sample_result();
    std::string pretty;
    result.serialize(pretty, json::TextLayout::Pretty);
    model_test::expect_golden("result.compact.json", result.body());
    model_test::expect_golden("result.pretty.json", pretty);
    EXPECT_EQ(pretty, json::to_pretty(result.to_json()));
    EXPECT_EQ(result.body(), json::to_compact(result.to_json()));
    auto read = model::MotionAgentResult::deserialize(pretty);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->body(), result.body());

    const auto request = model_test::sample_request();
    const std::string request_text = json::to_pretty(request.serialize());
    model_test::expect_golden("request.pretty.json", request_text);
    auto request_value = json::parse(request_text);
    ASSERT_TRUE(request_value);
    auto request_read = model::MotionAgentRequest::deserialize(*request_value);
    ASSERT_TRUE(request_read) << request_read.error();
    EXPECT_EQ(json::to_pretty(request_read->serialize()), request_text);
    std::string request_direct;
    {
        // The block ends the emitter's life before the string it writes into is compared.
        json::Emitter out(request_direct, json::TextLayout::Pretty);
        request.write_text(out);
    }
    EXPECT_EQ(request_direct, request_text);

    // The two edits differ only in the remove flag and the instruction, and each has a golden file
    // of its own.
    for (const bool remove : {false, true}) {
        const auto edit = model_test::sample_object_edit(remove);
        const std::string text = json::to_pretty(edit.to_json());
        model_test::expect_golden(
            remove ? "object_edit.remove.pretty.json" : "object_edit.pretty.json", text);
        const auto edit_read = model_test::must_read<model::PixiCanvasObjectEdit>(text);
        EXPECT_EQ(edit_read, edit);
        EXPECT_EQ(json::to_pretty(edit_read.to_json()), text);
    }
}

} // namespace
