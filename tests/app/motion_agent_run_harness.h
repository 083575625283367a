#pragma once

// Local agent runs through the real dispatcher: the headless application with a sample project
// open, the OpenAI-compatible provider active and pointed at a loopback chat-completions server
// whose replies the test scripts, and helpers that start a run without waiting for it, read the
// lines of one call and look at the run table and the journals.

#include "ai/providers/provider_state.h"
#include "app/state.h"
#include "llm/wire_scripts.h"
#include "model/timeline.h"
#include "platform/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/load.h"
#include "support/files.h"
#include "support/headless_harness.h"
#include "support/invoke_front_end.h"
#include "support/sample_project.h"
#include "support/test_server.h"
#include "three_materializer/three_materializer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace run_test {

// A chat-completions server on 127.0.0.1: each request is recorded, then answered with the next
// scripted reply. While the gate is closed a recorded request waits before its answer, so a test
// can act (cancel, resume) while a run is inside a model call.
class GatedProvider {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // After the body, the stream stays open with keep-alive comments until the client leaves.
        bool hold = false;
    };
    // Picks the reply of a request by its content (a director or writer request by its system
    // prompt, when several run at once); nothing leaves the request to the scripted list.
    using Answerer = std::function<std::optional<Reply>(const json::Value& request)>;

    GatedProvider()
    {
        m_server.routes().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
        // The model list a driver process fetches before it may start a run.
        m_server.routes().Get(".*", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"data":[{"id":"local-model"}]})", "application/json");
        });
        // A connection kept by the application's provider client outlives any pause between two
        // runs of a test on a loaded machine (the application goes first, closing it).
        m_server.routes().set_keep_alive_timeout(30);
        m_server.start();
    }
    ~GatedProvider()
    {
        open_gate();
        m_server.release();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_server.port()) + "/v1"; }

    void answer_by(Answerer answerer)
    {
        std::lock_guard lock(m_mutex);
        m_answerer = std::move(answerer);
    }

    void push(std::string body, int status = 200)
    {
        std::lock_guard lock(m_mutex);
        m_replies.push_back({status, std::move(body)});
    }
    // A streamed turn with text only.
    void push_text(std::string text)
    {
        push(compatible_stream(FakeTurn {.text = {std::move(text)}, .usage = {7, 3, 10}}));
    }
    // A streamed turn calling one discovery tool, then the turn after the tool's reply.
    void push_tool_call(std::string name, std::string arguments)
    {
        push(compatible_stream(FakeTurn {
            .calls = {FakeCall {"call_1", std::move(name), {std::move(arguments)}}}, .usage = {10, 5, 15}}));
        push_text("Done.");
    }

    void close_gate()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open_gate()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

    // Waits until `count` requests have arrived; false when the hang guard ran out.
    bool wait_for_requests(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(
            lock, std::chrono::seconds(120), [&] { return m_requests.size() >= count; });
    }
    std::vector<json::Value> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Of each model request in order: its "Authorization" header and the client's port, which is
    // the same for requests that came on one connection.
    std::vector<std::pair<std::string, int>> senders() const
    {
        std::lock_guard lock(m_mutex);
        return m_senders;
    }

    // How many requests got past the gate (once it opened, or after the hang guard).
    size_t answered() const
    {
        std::lock_guard lock(m_mutex);
        return m_answered;
    }

    // Waits until a held reply has sent its body; false when the hang guard ran out.
    bool wait_for_held_stream()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_holding > 0; });
    }
    // Waits until a client left a held reply; false when the hang guard ran out.
    bool wait_for_held_stream_closed()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_left > 0; });
    }

private:
    void answer(const httplib::Request& request, httplib::Response& response)
    {
        Reply reply {500, R"({"error":{"message":"no reply was scripted"}})"};
        {
            std::unique_lock lock(m_mutex);
            auto body = json::parse(request.body);
            m_requests.push_back(body ? std::move(*body) : json::Value());
            m_senders.emplace_back(request.get_header_value("Authorization"), request.remote_port);
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_open; });
            ++m_answered;
            std::optional<Reply> picked = m_answerer ? m_answerer(m_requests.back()) : std::nullopt;
            if (picked) {
                reply = std::move(*picked);
            } else if (!m_replies.empty()) {
                reply = std::move(m_replies.front());
                m_replies.pop_front();
            }
        }
        response.status = reply.status;
        const char* type = reply.status == 200 ? "text/event-stream" : "application/json";
        if (!reply.hold) {
            response.set_content(reply.body, type);
            return;
        }
        response.set_chunked_content_provider(
            type, [this, body = std::move(reply.body)](size_t, httplib::DataSink& sink) {
                if (!sink.write(body.data(), body.size())) return false;
                {
                    std::lock_guard lock(m_mutex);
                    ++m_holding;
                }
                m_changed.notify_all();
                // Paced keep-alives until the client leaves (or the server ends).
                static constexpr std::string_view keep_alive = ": keep-alive\n\n";
                while (sink.is_writable() && sink.write(keep_alive.data(), keep_alive.size()))
                    if (m_server.held(std::chrono::milliseconds(10))) return false;
                {
                    std::lock_guard lock(m_mutex);
                    ++m_left;
                }
                m_changed.notify_all();
                return false;
            });
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Answerer m_answerer;
    size_t m_holding = 0;
    size_t m_left = 0;
    size_t m_answered = 0;
    std::deque<Reply> m_replies;
    std::vector<json::Value> m_requests;
    std::vector<std::pair<std::string, int>> m_senders;
    bool m_open = true;
    // Last, so that it stops (and its handlers end) before the state they use goes away.
    TestServer m_server;
};

// The model every run of these tests asks for, as a model list gives it.
inline ai::AiModel listed_model()
{
    ai::AiModel model;
    model.id = "local-model";
    model.name = "local-model";
    return model;
}

// In a driver process: configures and activates the compatible provider on `provider` and lists its
// models, as the page does before its first run. A failed step fails the test.
inline void use_provider_in(test_support::InvokeFrontEnd& driver, const GatedProvider& provider)
{
    const std::pair<const char*, json::Object> steps[]
        = {{"configure_ai_provider",
               json::Object {{"configuration",
                   json::Object {{"provider", "openai_compatible"}, {"baseUrl", provider.url()}}}}},
            {"activate_ai_provider", json::Object {{"provider", "openai_compatible"}}},
            {"list_ai_models", json::Object {{"provider", "openai_compatible"}}}};
    for (const auto& [command, args] : steps) {
        driver.send(command, command, args);
        const auto reply = driver.reply(command);
        ASSERT_TRUE(reply && reply->find("reply"))
            << command << ": " << (reply ? json::to_compact(*reply) : "no reply") << driver.err();
    }
}

// A page's report of every scene of the audited project (the project an audit request or a change
// report carries) with nothing found.
inline json::Array clean_scenes(const json::Value& event)
{
    json::Array scenes;
    const json::Value* project = event.find("project");
    const json::Value* list = project ? project->find("scenes") : nullptr;
    if (list && list->is_array())
        for (const auto& scene : list->as_array())
            scenes.push_back(json::Object {{"sceneId", *scene.find("id")}, {"diagnostics", json::Array {}}});
    return scenes;
}

// The lines of one call: its channel messages in order and its reply.
struct CallLines {
    std::vector<json::Value> events;
    std::optional<json::Value> reply_line;

    std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (const auto& event : events)
            out.push_back(event.find("type") ? event.find("type")->as_string() : "?");
        return out;
    }
    // The reply value, or the error text.
    Result<json::Value> reply() const
    {
        if (!reply_line) return fail("(no reply)");
        if (const json::Value* error = reply_line->find("error")) return fail(error->as_string());
        return *reply_line->find("reply");
    }
    std::string message() const
    {
        auto value = reply();
        if (!value) return "(error: " + value.error() + ")";
        return value->find("message")->as_string();
    }
};

class RunHarness {
public:
    explicit RunHarness(const std::vector<std::string>& scene_ids = {"intro", "chart"})
    {
        const std::filesystem::path folder = h.home() / "project";
        std::filesystem::create_directories(folder);
        std::vector<test_support::SampleScene> scenes;
        for (const auto& id : scene_ids)
            scenes.push_back(test_support::sample_scene(id));
        test_support::write_sample_project(folder, scenes);
        root = std::filesystem::canonical(folder);
        h.activate(root);
        use_provider();
    }

    ~RunHarness()
    {
        if (!m_page.joinable()) return;
        m_page_stopping.store(true);
        h.wake_waiters();
        m_page.join();
    }

    // From now on a page answers the diagnostics requests among the messages of call `call_id`
    // through the report commands, naming `run_id`, as the editor's page does; every scene comes
    // back clean unless `answers` say more. Once per harness.
    void answer_page(std::string call_id, std::string run_id,
        test_support::InvokePageAnswers answers = {.scenes = clean_scenes})
    {
        m_page = std::thread(
            [this, call_id = std::move(call_id), run_id = std::move(run_id), answers = std::move(answers)] {
                size_t seen = 0;
                while (h.wait_for_lines(seen, m_page_stopping)) {
                    const auto lines = h.lines();
                    for (; seen < lines.size(); ++seen) {
                        auto line = json::parse(lines[seen]);
                        if (!line || !line->find("channel")) continue;
                        const json::Value* id = line->find("id");
                        if (!id || !id->is_string() || id->as_string() != call_id) continue;
                        if (auto report = test_support::page_report(*line->find("message"), run_id, answers))
                            start("page", report->first, std::move(report->second));
                    }
                }
            });
    }

    // The compatible provider active, on the loopback server, with "local-model" in its list.
    void use_provider()
    {
        auto ai = h.state().ai.lock();
        ASSERT_TRUE(ai);
        (*ai)->active_provider = model::AiProvider::OpenaiCompatible;
        ai::AiProviderRuntimeConfig config;
        config.base_url = provider.url();
        (*ai)->configs[model::AiProvider::OpenaiCompatible] = std::move(config);
        (*ai)->models[model::AiProvider::OpenaiCompatible] = {listed_model()};
    }

    // A chat request for the compatible provider's listed model.
    static json::Object chat_request(std::string run_id, std::string message = "make it pop")
    {
        return json::Object {{"runId", std::move(run_id)}, {"message", std::move(message)},
            {"provider", "openai_compatible"}, {"model", "local-model"},
            {"operation", json::Object {{"kind", "create"}, {"source", "chat"}}},
            {"requestScope", json::Object {{"kind", "chat"}, {"source", "chat"}}}};
    }
    // A request without a scope editing `scene_id`: the body fails before any model call when the
    // scene is not in the project.
    static json::Object edit_request(std::string run_id, std::string scene_id)
    {
        json::Object request = chat_request(std::move(run_id));
        request.swap_remove("requestScope");
        request.set("operation",
            json::Object {{"kind", "edit"}, {"source", "chat"}, {"targetSceneId", scene_id},
                {"targetSceneIds", json::Array {json::Value(scene_id)}}});
        return request;
    }

    // Sends `command` with call id `id` and returns at once; an asynchronous command goes on.
    void start(std::string_view id, std::string_view command, json::Object args)
    {
        json::Object line {{"id", id}, {"cmd", command}, {"args", std::move(args)}};
        h.app().run_line(json::to_compact(json::Value(std::move(line))));
    }
    void start_run(std::string_view id, json::Object request)
    {
        start(
            id, "run_motion_agent", json::Object {{"request", std::move(request)}, {"onEvent", "$channel"}});
    }

    void start_resume(std::string_view id, std::string run_id)
    {
        start(
            id, "resume_motion_agent", json::Object {{"runId", std::move(run_id)}, {"onEvent", "$channel"}});
    }

    // Waits for every command, then gives the lines of call `id`.
    CallLines finish(std::string_view id)
    {
        h.app().wait_idle();
        return lines_of(id);
    }
    CallLines lines_of(std::string_view id)
    {
        CallLines out;
        for (const std::string& text : h.lines()) {
            auto line = json::parse(text);
            if (!line || !line->find("id") || line->find("id")->as_string() != id) continue;
            if (const json::Value* message = line->find("message"))
                out.events.push_back(*message);
            else
                out.reply_line = *line;
        }
        return out;
    }
    // Runs one request to its end.
    CallLines run(std::string_view id, json::Object request)
    {
        start_run(id, std::move(request));
        return finish(id);
    }

    size_t table_size()
    {
        auto runs = h.state().agent_runs.lock();
        return runs ? (*runs)->size() : 0;
    }
    bool in_table(std::string_view run_id)
    {
        auto runs = h.state().agent_runs.lock();
        return runs && (*runs)->contains(run_id);
    }

    // The journal files of every project, by file name.
    std::vector<std::string> journal_names()
    {
        std::vector<std::string> out;
        const auto& dir = h.state().agent_conversations_dir;
        if (!std::filesystem::exists(dir)) return out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() == ".json")
                out.push_back(entry.path().filename().string());
        return out;
    }
    // The journal of `run_id` as JSON (null when there is none).
    json::Value journal(std::string_view run_id)
    {
        const auto& dir = h.state().agent_conversations_dir;
        if (!std::filesystem::exists(dir)) return {};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.path().filename() != std::string(run_id) + ".json") continue;
            auto text = files::read_file(entry.path(), test_support::max_read_bytes);
            if (!text) return {};
            auto value = json::parse(*text);
            return value ? *value : json::Value();
        }
        return {};
    }
    std::string journal_status(std::string_view run_id)
    {
        const json::Value journal = this->journal(run_id);
        const json::Value* status = journal.is_object() ? journal.find("status") : nullptr;
        return status ? status->as_string() : "(none)";
    }

    GatedProvider provider;
    test_support::HeadlessHarness h;
    std::filesystem::path root;

private:
    std::atomic<bool> m_page_stopping {false};
    std::thread m_page;
};

inline constexpr const char* hash64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A canvas edit of `scene_id` that passes validation.
inline json::Object canvas_request(std::string run_id, std::string scene_id)
{
    json::Object request = RunHarness::chat_request(std::move(run_id));
    request.swap_remove("requestScope");
    request.set("operation",
        json::Object {{"kind", "edit"}, {"source", "canvas"}, {"targetSceneId", scene_id},
            {"targetSceneIds", json::Array {json::Value(scene_id)}}, {"expectedCodeHash", hash64}});
    json::Object rect {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 40}};
    request.set("visualEdit",
        json::Object {{"kind", "pixiCanvas"}, {"selectionScope", "objects"}, {"timelineClipId", "clip-1"},
            {"canvas", json::Object {{"width", 1280}, {"height", 720}}}, {"sampleFrame", 0},
            {"sceneId", scene_id}, {"sceneName", "Scene"}, {"codePath", "code/" + scene_id + ".js"},
            {"expectedCodeHash", hash64}, {"summary", "Move the title"},
            {"objectEdits",
                json::Array {json::Object {{"selectedHandle", "title"}, {"selectedKind", "text"},
                    {"displayName", "Title"}, {"boundsBefore", rect}, {"boundsAfter", rect},
                    {"instruction", "Move it left"}}}}});
    return request;
}

// A canvas edit of the intro scene whose selection matches the project: a timeline clip over the
// scene and the hash of its code as it is on disk.
inline json::Object current_canvas_request(RunHarness& run, std::string run_id)
{
    auto manifest = test_support::must(project::load_project_from_root(run.root), "load").manifest;
    manifest.timeline = model::ProjectTimeline {.schema = std::string(model::timeline_schema_v1),
        .tracks = {model::TimelineTrack {.id = "background", .layer = "background", .clips = {}},
            model::TimelineTrack {.id = "scene",
                .layer = "scene",
                .clips = {model::TimelineClip {.id = "clip-1",
                    .scene_id = "intro",
                    .duration_frames = 90,
                    .layer = "scene",
                    .role = "scene"}}},
            model::TimelineTrack {.id = "foreground", .layer = "foreground", .clips = {}}}};
    test_support::write_manifest(run.root, manifest);
    const std::string hash = three_materializer::code_hash(
        test_support::must(project::load_project_from_root(run.root), "load").scenes.front().code);
    json::Object request = canvas_request(std::move(run_id), "intro");
    request.find("operation")->as_object().set("expectedCodeHash", hash);
    request.find("visualEdit")->as_object().set("expectedCodeHash", hash);
    return request;
}

// The scene editor's reply replacing `old_text` with `new_text`.
inline std::string editor_patch(std::string_view old_text, std::string_view new_text)
{
    const std::string patch = json::to_compact(
        json::Value(json::Object {{"mode", "replace_span"}, {"oldText", old_text}, {"newText", new_text}}));
    return compatible_stream(FakeTurn {.text = {patch}, .usage = {7, 3, 10}});
}

// A line of the sample scenes' code that an editor patch can replace.
inline constexpr std::string_view faded = "state.title.alpha = enter;";

} // namespace run_test
