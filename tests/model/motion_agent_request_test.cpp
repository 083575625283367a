/*
 * Pins the JSON shape of a motion agent request: which keys are required, which may be null, how
 * short or long the array form may be, and what is written back. A table of documents with
 * expected outcomes covers accepted and refused input. The other tests go from parsed text through
 * `deserialize` to `serialize`, and check the result as compact text or by reading it again and
 * comparing the two requests. Empty lists, null optionals and an unknown key disappear on the way,
 * so the output can be shorter than the input.
 */
#include "model/motion_agent_request.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using model::MotionAgentRequest;
using model_test::Case;

// These 33 bytes count in the expected columns. In the null history row 71 bytes come before the
// operation and `,"history":null` adds 15, so the null ends at column 71 + 33 + 15 = 119.
const std::string operation = R"({"kind":"create","source":"chat"})";

// The request is read from a parsed value only (the command argument); the value and buffered
// outcomes are what matter, the text outcomes show the positions.
const Case request_cases[] = {
    {"the five required keys",
        R"({"runId":"r","message":"m","provider":"openai","model":"gpt","operation":)" + operation + "}",
        "ok", "ok"},
    {"optional values given as null",
        R"({"runId":"r","conversationId":null,"message":"m","skillSelection":null,"provider":"openai","model":"g","operation":)"
            + operation + R"(,"requestScope":null,"websiteProfileId":null,"visualEdit":null})",
        "ok", "ok"},
    {"a null operation", R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":null})",
        "invalid type: null, expected internally tagged enum AgentOperation at line 1 column 75",
        "invalid type: null, expected internally tagged enum AgentOperation"},
    {"no operation", R"({"runId":"r","message":"m","provider":"openai","model":"g"})",
        "missing field `operation` at line 1 column 59", "missing field `operation`"},
    {"no run id and no message", R"({"provider":"openai","model":"g","operation":)" + operation + "}",
        "missing field `runId` at line 1 column 79", "missing field `runId`"},
    {"null history",
        R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":)" + operation
            + R"(,"history":null})",
        "invalid type: null, expected a sequence at line 1 column 119",
        "invalid type: null, expected a sequence"},
    {"null references",
        R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":)" + operation
            + R"(,"references":null})",
        "invalid type: null, expected a sequence at line 1 column 122",
        "invalid type: null, expected a sequence"},
    {"a provider in capitals",
        R"({"runId":"r","message":"m","provider":"OpenAI","model":"g","operation":)" + operation + "}",
        "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama`, "
        "`openai_compatible` at line 1 column 46",
        "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama`, "
        "`openai_compatible`"},
    {"a reference with a negative size",
        R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":)" + operation
            + R"(,"references":[{"path":"p","name":"n","type":"image","mimeType":"image/png","sizeBytes":-1}]})",
        "invalid value: integer `-1`, expected u64 at line 1 column 194",
        "invalid value: integer `-1`, expected u64"},
    {"a reference with a fractional size",
        R"({"runId":"r","message":"m","provider":"openai","model":"g","operation":)" + operation
            + R"(,"references":[{"path":"p","name":"n","type":"image","mimeType":"image/png","sizeBytes":1.5}]})",
        "invalid type: floating point `1.5`, expected u64 at line 1 column 195",
        "invalid type: floating point `1.5`, expected u64"},
    {"a repeated key",
        R"({"runId":"r","runId":"s","message":"m","provider":"openai","model":"g","operation":)" + operation
            + "}",
        "duplicate field `runId` at line 1 column 20", "ok", "duplicate field `runId`"},
    {"an array of eight", R"(["r",null,"m",null,[],"openai","g",)" + operation + "]", "ok", "ok"},
    {"an array of seven", R"(["r",null,"m",null,[],"openai","g"])",
        "invalid length 7, expected struct MotionAgentRequest with 15 elements at line 1 column 35",
        "invalid length 7, expected struct MotionAgentRequest with 15 elements"},
    {"an array of one", R"(["r"])",
        "invalid length 2, expected struct MotionAgentRequest with 15 elements at line 1 column 5",
        "invalid length 2, expected struct MotionAgentRequest with 15 elements"},
    {"an empty array", "[]",
        "invalid length 0, expected struct MotionAgentRequest with 15 elements at line 1 column 2",
        "invalid length 0, expected struct MotionAgentRequest with 15 elements"},
    {"an array of sixteen",
        R"(["r",null,"m",null,[],"openai","g",)" + operation + R"(,null,[],[],[],null,[],null,1])",
        "trailing characters at line 1 column 97", "invalid length 16, expected fewer elements in array",
        "invalid length 16, expected 15 elements in sequence"},
    {"a string", R"("request")",
        "invalid type: string \"request\", expected struct MotionAgentRequest at line 1 column 9",
        "invalid type: string \"request\", expected struct MotionAgentRequest"},
};

// Null is accepted for optional members such as `conversationId`, but not for `history` or
// `references`: those lists may be left out, yet once given they have to be sequences. When
// several required keys are missing, the first in writing order is named, so a request without
// `runId` and `message` reports `runId`.
TEST(MotionAgentRequest, EachCaseReadsAsTheRulesSayInEveryForm)
{
    // For a short array, the length in the error is the position, counted from 0, of the first
    // required value that is missing. `["r"]` fills position 0, position 1 is the optional
    // `conversationId`, and position 2 is the required `message`, so the error says 2 although the
    // array holds one value. Eight values are enough because `operation`, at position 7, is the
    // last required one; a sixteenth is too many.
    model_test::expect_cases<MotionAgentRequest>(request_cases);
}

TEST(MotionAgentRequest, TheRequiredKeysAloneAreWrittenBackAloneAndInOrder)
{
    // Two shapes of the same request. The object has its keys out of order, an empty `history` and
    // an unknown `x`; the array has to fill the optional positions with null or an empty list to
    // reach the later required ones. None of these additions may show in the output.
    for (const char* text :
        {R"({"operation":{"kind":"create","source":"chat"},"model":"g","provider":"gemini","message":"m","runId":"r","history":[],"x":1})",
            R"(["r",null,"m",null,[],"gemini","g",{"kind":"create","source":"chat"}])"}) {
        auto parsed = json::parse(text);
        // A failed assert leaves the test here, before an empty result is dereferenced.
        ASSERT_TRUE(parsed);
        auto request = MotionAgentRequest::deserialize(*parsed);
        ASSERT_TRUE(request) << request.error();
        EXPECT_TRUE(request->history.empty());
        EXPECT_FALSE(request->conversation_id);
        // The literal fixes the order as well: `runId` comes first although the object above has
        // it fifth.
        EXPECT_EQ(json::to_compact(request->serialize()),
            R"({"runId":"r","message":"m","provider":"gemini","model":"g","operation":{"kind":"create","source":"chat"}})");
    }
}

TEST(MotionAgentRequest, AFullRequestReadsBackFromItsOwnValue)
{
    // The resolved skill and the history turn are given as arrays, the reference and the
    // diagnostic as objects, so nested records are read in both shapes.
    const std::string text
        = R"({"runId":"run-7","conversationId":"c","message":"Make it pop",)"
          R"("skillSelection":{"mode":"manual","constraintSkillIds":[]},)"
          R"("resolvedSkills":[["id","n","cat","2.0.0","auto","fp"]],"provider":"ollama","model":"m",)"
          R"("operation":{"kind":"edit","source":"chat","targetSceneId":"s"},)"
          R"("requestScope":{"kind":"chat","source":"chat"},"history":[["user","hi"]],)"
          R"("mentionedAssetPaths":["assets/a.png"],)"
          R"("references":[{"path":"p","name":"n","type":"image","mimeType":"image/png","sizeBytes":3}],)"
          R"("websiteProfileId":"w","diagnostics":[{"severity":"error","phase":"compile","message":"x"}]})";
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    auto request = MotionAgentRequest::deserialize(*parsed);
    ASSERT_TRUE(request) << request.error();
    const json::Value written = request->serialize();
    // Index 3 is `skillSelection` only because the run id, conversation id and message are all
    // written before it; without a conversation id it would move to index 2. The empty
    // `constraintSkillIds` from the input is dropped on writing.
    EXPECT_EQ(json::to_compact(written.as_object().members()[3].value), R"({"mode":"manual"})");
    auto again = MotionAgentRequest::deserialize(written);
    ASSERT_TRUE(again) << again.error();
    // The requests are compared and not the texts, because the written form lacks the empty list
    // and so can't equal the input.
    EXPECT_EQ(*again, *request);
}

} // namespace
