/*
 * Drives the application with whole request lines, as a caller would send them, and compares the
 * reply or error text exactly, so a changed message or a changed order of checks fails here. A
 * message also shows how far a request got: "invalid args" comes from binding, while a text such
 * as "Open or create a project first." shows that binding passed and the command itself answered.
 * A few tests go round the request line: the command table and the endpoint check are called
 * directly, and the out-of-memory test hands its own commands to app::serve. Each test that needs
 * an application builds its own harness.
 */
#include "app/dispatcher.h"
#include "app/headless.h"
#include "platform/json/reader.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Harness = test_support::HeadlessHarness;

} // namespace

TEST(CommandTable, HoldsTheSixtyEightCommandsWithTheirKinds)
{
    auto table = app::command_table();
    // An assertion that ends the test, because front() and back() below need a table that is not
    // empty.
    ASSERT_EQ(table.size(), 68u);
    EXPECT_EQ(table.front().name, "open_new_window");
    EXPECT_EQ(table.back().name, "open_project");
    // With 68 rows, 38 synchronous ones leave 30 of the other kind. Adding a command, or changing
    // the kind of one, means changing the numbers here too.
    auto sync
        = std::count_if(table.begin(), table.end(), [](auto& c) { return c.kind == app::CommandKind::Sync; });
    EXPECT_EQ(sync, 38);
    std::set<std::string_view> names;
    for (const auto& command : table) {
        // The bounds are inclusive: "add_scene" has 9 characters and just meets the lower one.
        EXPECT_GE(command.name.size(), 9u) << command.name;
        EXPECT_LE(command.name.size(), 32u) << command.name;
        names.insert(command.name);
    }
    // The set drops repeated names, so a size below 68 means that two rows share one.
    EXPECT_EQ(names.size(), 68u);
}

// Names are matched whole and as sent. The trailing space of the second request is kept, which is
// why its error has two spaces before "not found", and "open" does not find open_project although
// it is the start of that name.
TEST(Dispatcher, NamesThatDifferInCaseOrSpacingAreNotCommands)
{
    Harness h;
    EXPECT_EQ(h.error_of(R"({"id":1,"cmd":"Open_project","args":{}})"), "command Open_project not found");
    EXPECT_EQ(h.error_of(R"({"id":2,"cmd":"open_project ","args":{}})"), "command open_project  not found");
    EXPECT_EQ(h.error_of(R"({"id":3,"cmd":"open","args":{}})"), "command open not found");
}

TEST(Dispatcher, ArgumentsAreBoundInDeclaredOrderWithTheReadersMessage)
{
    struct Case {
        const char* line;
        const char* error;
    };
    // Each case breaks one rule of binding. For width, the text "1920" is not converted, -1 is an
    // integer outside the range, and 1920.0 is refused as floating point although it is whole.
    // Null does not stand in for a required string. Records differ in whether they take an array:
    // SceneSettingsInput reads one by position and objects only to 3 elements instead of 4, while
    // ProjectManifest refuses any sequence, even an empty one.
    const Case cases[] = {
        {R"({"cmd":"create_project","args":{"name":"n","width":1,"height":1}})",
            "invalid args `parentPath` for command `create_project`: command create_project missing required "
            "key parentPath"},
        {R"({"cmd":"create_project","args":{"parentPath":"/tmp","name":"n","width":"1920","height":1}})",
            "invalid args `width` for command `create_project`: invalid type: string \"1920\", expected u32"},
        {R"({"cmd":"create_project","args":{"parentPath":"/tmp","name":"n","width":-1,"height":1}})",
            "invalid args `width` for command `create_project`: invalid value: integer `-1`, expected u32"},
        {R"({"cmd":"create_project","args":{"parentPath":"/tmp","name":"n","width":1920.0,"height":1}})",
            "invalid args `width` for command `create_project`: invalid type: floating point `1920.0`, "
            "expected u32"},
        {R"({"cmd":"create_project","args":{"parentPath":"/tmp","name":null,"width":1,"height":1}})",
            "invalid args `name` for command `create_project`: invalid type: null, expected a string"},
        // The first key that fails wins; later keys are not looked at.
        {R"({"cmd":"save_scene_code","args":{"code":5}})",
            "invalid args `sceneId` for command `save_scene_code`: command save_scene_code missing required "
            "key sceneId"},
        {R"({"cmd":"cloud_cancel_sync","args":{}})",
            "invalid args `operationId` for command `cloud_cancel_sync`: command cloud_cancel_sync missing "
            "required key operationId"},
        {R"({"cmd":"set_telemetry_consent","args":{"enabled":"yes"}})",
            "invalid args `enabled` for command `set_telemetry_consent`: invalid type: string \"yes\", "
            "expected a boolean"},
        {R"({"cmd":"import_assets","args":{"sourcePaths":["a",1]}})",
            "invalid args `sourcePaths` for command `import_assets`: invalid type: integer `1`, expected a "
            "string"},
        {R"({"cmd":"run_motion_agent","args":{"request":{"runId":"r","message":"m","provider":"openai","model":"g","operation":{"kind":"create","source":"chat"}},"onEvent":"not a channel"}})",
            "invalid args `onEvent` for command `run_motion_agent`: expected a channel reference (the text "
            "\"$channel\")"},
        // An asynchronous command is handled at once; its binding error arrives from its task.
        {R"({"cmd":"finish_export","args":{}})",
            "invalid args `sessionId` for command `finish_export`: command finish_export missing required "
            "key sessionId"},
        // Record arguments are read by their record's reader.
        {R"({"cmd":"add_scene","args":{"input":{"durationFrames":90}}})",
            "invalid args `input` for command `add_scene`: missing field `name`"},
        {R"({"cmd":"update_scene_settings","args":{"input":["s1","N",""]}})",
            "invalid args `input` for command `update_scene_settings`: invalid length 3, expected struct "
            "SceneSettingsInput with 4 elements"},
        {R"({"cmd":"save_project_manifest","args":{"manifest":[]}})",
            "invalid args `manifest` for command `save_project_manifest`: invalid type: sequence, expected "
            "struct ProjectManifest"},
        {R"({"cmd":"cloud_run_managed_agent","args":{"request":{"runId":"r","message":"m","provider":"openai","model":"g","operation":{"kind":"create","source":"chat"}},"project":{"root":"/p","scenes":[]}}})",
            "invalid args `project` for command `cloud_run_managed_agent`: missing field `manifest`"},
        // A raw body where JSON arguments are expected.
        {R"({"cmd":"open_project","bodyBase64":"AAEC"})",
            "invalid args `projectPath` for command `open_project`: command open_project expected a value "
            "for key projectPath but the IPC call used a bytes payload"},
    };
    Harness h;
    // One harness serves all cases. Each fails while its arguments are bound, so no command gets
    // as far as changing something the next case could see.
    for (const auto& c : cases)
        EXPECT_EQ(h.error_of(c.line), c.error) << c.line;
}

// Binding cannot be observed directly here, so the tests look for the error the command gives
// after it. Had a missing or null optional key been refused, the text would begin with "invalid
// args" instead.
TEST(Dispatcher, OptionalArgumentsMayBeMissingOrNullAndExtraMembersAreIgnored)
{
    Harness h;
    const char* lines[] = {
        R"({"cmd":"list_agent_messages","args":{}})",
        R"({"cmd":"list_agent_messages","args":{"conversationId":null,"debug":true}})",
    };
    // Bound without a conversation id, the listing itself looks for the open project.
    for (const char* line : lines)
        EXPECT_EQ(h.error_of(line), "Open or create a project first.") << line;
    // Bound without videoMetadata, the import itself refuses the empty selection.
    for (const char* line : {R"({"cmd":"import_assets","args":{"sourcePaths":[]}})",
             R"({"cmd":"import_assets","args":{"sourcePaths":[],"videoMetadata":null}})"})
        EXPECT_EQ(h.error_of(line), "Choose between 1 and 32 assets at a time.") << line;
    // Optional covers a missing key or null, not a value of the wrong type. The empty list fails
    // in binding, before the command can complain about the empty sourcePaths.
    EXPECT_EQ(h.error_of(R"({"cmd":"import_assets","args":{"sourcePaths":[],"videoMetadata":[]}})"),
        "invalid args `videoMetadata` for command `import_assets`: invalid type: sequence, expected a map");
}

TEST(Dispatcher, ChannelArgumentsBecomeChannels)
{
    Harness h;
    // The text "$channel" is what binds as a channel; other text is refused, as the
    // run_motion_agent case above shows. Exactly one line is expected, so nothing is sent on the
    // channel before the error reply, which carries the request's id.
    auto lines = h.run(R"({"id":"r","cmd":"resume_motion_agent","args":{"runId":"x","onEvent":"$channel"}})");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"id":"r","ok":false,"error":"Open or create a project first."})");
}

TEST(Dispatcher, RawBodyCommandsCheckTheirHeadersFirst)
{
    struct Case {
        const char* line;
        const char* error;
    };
    // The cases follow the order of the checks. A frame needs its session header, then a valid
    // index, then a binary body; the third case has good headers and fails only on the body. Its
    // capitalised header names show that case does not matter there. An encoded export is checked
    // for its extension first, so "clip" fails without one, and then for content that fits the
    // extension. "clip.WEBM" shows that the extension's case does not matter either.
    const Case cases[] = {
        {R"({"cmd":"write_export_frame","args":{}})", "Export frame is missing its session header."},
        {R"({"cmd":"write_export_frame","headers":{"x-kestrovan-export-session":"s","x-kestrovan-frame-index":"-1"},"bodyBase64":"AAAA"})",
            "Export frame has an invalid index header."},
        {R"({"cmd":"write_export_frame","headers":{"X-Kestrovan-Export-Session":"s","X-Kestrovan-Frame-Index":"7"},"args":{}})",
            "Export frames must use binary IPC."},
        {R"({"cmd":"save_encoded_export","headers":{"x-kestrovan-export-name":"clip"},"bodyBase64":"AAAA"})",
            "Encoded exports must use MP4, MOV, WebM, or GIF."},
        {R"({"cmd":"save_encoded_export","headers":{"x-kestrovan-export-name":"clip.gif"},"bodyBase64":"R0lGODhh"})",
            "Encoded export is not a valid gif file."},
        // With every check passed, the operation looks for the open project.
        {R"({"cmd":"save_encoded_export","headers":{"x-kestrovan-export-name":"clip.WEBM"},"bodyBase64":"GkXfow=="})",
            "Open or create a project first."},
    };
    Harness h;
    for (const auto& c : cases)
        EXPECT_EQ(h.error_of(c.line), c.error) << c.line;
}

// Three stages can refuse a line: text that is not JSON, JSON that is not an object, and an object
// without "cmd". Each still gets an error reply instead of silence.
TEST(Driver, MalformedRequestLinesAreAnsweredWithAnError)
{
    Harness h;
    EXPECT_EQ(
        h.error_of("{"), "Could not read the request line: EOF while parsing an object at line 1 column 1");
    EXPECT_EQ(h.error_of("[1]"), "A request line must be a JSON object.");
    EXPECT_EQ(h.error_of(R"({"id":7})"), "A request needs its command name as the text \"cmd\".");
}

TEST(Driver, EndpointOverridesAcceptHttpsOrLoopbackHttpOnly)
{
    EXPECT_EQ(app::checked_endpoint_origin("X", "http://127.0.0.1:8080/").value(), "http://127.0.0.1:8080");
    EXPECT_EQ(app::checked_endpoint_origin("X", "https://example.test").value(), "https://example.test");
    EXPECT_EQ(app::checked_endpoint_origin("X", "http://[::1]:9").value(), "http://[::1]:9");
    EXPECT_FALSE(app::checked_endpoint_origin("X", "http://example.test"));
    EXPECT_FALSE(app::checked_endpoint_origin("X", "http://127.0.0.1.example.test"));
    EXPECT_FALSE(app::checked_endpoint_origin("X", "https://example.test/path"));
    EXPECT_FALSE(app::checked_endpoint_origin("X", "ftp://127.0.0.1"));
}

TEST(Dispatcher, ListingAssetsWithoutAProjectAsksForOne)
{
    Harness h;
    EXPECT_EQ(h.error_of(R"({"cmd":"list_assets","args":{}})"), "Open or create a project first.");
}

TEST(Dispatcher, OpenNewWindowStartsTheEditorAgainWithoutWaiting)
{
    test_support::TempDir dir;
    auto marker = dir.path() / "started";
    auto script = dir.path() / "editor.sh";
    {
        // The script writes its argument count, and ">>" appends, so two starts leave two lines.
        // The file is closed before it is run, since the text must be flushed and Linux can refuse
        // to execute a file still open for writing. A file made by fopen is not executable, hence
        // the permissions.
        std::FILE* file = std::fopen(script.c_str(), "w");
        std::fprintf(file, "#!/bin/sh\necho \"$#\" >> '%s'\n", marker.c_str());
        std::fclose(file);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    Harness h;
    h.app().set_editor_executable(script);
    EXPECT_EQ(h.run(R"({"id":1,"cmd":"open_new_window"})"),
        std::vector<std::string> {R"({"id":1,"ok":true,"reply":null})"});
    EXPECT_EQ(h.run(R"({"id":2,"cmd":"open_new_window"})"),
        std::vector<std::string> {R"({"id":2,"ok":true,"reply":null})"});
    // Both children ran without arguments. They are detached, so their lines in the marker are the
    // only sign that they ran.
    test_support::eventually([&] { return test_support::read_text(marker) == "0\n0\n"; });
    // Compares the text once more, so that a failure prints what the marker holds.
    EXPECT_EQ(test_support::read_text(marker), "0\n0\n");

    // Not waiting for the child does not hide a failed start: a path that does not exist is still
    // reported in the reply to the command.
    h.app().set_editor_executable(dir.path() / "missing");
    EXPECT_EQ(h.error_of(R"({"cmd":"open_new_window"})"),
        "Could not open a new Kestrovan window: No such file or directory (os error 2)");
}

TEST(Dispatcher, ACommandThatRunsOutOfMemoryRepliesWithItsErrorAndTheEditorGoesOn)
{
    Harness h;
    // These commands are not in the table; their handlers only throw. std::bad_array_new_length
    // derives from std::bad_alloc, so both are expected to end in the same message, whatever the
    // command's kind.
    const app::CommandSpec cases[] = {
        {"starving_command", app::CommandKind::Sync,
            [](app::Invocation&) -> Result<bridge::Reply> { throw std::bad_alloc(); }},
        // A length computed past what can be allocated.
        {"oversized_command", app::CommandKind::Async,
            [](app::Invocation&) -> Result<bridge::Reply> { throw std::bad_array_new_length(); }},
    };
    for (const auto& command : cases) {
        std::vector<bridge::Reply> replies;
        // The respond callback writes into `replies` by reference, and the list is read as soon as
        // serve returns, without a wait. The reply must therefore be given before serve returns,
        // for the Async kind as well, and exactly once.
        bridge::Call call {.command = std::string(command.name),
            .body = json::Value(json::Object {}),
            .headers = {},
            .open_channel = {},
            .respond = [&](bridge::Reply reply) { replies.push_back(std::move(reply)); }};
        app::serve(command, h.state(), h.app(), call);
        ASSERT_EQ(replies.size(), 1u) << command.name;
        EXPECT_EQ(replies[0].kind, bridge::Reply::Kind::Error) << command.name;
        EXPECT_EQ(replies[0].data,
            "Could not run " + std::string(command.name) + ": there was not enough memory for it.");
    }
    // The same application answers the next command.
    const auto status = h.call("get_telemetry_status", {});
    EXPECT_TRUE(status) << status.error();
}
