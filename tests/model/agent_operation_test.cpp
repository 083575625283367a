/*
 * Pins down how agent operations and request scopes are read from JSON, written back, and turned
 * into scene selections. The tables run through a shared helper that reads each input in several
 * forms and compares the outcome, down to the exact error text. The writing tests feed keys in
 * mixed order or as arrays and expect one fixed key order. The remaining tests build edits
 * directly and check which scenes they select.
 */
#include "model/agent_operation.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>

namespace {

using model::AgentEditOperation;
using model::AgentOperation;
using model::AgentRequestScope;
using model_test::Case;
using model_test::Form;

// After the input comes the outcome when reading text, with a position, then the outcome for an
// already parsed value, which has none. The column shows when a fault is noticed: a bad tag is
// reported at once (column 16), but a bad field only at the closing brace, as with null targets
// (column 53), since the tag may come last. Array lengths count the elements after the tag, so
// ["edit"] has length 0.
const Case operation_cases[] = {
    {"a create with the tag first", R"({"kind":"create","source":"chat"})", "ok", "ok"},
    {"the tag last and an extra key", R"({"source":"chat","x":[1],"contextSceneId":"s","kind":"create"})",
        "ok", "ok"},
    {"an edit with only its source", R"({"kind":"edit","source":"canvas"})", "ok", "ok"},
    {"null targets", R"({"kind":"edit","source":"chat","targetSceneIds":null})",
        "invalid type: null, expected a sequence at line 1 column 53",
        "invalid type: null, expected a sequence"},
    {"a null hash", R"({"kind":"edit","source":"chat","expectedCodeHash":null})", "ok", "ok"},
    {"no kind", R"({"source":"chat"})", "missing field `kind` at line 1 column 17", "missing field `kind`"},
    {"a capital tag", R"({"kind":"Create","source":"chat"})",
        "unknown variant `Create`, expected `create` or `edit` at line 1 column 16",
        "unknown variant `Create`, expected `create` or `edit`"},
    {"a source outside the enumeration", R"({"kind":"edit","source":"panel"})",
        "unknown variant `panel`, expected one of `chat`, `sceneInspector`, `canvas` at line 1 column 32",
        "unknown variant `panel`, expected one of `chat`, `sceneInspector`, `canvas`"},
    {"a repeated key", R"({"kind":"edit","source":"chat","source":"canvas"})",
        "duplicate field `source` at line 1 column 49", "ok", "duplicate field `source`"},
    {"null", "null", "invalid type: null, expected internally tagged enum AgentOperation at line 1 column 4",
        "invalid type: null, expected internally tagged enum AgentOperation"},
    {"a create array with a scene", R"(["create","chat","s1"])", "ok", "ok"},
    {"an edit array with only its tag", R"(["edit"])",
        "invalid length 0, expected struct AgentEditOperation with 4 elements at line 1 column 8",
        "invalid length 0, expected struct AgentEditOperation with 4 elements"},
    {"a create array with a fourth element", R"(["create","chat","s1",1])",
        "invalid length 3, expected 2 elements in sequence at line 1 column 24",
        "invalid length 3, expected 2 elements in sequence"},
};

TEST(AgentOperation, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AgentOperation>(operation_cases);
}

TEST(AgentOperation, IsWrittenWithTheKindFirstAndAbsentKeysLeftOut)
{
    struct Row {
        const char* in;
        const char* out;
    };
    // The third row shows that an edit writes its targetSceneId even when it is empty, while an
    // empty list of targets is left out, as an absent hash is.
    const Row rows[] = {
        {R"({"source":"chat","kind":"create"})", R"({"kind":"create","source":"chat"})"},
        {R"(["create","chat","s"])", R"({"kind":"create","source":"chat","contextSceneId":"s"})"},
        {R"({"kind":"edit","source":"chat","targetSceneIds":[]})",
            R"({"kind":"edit","source":"chat","targetSceneId":""})"},
        {R"({"expectedCodeHash":"h","targetSceneIds":["a","b"],"targetSceneId":"a","source":"sceneInspector","kind":"edit"})",
            R"({"kind":"edit","source":"sceneInspector","targetSceneId":"a","targetSceneIds":["a","b"],"expectedCodeHash":"h"})"},
    };
    for (const Row& row : rows) {
        auto operation = model_test::must_read<AgentOperation>(row.in);
        EXPECT_EQ(json::to_compact(operation.to_json()), row.out);
        // Reading the written form back must give an equal operation, so whatever the writer
        // leaves out has to be what the reader fills in by default.
        EXPECT_EQ(model_test::must_read<AgentOperation>(row.out, Form::Value), operation);
    }
}

// Builds an edit without a hash directly, so that the tests below do not depend on the JSON
// reader.
AgentOperation edit(std::string target, std::vector<std::string> targets)
{
    return AgentOperation {AgentEditOperation {
        model::AgentEditOperationSource::Chat, std::move(target), std::move(targets), {}}};
}

// Blank ids count as chosen here, in contrast to the resolved targets below. A non-empty target
// wins; otherwise the first entry of the list is taken even if it is itself empty, so {"", "b"}
// gives "" and not "b".
TEST(AgentOperation, TheSelectedSceneTestsForEmptinessOnly)
{
    EXPECT_EQ(edit(" ", {}).selected_scene_id(), " ");
    EXPECT_EQ(edit("", {"", "b"}).selected_scene_id(), "");
    EXPECT_EQ(edit("", {}).selected_scene_id(), std::nullopt);
    EXPECT_EQ(
        model_test::must_read<AgentOperation>(R"({"kind":"create","source":"chat"})").selected_scene_id(),
        std::nullopt);
    // A context scene that is present but empty is returned as it is; only an absent one gives no
    // value.
    EXPECT_EQ(model_test::must_read<AgentOperation>(R"(["create","chat",""])").selected_scene_id(), "");
}

TEST(AgentEditOperation, ResolvedTargetsDropBlanksAndExactRepeatsOnly)
{
    auto body = [](const AgentOperation& op) { return std::get<AgentEditOperation>(op.body); };
    // A list with entries replaces the single target, so "x" does not appear. The blank entry and
    // the second "a" go, "A" stays because case matters, and "b " keeps its space: ids are tested
    // for blankness but not trimmed.
    EXPECT_EQ(body(edit("x", {"a", " \t", "a", "A", "b "})).resolved_target_scene_ids(),
        (std::vector<std::string> {"a", "A", "b "}));
    // The list decides even when nothing in it survives: there is no fall back to "valid". A
    // no-break space counts as blank too.
    EXPECT_TRUE(body(edit("valid", {"", "\u00a0"})).resolved_target_scene_ids().empty());
    EXPECT_EQ(body(edit("t", {})).resolved_target_scene_ids(), (std::vector<std::string> {"t"}));
    EXPECT_TRUE(body(edit("  ", {})).resolved_target_scene_ids().empty());
}

// The allowed sources depend on the kind: "chat" is fine for a chat scope but refused for a locked
// edit, which also cannot do without its target.
const Case scope_cases[] = {
    {"a chat scope", R"({"kind":"chat","source":"chat","selectedSceneId":"s","selectedClipId":null})", "ok",
        "ok"},
    {"a locked edit without a target", R"({"kind":"lockedEdit","source":"canvas"})",
        "missing field `targetSceneId` at line 1 column 39", "missing field `targetSceneId`"},
    {"a locked edit from the chat", R"({"kind":"lockedEdit","source":"chat","targetSceneId":"s"})",
        "unknown variant `chat`, expected `sceneInspector` or `canvas` at line 1 column 57",
        "unknown variant `chat`, expected `sceneInspector` or `canvas`"},
    {"a locked edit array", R"(["lockedEdit","canvas","s"])", "ok", "ok"},
    {"a locked edit array without its target", R"(["lockedEdit","canvas"])",
        "invalid length 1, expected struct variant AgentRequestScope::LockedEdit with 3 elements at line 1 "
        "column 23",
        "invalid length 1, expected struct variant AgentRequestScope::LockedEdit with 3 elements"},
    {"a string", R"("chat")",
        "invalid type: string \"chat\", expected internally tagged enum AgentRequestScope at line 1 column 6",
        "invalid type: string \"chat\", expected internally tagged enum AgentRequestScope"},
};

TEST(AgentRequestScope, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<AgentRequestScope>(scope_cases);
}

TEST(AgentRequestScope, IsWrittenWithTheKindFirst)
{
    auto scope = model_test::must_read<AgentRequestScope>(
        R"({"targetSceneId":"s","source":"canvas","kind":"lockedEdit"})");
    EXPECT_EQ(
        json::to_compact(scope.to_json()), R"({"kind":"lockedEdit","source":"canvas","targetSceneId":"s"})");
    // The array gives the kind, the source, the scene and the clip by position. The null scene
    // holds the place for the clip and is left out when written.
    auto chat = model_test::must_read<AgentRequestScope>(R"(["chat","chat",null,"c:1"])");
    EXPECT_EQ(json::to_compact(chat.to_json()), R"({"kind":"chat","source":"chat","selectedClipId":"c:1"})");
}

} // namespace
