// What the model sees of the tool and how a call's text is read and dispatched.

#include "project_fs_fixture.h"

#include <gmock/gmock.h>

namespace agent_fs_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hands argument texts to a started tool and compares the reply or the error with fixed text, from
// the tool's own schema through reading and dispatch to the diagnostics action. The fixture's
// call() gives a failure back as a string starting with "!", so is_object() tells success, while
// error_of() gives an unexpected success back as "(succeeded: ...)". The revision counter stays at
// 0 unless a test sets it, and "Intro" is added before start() so that code/intro.js is there to
// list.
class ProjectFsCall : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        add_scene("Intro");
        start();
    }
};

TEST_F(ProjectFsCall, TheToolPresentsItsNameDescriptionAndSchemaExactly)
{
    EXPECT_EQ(tool->name(), "project_fs");
    const std::string description = tool->description();
    // Adjacent literals join with nothing between them, so each piece must carry its own space at
    // the seam. The length check shows a lost or doubled space as a plain number before the long
    // text comparison.
    EXPECT_EQ(description.size(), 411u);
    EXPECT_EQ(description,
        "Inspect and edit existing executable Kestrovan scene code. New scene creation and timeline "
        "insertion belong "
        "exclusively to the creative-director pipeline. Project JSON, scene JSON, ids, paths, timestamps, "
        "cloud "
        "wrappers, and Three materialization are editor-owned and hidden. Use readScenes/writeScenes once "
        "for "
        "multiple existing scenes, or read/write/replace for one. Every mutation returns editor "
        "diagnostics.");
    // Comparing compact text also fixes the order of the properties and of the action names, so
    // moving one in the schema fails here even if its meaning is unchanged.
    EXPECT_EQ(json::to_compact(tool->parameters()),
        R"({"type":"object","properties":{)"
        R"("action":{"type":"string","enum":["list","stat","read","readScenes","search","write","writeScenes","replace","diagnostics"]},)"
        R"("path":{"type":"string","description":"Existing code/<id>.js path for read/write/replace. Use code for list/search."},)"
        R"("paths":{"type":"array","minItems":1,"maxItems":12,"items":{"type":"string","minLength":1},"description":"For readScenes only: existing code paths to return together in one tool call."},)"
        R"("content":{"type":"string","description":"Complete executable replacement source for write."},)"
        R"("query":{"type":"string","description":"Literal text query for search."},)"
        R"("oldText":{"type":"string","description":"Exact text to replace."},)"
        R"("newText":{"type":"string","description":"Replacement text."},)"
        R"("replaceAll":{"type":"boolean","description":"Replace every exact occurrence instead of the first."},)"
        R"("recursive":{"type":"boolean","description":"Recursively list directories."},)"
        R"("caseSensitive":{"type":"boolean","description":"Use case-sensitive literal search."},)"
        R"("revision":{"type":"integer","minimum":0,"description":"Revision returned by a mutation; used with diagnostics."},)"
        R"("writes":{"type":"array","minItems":1,"maxItems":12,"description":"For writeScenes only: complete replacements for multiple existing scene code files. Send all repaired files in one call.",)"
        R"("items":{"type":"object","properties":{"path":{"type":"string","minLength":1},"content":{"type":"string","minLength":1}},"required":["path","content"],"additionalProperties":false}}},)"
        R"("required":["action"],"additionalProperties":false})");
}

TEST_F(ProjectFsCall, ArgumentTextsThatDoNotReadFailWithTheReadersMessage)
{
    struct Case {
        std::string text;
        std::string part; // of the message after the prefix
    };
    // Null is refused for "recursive" and "paths", though the next test shows it accepted for
    // "path". A top-level array is read by position, so ["list"] fails on its length rather than
    // its type. In the same way -1 is an integer with a bad value, while 1.5 is already the wrong
    // type. The last two texts have words after the object and a missing closing brace.
    const std::vector<Case> cases = {
        {"{}", "missing field `action`"},
        {R"({"action":"list","action":"stat"})", "duplicate field `action`"},
        {R"({"action":"list","recursive":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"list","paths":null})", "invalid type: null, expected a sequence"},
        {"5", "invalid type: integer `5`, expected struct ProjectFsArgs"},
        {R"(["list"])", "invalid length 1, expected struct ProjectFsArgs with 13 elements"},
        {R"({"action":"writeScenes","writes":[5]})", "expected struct ProjectFsWriteArgs"},
        {R"({"action":"writeScenes","writes":[["code/intro.js"]]})",
            "struct ProjectFsWriteArgs with 2 elements"},
        {R"({"action":"diagnostics","revision":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"action":"diagnostics","revision":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"action":"list"} x)", ""},
        {R"({"action":"list")", ""},
    };
    for (const auto& c : cases) {
        const std::string message = error_of(c.text);
        EXPECT_THAT(message, StartsWith("failed to parse tool arguments: ")) << c.text;
        // An empty part is found in every string, so for the last two cases only the prefix is
        // really checked.
        EXPECT_THAT(message, HasSubstr(c.part)) << c.text;
    }
}

// In the array form the position gives the meaning: the action, six nulls, three booleans and a
// null. That is eleven values of the 13 the length error speaks of, so the last two can be left
// off.
TEST_F(ProjectFsCall, NullTextsUnknownKeysAndTheElevenValueArrayFormAreAccepted)
{
    for (const std::string text :
        {R"({"action":"list","path":null})", R"({"action":"list","bogus":[1,{"x":2}]})",
            R"(["list",null,null,null,null,null,null,false,false,false,null])"}) {
        const json::Value reply = call(text);
        ASSERT_TRUE(reply.is_object()) << text << ": " << json::to_compact(reply);
        // A missing or null path lists the code folder, so all three texts must give the same
        // reply. The size is taken from disk because the scene's source was written by add_scene,
        // not by this test.
        EXPECT_EQ(json::to_compact(reply),
            R"({"entries":[{"path":"code/intro.js","kind":"file","sizeBytes":)"
                + std::to_string(fs::file_size(root / "code/intro.js")) + "}]}")
            << text;
    }
}

// These texts read well and are refused later, by action name, so the message has no parse prefix.
// Names must match exactly: "List" and " list" are neither lowercased nor trimmed. The extra
// "destination" key doesn't stop the text from being read.
TEST_F(ProjectFsCall, StructureActionsAndUnknownNamesAreRefusedAndTouchNothing)
{
    const auto before = snapshot();
    for (const std::string action : {"delete", "mkdir", "move", "copy", "List", "", " list"}) {
        EXPECT_EQ(
            error_of(args({{"action", action}, {"path", "code/intro.js"}, {"destination", "code/x.js"}})),
            "This agent edits scene source only; project structure is managed by editor actions.")
            << action;
    }
    // The snapshot covers files only; the revision is a counter in memory and needs its own check.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(revision(), 0u);
}

// Unlike structured_call, these two entry points reply with text. A refusal arrives as the bare
// message, with nothing put before it.
TEST_F(ProjectFsCall, TheFrameworkRepliesWithCompactTextAndFailsWithTheMessage)
{
    auto reply = tool->call(std::string(R"({"action":"stat","path":"code"})"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(*reply, StartsWith(R"({"path":"code","kind":"directory","sizeBytes":)"));
    auto refused
        = tool->call_with_extensions(std::string(R"({"action":"read","path":"project.json"})"), {"call-1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "Project and scene JSON are editor-owned; the activeProject context already contains the timeline "
        "metadata "
        "needed by the agent.");
}

// Nothing has been written, so the counter is 0 and revision 1 lies ahead of it. The message names
// both numbers.
TEST_F(ProjectFsCall, DiagnosticsOfARevisionNotYetWrittenFailsAtOnce)
{
    EXPECT_EQ(error_of(R"({"action":"diagnostics","revision":1})"),
        "Revision 1 has not been written; the current project revision is 0.");
}

TEST_F(ProjectFsCall, DiagnosticsAnswerWithAStoredLaterReportAndCountOnlyErrorsAndWarnings)
{
    // Raising the counter by hand stands in for three writes without changing the project, so no
    // "projectChanged" goes out and the fake front end adds no report of its own. The report for 3
    // is then not ahead of the counter.
    control->handles.revision->store(3);
    const json::Object report {{"runId", run_id}, {"revision", 3},
        {"scenes",
            json::Array {
                json::Object {{"sceneId", "intro"},
                    {"diagnostics",
                        json::Array {
                            json::Object {{"severity", "error"}, {"phase", "compile"}, {"message", "a"}},
                            json::Object {{"severity", "warning"}, {"phase", "runtime"}, {"message", "b"}},
                            json::Object {{"severity", "warning"}, {"phase", "runtime"}, {"message", "c"}}}}},
                json::Object {{"sceneId", "outro"},
                    {"diagnostics",
                        json::Array {
                            json::Object {{"severity", "info"}, {"phase", "runtime"}, {"message", "d"}}}}}}}};
    // The call below depends on this report being stored, so the test stops here if the command
    // refuses it.
    ASSERT_TRUE(command("report_agent_diagnostics", json::Object {{"report", report}}));
    // Asking for revision 0 is answered by the report for 3, since a later report also covers
    // earlier writes.
    const json::Value reply = call(R"({"action":"diagnostics","revision":0})");
    ASSERT_TRUE(reply.is_object()) << json::to_compact(reply);
    // One error and two warnings are counted. The "info" entry raises neither count but is still
    // listed under its scene. Fields the report left out come back as null, even the inner sceneId
    // whose scene is named one level up.
    EXPECT_EQ(json::to_compact(reply),
        R"({"status":"complete","revision":3,"errorCount":1,"warningCount":2,"scenes":[)"
        R"({"sceneId":"intro","diagnostics":[)"
        R"({"severity":"error","phase":"compile","message":"a","sceneId":null,"line":null,"column":null,"frame":null,"sampleProgress":null},)"
        R"({"severity":"warning","phase":"runtime","message":"b","sceneId":null,"line":null,"column":null,"frame":null,"sampleProgress":null},)"
        R"({"severity":"warning","phase":"runtime","message":"c","sceneId":null,"line":null,"column":null,"frame":null,"sampleProgress":null}]},)"
        R"({"sceneId":"outro","diagnostics":[)"
        R"({"severity":"info","phase":"runtime","message":"d","sceneId":null,"line":null,"column":null,"frame":null,"sampleProgress":null}]}],)"
        R"("instruction":"Fix every error, then request diagnostics for the new write revision."})");
}

} // namespace
} // namespace agent_fs_test
