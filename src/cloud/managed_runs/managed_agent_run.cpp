#include "cloud/managed_runs/managed_agent_run.h"

#include "cloud/account/session_vault.h"
#include "cloud/managed_runs/managed_agent_install.h"
#include "cloud/managed_runs/managed_agent_staging.h"
#include "model/agent_stream_event.h"
#include "platform/json/emitter.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/tasks.h"
#include "project/active.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

namespace cloud {

namespace fs = std::filesystem;

namespace {

using Row = ManagedAgentEventRow;
const auto row_fields = json::record<Row>("ManagedAgentEventRow", json::required("sequence", &Row::sequence),
    json::required("payload", &Row::payload))
                            .array_form();

using State = ManagedAgentRunState;
const auto state_fields = json::record<State>("ManagedAgentRunState",
    json::required("status", &State::status), json::required("events", &State::events),
    json::optional("failureCode", &State::failure_code), json::optional("result", &State::result))
                              .array_form();

using Cancel = ManagedAgentCancelResponse;
const auto cancel_fields
    = json::record<Cancel>("ManagedAgentCancelResponse", json::required("canceled", &Cancel::canceled));

// Drops a follower's poll in flight once the cloud has accepted a cancel of its run: a poll the
// cloud holds open would otherwise keep the user waiting for the stop until its time limit, while
// the next poll tells at once how the run ended.
class PollWake {
public:
    // A token for the next poll; a wake-up that came before it asked for just that poll.
    std::stop_token fresh_token()
    {
        std::lock_guard lock(m_mutex);
        if (m_source.stop_requested()) m_source = std::stop_source();
        return m_source.get_token();
    }
    void wake()
    {
        std::lock_guard lock(m_mutex);
        m_source.request_stop();
    }

private:
    std::mutex m_mutex;
    std::stop_source m_source;
};

using FollowedKey = std::pair<const CloudContext*, std::string>;

// The runs that commands of this process follow to their end, per cloud context (the one that lives
// in each application state); a second follower of one is refused, since each would install the
// same result into the project folder in turn. Runs are few and short-lived entries, so one lock for all of
// them is enough.
struct FollowedRuns {
    std::mutex mutex;
    std::map<FollowedKey, std::shared_ptr<PollWake>> runs;
};

FollowedRuns& followed_runs()
{
    static FollowedRuns runs;
    return runs;
}

class FollowedRun {
public:
    static Result<FollowedRun> follow(const CloudContext& state, std::string run_id)
    {
        auto& followed = followed_runs();
        std::lock_guard lock(followed.mutex);
        if (!followed.runs.emplace(FollowedKey {&state, run_id}, std::make_shared<PollWake>()).second)
            return fail(std::string(managed_run_followed_text));
        return FollowedRun(state, std::move(run_id));
    }
    FollowedRun(FollowedRun&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr))
        , m_run_id(std::move(other.m_run_id))
    {
    }
    FollowedRun& operator=(FollowedRun&&) = delete;
    ~FollowedRun()
    {
        if (!m_state) return;
        auto& followed = followed_runs();
        std::lock_guard lock(followed.mutex);
        followed.runs.erase({m_state, m_run_id});
    }

private:
    FollowedRun(const CloudContext& state, std::string run_id)
        : m_state(&state)
        , m_run_id(std::move(run_id))
    {
    }
    const CloudContext* m_state;
    std::string m_run_id;
};

// The wake-up of the command that follows `run_id`; one nobody wakes when no command follows it.
std::shared_ptr<PollWake> poll_wake_of(const CloudContext& state, std::string_view run_id)
{
    auto& followed = followed_runs();
    std::lock_guard lock(followed.mutex);
    const auto found = followed.runs.find(FollowedKey {&state, std::string(run_id)});
    return found != followed.runs.end() ? found->second : std::make_shared<PollWake>();
}

void wake_follower(const CloudContext& state, std::string_view run_id)
{
    auto& followed = followed_runs();
    std::lock_guard lock(followed.mutex);
    if (const auto found = followed.runs.find(FollowedKey {&state, std::string(run_id)});
        found != followed.runs.end())
        found->second->wake();
}

// Where a run this process started stood: the folder and what of it an install replaces, read
// before the project was sent. Whoever follows the run to its end (the start command, or a resume
// after that lost the run) installs only into that folder as it was then, so a save made meanwhile
// is never buried in a backup unseen. Kept until the result is installed, the install was refused
// for such a save, or the run ended without a result; a run nobody follows to its end leaves a path
// and a digest behind until the process ends.
struct RunStart {
    fs::path root;
    std::string digest;
};

struct StartedRuns {
    std::mutex mutex;
    std::map<FollowedKey, RunStart> runs;
};

StartedRuns& started_runs()
{
    static StartedRuns runs;
    return runs;
}

void remember_start(const CloudContext& state, std::string run_id, RunStart start)
{
    auto& started = started_runs();
    std::lock_guard lock(started.mutex);
    started.runs.insert_or_assign(FollowedKey {&state, std::move(run_id)}, std::move(start));
}

std::optional<RunStart> start_of(const CloudContext& state, std::string_view run_id)
{
    auto& started = started_runs();
    std::lock_guard lock(started.mutex);
    const auto found = started.runs.find(FollowedKey {&state, std::string(run_id)});
    if (found == started.runs.end()) return std::nullopt;
    return found->second;
}

void forget_start(const CloudContext& state, std::string_view run_id)
{
    auto& started = started_runs();
    std::lock_guard lock(started.mutex);
    started.runs.erase(FollowedKey {&state, std::string(run_id)});
}

bool is_final(std::string_view status)
{
    return status == "succeeded" || status == "partial" || status == "failed" || status == "canceled";
}

// "done" and "projectChanged" come from the core alone: the cloud's would announce a project the
// local folder does not hold yet.
bool is_withheld(const json::Value& payload)
{
    const json::Value* type = payload.is_object() ? payload.find("type") : nullptr;
    return type && type->is_string()
        && (type->as_string() == "done" || type->as_string() == "projectChanged");
}

Result<ManagedAgentRunState> poll_once(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view run_id, uint64_t after_sequence, std::stop_token dropped)
{
    // A session refreshed since the previous poll is used from now on.
    const auto session = TRY(current_session(state, endpoints));
    const JsonCall call {"POST", endpoints.api_base + "/desktop/v1/agent/state",
        json::Object {{"runId", std::string(run_id)}, {"afterSequence", after_sequence}},
        session.access_token.duplicate(), project_reply_limit};
    return read_reply<ManagedAgentRunState>(TRY(send_json_text(call, std::move(dropped))));
}

struct FinishedRun {
    model::MotionAgentResult result;
    uint64_t after_sequence = 0;
};

Result<FinishedRun> follow_to_end(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view run_id, const bridge::ChannelPtr& channel)
{
    const auto wake = poll_wake_of(state, run_id);
    uint64_t after_sequence = 0;
    while (true) {
        const std::stop_token dropped = wake->fresh_token();
        auto attempt = poll_once(state, endpoints, run_id, after_sequence, dropped);
        if (!attempt && dropped.stop_requested()) continue;
        auto polled = TRY(std::move(attempt));
        for (const ManagedAgentEventRow& row : polled.events) {
            after_sequence = std::max(after_sequence, row.sequence);
            if (is_withheld(row.payload)) continue;
            // A page that went away loses the event; the run is followed on all the same.
            (void)channel->try_send(json::to_compact(row.payload));
        }
        if (!is_final(polled.status)) {
            tasks::sleep_for(managed_agent_poll_interval, {});
            continue;
        }
        if (polled.status == "succeeded" || polled.status == "partial") {
            if (polled.result) return FinishedRun {std::move(*polled.result), after_sequence};
        }
        // Nothing of this run will ever be installed.
        forget_start(state, run_id);
        if (polled.status == "canceled") return fail(std::string(managed_run_stopped_text));
        if (polled.status == "failed")
            return fail(polled.failure_code.value_or(std::string(managed_run_failed_text)));
        return fail(std::string(managed_run_without_result_text));
    }
}

std::string install_failure(std::string_view error)
{
    return std::string(managed_install_failed_prefix) + std::string(error);
}

// About the compact text of `project`: its code with room for the escapes scene code needs, plus
// each scene's paths, metadata and manifest entry. A text of megabytes written into a buffer that
// starts small is copied over at every doubling; from this capacity it rarely is.
size_t project_text_capacity(const model::LoadedProject& project)
{
    size_t size = 4096 + project.root.size();
    for (const auto& scene : project.scenes)
        size += scene.code.size() + scene.code.size() / 8 + 2 * scene.absolute_code_path.size() + 2048;
    return size;
}

std::string project_text_of(const model::LoadedProject& project)
{
    std::string text;
    text.reserve(project_text_capacity(project));
    {
        json::Emitter out(text, json::TextLayout::Compact);
        project.write_text(out);
    }
    return text;
}

Result<ManagedAgentOutcome> install_result(const CloudContext& state, std::string_view run_id,
    FinishedRun finished, const bridge::ChannelPtr& channel, const ManagedInstallRule& rule)
{
    if (auto checked = validate_managed_agent_timeline(finished.result); !checked)
        return fail(install_failure(checked.error()));
    const fs::path root = TRY(project::active_root(state.project_root));
    if (rule.kind == ManagedInstallRule::Kind::StartedFolder && rule.started_root != root)
        return fail(install_failure(managed_run_other_project_text));
    const auto check = rule.kind == ManagedInstallRule::Kind::SameWorkspace ? WorkspaceCheck::SameWorkspace
                                                                            : WorkspaceCheck::None;
    // Another folder than the one the run started from has no state to compare with.
    std::optional<std::string> started_from;
    if (auto start = start_of(state, run_id); start && start->root == root)
        started_from = std::move(start->digest);
    // The installed project is written once, for the event and the reply alike, while the install
    // waits for the disk when it can.
    std::optional<std::string> installed_text;
    auto installed = install_managed_agent_project(
        root, finished.result.project, check,
        [&installed_text](const model::LoadedProject& project) { installed_text = project_text_of(project); },
        started_from);
    // Once refused for a save made meanwhile, a resume of the run installs over it, as the refusal
    // tells the user.
    if (installed || installed.error() == managed_install_project_changed_text) forget_start(state, run_id);
    if (!installed) return fail(install_failure(installed.error()));
    if (!installed_text) installed_text = project_text_of(*installed);
    // The returned project it replaces is dropped first, so the reply's text is made without it.
    finished.result.project = model::LoadedProject {};

    const uint64_t revision = finished.after_sequence == std::numeric_limits<uint64_t>::max()
        ? finished.after_sequence
        : finished.after_sequence + 1;
    (void)channel->try_send(project_changed_body(revision, *installed_text));
    std::string body = managed_result_body(finished.result, *installed_text);
    finished.result.project = std::move(*installed);
    return ManagedAgentOutcome {std::move(finished.result), std::move(body)};
}

} // namespace

std::string run_start_body(const model::MotionAgentRequest& request, const model::LoadedProject& project)
{
    // Written straight from the records: the project is megabytes of scene code, and a tree of it
    // would only be a copy to serialise once more.
    std::string body;
    body.reserve(project_text_capacity(project) + request.message.size() + 4096);
    {
        json::Emitter out(body, json::TextLayout::Compact);
        out.begin_object();
        out.key("request");
        request.write_text(out);
        out.key("project");
        project.write_text(out);
        out.end_object();
    }
    return body;
}

std::string managed_result_body(const model::MotionAgentResult& result, std::string_view project_text)
{
    // The result is written with its own project, whose text then gives way to `project_text`.
    // Inside a string a quotation mark is always escaped, so the first `,"project":` followed by
    // the own project's text is the member itself.
    constexpr std::string_view key = R"(,"project":)";
    const std::string text = result.body();
    const std::string own = project_text_of(result.project);
    const size_t at = text.find(std::string(key) + own);
    // Not reached: the result's text always holds its project's.
    if (at == std::string::npos) return text;
    const size_t value_at = at + key.size();
    std::string body;
    body.reserve(text.size() - own.size() + project_text.size());
    body.append(text, 0, value_at).append(project_text).append(text, value_at + own.size());
    return body;
}

std::string project_changed_body(uint64_t revision, std::string_view project_text)
{
    // The event's members in the order its record writes them: the tag, "revision", "path",
    // "project".
    constexpr std::string_view head = R"({"type":"projectChanged","revision":)";
    constexpr std::string_view path = R"(,"path":"project.json","project":)";
    const std::string number = std::to_string(revision);
    std::string body;
    body.reserve(head.size() + number.size() + path.size() + project_text.size() + 1);
    body.append(head).append(number).append(path).append(project_text).push_back('}');
    return body;
}

JSON_DEFINE_READ(ManagedAgentEventRow, row_fields)
JSON_DEFINE_READ(ManagedAgentRunState, state_fields)
JSON_DEFINE_READ(ManagedAgentCancelResponse, cancel_fields)

Result<ManagedAgentOutcome> follow_managed_agent(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view run_id, const bridge::ChannelPtr& channel, const ManagedInstallRule& rule)
{
    auto finished = TRY(follow_to_end(state, endpoints, run_id, channel));
    return install_result(state, run_id, std::move(finished), channel, rule);
}

Result<ManagedAgentOutcome> run_managed_agent(const CloudContext& state, const CloudEndpoints& endpoints,
    model::MotionAgentRequest request, const model::LoadedProject& project, const bridge::ChannelPtr& channel)
{
    const auto followed = TRY(FollowedRun::follow(state, request.run_id));
    ManagedInstallRule rule {ManagedInstallRule::Kind::StartedFolder};
    rule.started_root = *TRY(state.project_root.lock());

    // Read before anything is sent: the cloud makes its result from the project as it stands now.
    std::optional<RunStart> started;
    if (rule.started_root) started = RunStart {*rule.started_root, replaced_files_digest(*rule.started_root)};

    TRY(stage_managed_agent_assets(state, endpoints, request, project));
    const auto session = TRY(current_session(state, endpoints));
    const JsonCall start {"POST", endpoints.api_base + "/desktop/v1/agent/run", std::nullopt,
        session.access_token.duplicate(), small_reply_limit};
    TRY(send_json_long<json::Value>(start, run_start_body(request, project)));
    if (started) remember_start(state, request.run_id, std::move(*started));
    return follow_managed_agent(state, endpoints, request.run_id, channel, rule);
}

Result<ManagedAgentOutcome> resume_managed_agent(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view run_id, const bridge::ChannelPtr& channel)
{
    const auto followed = TRY(FollowedRun::follow(state, std::string(run_id)));
    return follow_managed_agent(state, endpoints, run_id, channel, {ManagedInstallRule::Kind::SameWorkspace});
}

Result<bool> cloud_cancel_managed_agent(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view run_id)
{
    const auto session = TRY(current_session(state, endpoints));
    const JsonCall call {"POST", endpoints.api_base + "/desktop/v1/agent/cancel",
        json::Object {{"runId", std::string(run_id)}}, session.access_token.duplicate(), small_reply_limit};
    const bool canceled = TRY(send_json<ManagedAgentCancelResponse>(call)).canceled;
    if (canceled) wake_follower(state, run_id);
    return canceled;
}

} // namespace cloud
