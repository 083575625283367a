// The editor in a real window: the built executable under Xvfb, observed through its test report
// (KESTROVAN_TEST_REPORT) and driven by a script run in its page (KESTROVAN_TEST_SCRIPT).

#include "platform/json/reader.h"
#include "platform/process.h"
#include "shell/assets/assets.h"
#include "support/child_sanitizers.h"
#include "support/editor_session.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A hang guard: under the sanitizers on a busy machine, the editor and WebKit's processes can take
// most of a minute to show the page.
constexpr auto run_deadline = 200s;
const fs::path window_binary_dir = KESTROVAN_BINARY_DIR;

// Waits (on the child, so an early exit ends the wait) until the report holds `name`.
std::vector<json::Value> wait_for_event(EditorRun& run, std::string_view name)
{
    auto deadline = Clock::now() + run_deadline;
    while (Clock::now() < deadline) {
        auto events = read_report(run.report);
        if (find_event(events, name)) return events;
        auto ended = run.editor.wait_for(100ms);
        if (!ended || *ended) {
            ADD_FAILURE() << "the editor ended before reporting " << name << ": "
                          << (ended && *ended ? (*ended)->text() : std::string("cannot wait"));
            return events;
        }
    }
    ADD_FAILURE() << "no " << name << " event within " << run_deadline.count() << " s";
    return read_report(run.report);
}

// Runs a program on the display and returns its standard output.
Result<std::string> run_capturing(
    const fs::path& program, std::vector<std::string> args, const std::string& display)
{
    process::Options options;
    options.program = program.string();
    options.args = std::move(args);
    options.env = {{"DISPLAY", display}};
    options.stdin_mode = process::Stdio::Null;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Null;
    auto child = TRY(process::Child::spawn(options));
    auto out = TRY(process::read_bounded(child.take_stdout(), 1 << 20));
    auto status = TRY(child.wait());
    if (!status.success()) return fail(program.string() + " ended with " + status.text());
    return out.bytes;
}

// The page's background, not the window's light one nor the bare root window's black. ImageMagick's text form
// of one pixel: "0,0: (4369,4883,6168)  #111113131818  srgb(17,19,24)".
bool is_dark_pixel(const std::string& text)
{
    size_t open = text.find("0,0: (");
    unsigned red = 0, green = 0, blue = 0;
    if (open == std::string::npos
        || std::sscanf(text.c_str() + open, "0,0: (%u,%u,%u)", &red, &green, &blue) != 3)
        return false;
    // Dark, but not the black of the bare root window.
    return red + green + blue > 0 && red + green + blue < 3 * 65535 / 4;
}

class EditorWindow : public testing::Test {
protected:
    void SetUp() override
    {
        auto xvfb = find_program("Xvfb");
        if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: the real-window test needs it (package xvfb).";
        auto display = start_display(*xvfb);
        ASSERT_TRUE(display) << display.error();
        m_display.emplace(std::move(*display));
    }

    std::optional<VirtualDisplay> m_display;
    test_support::TempDir m_home;
};

// Drives the page once its start-up call is answered; every probe catches its own failure so
// that the result shows each reply.
constexpr const char* probe_script = R"js(
const k = window.kestrovan;
const attempt = async (call) => { try { return {ok: await call()}; } catch (e) { return {error: e.message}; } };
const rawFetch = async (url, init) => {
    const response = await fetch(url, init);
    return {status: response.status, type: response.headers.get('Content-Type'), text: await response.text()};
};
const out = {};
out.title = document.title;
out.telemetryPanel = document.getElementById('telemetry-status').textContent;
out.info = await attempt(() => k.invoke('plugin:app|info'));
out.refusedBuiltin = await attempt(() => k.invoke('plugin:window|set_title', {title: 'x'}));
out.refusedSaveDialog = await attempt(() => k.invoke('plugin:dialog|save'));
out.dialogBadArgs = await attempt(() => k.invoke('plugin:dialog|open', {directory: 'yes'}));
out.unknownCase = await attempt(() => k.invoke('Get_telemetry_status'));
out.badJson = await rawFetch('ipc://localhost/get_telemetry_status',
    {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{"a":'});
const frameHeaders = {'x-kestrovan-export-session': 's1', 'x-kestrovan-frame-index': '+7'};
const frame = new Uint8Array(24 * 1024 * 1024);
out.rawFrame = await attempt(() => k.invokeRaw('write_export_frame', frame, frameHeaders));
out.jsonFrame = await rawFetch('ipc://localhost/write_export_frame',
    {method: 'POST', headers: {...frameHeaders, 'Content-Type': 'application/json'}, body: '{}'});
const agentRequest = {runId: 'r', message: 'm', provider: 'openai', model: 'g',
    operation: {kind: 'create', source: 'chat'}};
out.asyncWithChannel = await attempt(() => k.invoke('run_motion_agent',
    {request: agentRequest, onEvent: k.channel(() => {})}));
out.asyncBadChannel = await attempt(() => k.invoke('run_motion_agent', {request: agentRequest, onEvent: 'x'}));
out.assetOutside = await new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve('loaded');
    image.onerror = () => resolve('refused');
    image.src = 'asset://localhost/' + encodeURIComponent('/etc/hostname');
});
out.secondPage = await rawFetch('kestrovan://localhost/index.html');
out.viewport = {width: window.innerWidth, height: window.innerHeight};
return out;
)js";

std::string error_of(const json::Value& result, std::string_view probe)
{
    const json::Value& error = member(member(result, probe), "error");
    return error.is_string() ? error.as_string() : "(no error: " + std::string(probe) + ")";
}

} // namespace

TEST_F(EditorWindow, ServesThePageAndAnswersItsCallsThroughTheRealTransport)
{
    auto run = start_editor(window_binary_dir, *m_display, m_home.path(), probe_script);
    ASSERT_TRUE(run) << run.error();
    auto events = wait_for_event(*run, "script");
    const json::Value* script = find_event(events, "script");
    ASSERT_TRUE(script) << "no script result";
    ASSERT_FALSE(script->find("error")) << text_of(script, "error");
    const json::Value& result = member(*script, "result");

    // The page's start-up call went through the ipc scheme, and the page shows its answer.
    const json::Value* startup = find_event(
        events, "ipc", [](const json::Value& e) { return text_of(&e, "command") == "get_telemetry_status"; });
    ASSERT_TRUE(startup);
    auto startup_body = json::parse(text_of(startup, "body"));
    ASSERT_TRUE(startup_body);
    EXPECT_EQ(text_of(startup, "contentType"), "application/json");
    if (member(*startup, "status").as_unsigned() == 200) {
        EXPECT_EQ(member(*startup_body, "preference").as_string(), "denied");
        EXPECT_EQ(member(result, "title").as_string(), "Kestrovan \u2014 ready");
        auto panel = json::parse(member(result, "telemetryPanel").as_string());
        ASSERT_TRUE(panel) << member(result, "telemetryPanel").as_string();
        EXPECT_EQ(*panel, *startup_body);
    } else {
        // A core whose command table does not serve the command yet: the page shows the error.
        EXPECT_EQ(member(*startup, "status").as_unsigned(), 400u);
        EXPECT_EQ(
            member(result, "title").as_string(), "Kestrovan \u2014 error: " + startup_body->as_string());
    }

    // Built-ins: the identity is there; anything outside the grant is refused; names are exact.
    EXPECT_EQ(member(member(member(result, "info"), "ok"), "name").as_string(), "Kestrovan");
    EXPECT_EQ(member(member(member(result, "info"), "ok"), "version").as_string(), "0.1.9");
    EXPECT_EQ(member(member(member(result, "info"), "ok"), "identifier").as_string(), "com.kestrovan.studio");
    EXPECT_EQ(error_of(result, "refusedBuiltin"), "window.set_title not allowed");
    EXPECT_EQ(error_of(result, "refusedSaveDialog"), "dialog.save not allowed");
    EXPECT_EQ(error_of(result, "dialogBadArgs"),
        "invalid args `directory` for command `plugin:dialog|open`: expected a boolean");
    EXPECT_EQ(error_of(result, "unknownCase"), "command Get_telemetry_status not found");

    // A body that is not JSON is answered with the reader's text as a JSON string, status 400.
    const json::Value& bad_json = member(result, "badJson");
    EXPECT_EQ(member(bad_json, "status").as_unsigned(), 400u);
    EXPECT_EQ(member(bad_json, "text").as_string(), R"("EOF while parsing a value at line 1 column 5")");

    // A raw body reaches the command as bytes, all of it; the same headers with JSON do not.
    // A raw frame reaches the export operation whole, which then finds no such session.
    EXPECT_EQ(error_of(result, "rawFrame"), "Export session is missing or already complete.");
    const json::Value* frame = find_event(
        events, "ipc", [](const json::Value& e) { return text_of(&e, "command") == "write_export_frame"; });
    ASSERT_TRUE(frame);
    EXPECT_EQ(member(*frame, "requestBytes").as_unsigned(), 24u * 1024 * 1024);

    // Each call is reported when it reaches the shell and again when its reply leaves, in that
    // order, so that a benchmark can tell the shell's share of a call's time from the engine's.
    std::map<std::string, int> arrived;
    for (const auto& event : events) {
        const std::string command = text_of(&event, "command");
        if (is_event(event, "received")) ++arrived[command];
        if (is_event(event, "ipc")) {
            EXPECT_GT(arrived[command]--, 0) << "a reply to " << command << " came first";
        }
    }
    EXPECT_TRUE(find_event(events, "received",
        [](const json::Value& e) { return text_of(&e, "command") == "write_export_frame"; }));
    EXPECT_EQ(
        member(member(result, "jsonFrame"), "text").as_string(), R"("Export frames must use binary IPC.")");

    // An asynchronous command answers from its task; a channel argument binds, anything else not.
    EXPECT_EQ(error_of(result, "asyncWithChannel"),
        "The selected AI provider changed. Refresh the model picker and try again.");
    EXPECT_NE(
        error_of(result, "asyncBadChannel").find("invalid args `onEvent` for command `run_motion_agent`"),
        std::string::npos)
        << error_of(result, "asyncBadChannel");

    // The asset scheme starts with an empty scope.
    EXPECT_EQ(member(result, "assetOutside").as_string(), "refused");
    const json::Value* asset = find_event(events, "asset");
    ASSERT_TRUE(asset);
    EXPECT_EQ(text_of(asset, "path"), "/etc/hostname");
    EXPECT_EQ(member(*asset, "status").as_unsigned(), 403u);

    // The window opens at its default size.
    EXPECT_EQ(member(member(result, "viewport"), "width").as_unsigned(), 1440u);
    EXPECT_EQ(member(member(result, "viewport"), "height").as_unsigned(), 900u);

    // Both loads of the page carry the policy with every script digest of the embedded table;
    // nonces, where the page asks for them, are fresh for each load.
    std::vector<std::string> policies;
    for (const auto& event : events) {
        if (is_event(event, "served") && text_of(&event, "path") == "/index.html")
            policies.push_back(text_of(&event, "csp"));
    }
    ASSERT_EQ(policies.size(), 2u);
    for (const auto& policy : policies) {
        EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src 'self' ipc: ")) << policy;
        for (std::string_view digest : app::embedded_script_digests())
            EXPECT_NE(policy.find(digest), std::string::npos) << digest;
    }
    if (policies[0].find("'nonce-") != std::string::npos) {
        EXPECT_NE(policies[0], policies[1]);
    }

    // A look at the window, once the page has painted its dark background over the window's light
    // one; the screenshot is kept in the build folder.
    auto import = find_program("import");
    if (!import) return;
    auto deadline = Clock::now() + run_deadline;
    bool painted = false;
    while (!painted && Clock::now() < deadline) {
        auto pixel
            = run_capturing(*import, {"-window", "root", "-crop", "1x1+700+800", "txt:-"}, m_display->name);
        ASSERT_TRUE(pixel) << pixel.error();
        painted = is_dark_pixel(*pixel);
    }
    EXPECT_TRUE(painted) << "the page did not paint within " << run_deadline.count() << " s";
    auto shot = run_capturing(
        *import, {"-window", "root", (window_binary_dir / "window-test.png").string()}, m_display->name);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_GT(fs::file_size(window_binary_dir / "window-test.png"), 10'000u);
}

TEST_F(EditorWindow, ThePageMovesAndClosesTheFramelessWindowAndTheEditorEndsWithIt)
{
    constexpr const char* script = R"js(
const k = window.kestrovan;
const attempt = async (call) => { try { return {ok: await call()}; } catch (e) { return {error: e.message}; } };
const out = {};
out.maximize = await attempt(() => k.invoke('plugin:window|toggle_maximize'));
out.restore = await attempt(() => k.invoke('plugin:window|toggle_maximize'));
out.minimize = await attempt(() => k.invoke('plugin:window|minimize'));
out.drag = await attempt(() => k.invoke('plugin:window|start_dragging'));
out.close = await attempt(() => k.invoke('plugin:window|close'));
return out;
)js";
    auto run = start_editor(window_binary_dir, *m_display, m_home.path(), script);
    ASSERT_TRUE(run) << run.error();
    auto ended = run->editor.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(run_deadline));
    ASSERT_TRUE(ended && *ended) << "the editor did not end after its window closed";
    EXPECT_TRUE((*ended)->success()) << (*ended)->text();

    auto events = read_report(run->report);
    for (std::string_view action : {"toggle_maximize", "minimize", "close"}) {
        const json::Value* reply = find_event(events, "ipc", [&](const json::Value& e) {
            return text_of(&e, "command") == "plugin:window|" + std::string(action);
        });
        ASSERT_TRUE(reply) << action;
        EXPECT_EQ(member(*reply, "status").as_unsigned(), 200u) << action;
        EXPECT_EQ(text_of(reply, "body"), "null") << action;
    }
    // No button was pressed in the window, so there is no press to drag from.
    const json::Value* drag = find_event(events, "ipc",
        [](const json::Value& e) { return text_of(&e, "command") == "plugin:window|start_dragging"; });
    ASSERT_TRUE(drag);
    EXPECT_EQ(member(*drag, "status").as_unsigned(), 400u);
    // Nothing of the application's own folders is created by start-up.
    EXPECT_FALSE(fs::exists(m_home.path() / "data/com.kestrovan.studio/agent-conversations"));
}
