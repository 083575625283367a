#include "cloud/managed_runs/managed_agent_run.h"

#include "cloud/account/session_vault.h"
#include "cloud/managed_runs/managed_agent_install.h"
#include "cloud/managed_runs/managed_agent_staging.h"
#include "model/agent_stream_event.h"
#include "model/agent_text_stream.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json/emitter.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/tasks.h"
#include "project/active.h"
#include "project/file_limits.h"
#include "project/project_lock.h"
#include "project/project_paths.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// the next poll tells at once how the run ended. It also holds when the follower gives up on a run
// whose accepted cancel its state never shows, and drops the poll in flight then too.
class PollWake : public std::enable_shared_from_this<PollWake> {
public:
    ~PollWake() { m_give_up.abort(); }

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
    // The cloud accepted a cancel: the poll in flight is dropped, and the first acceptance sets
    // when the follower gives up, waking it then.
    void cancel_accepted()
    {
        const auto grace = managed_run_cancel_grace_now();
        std::lock_guard lock(m_mutex);
        m_source.request_stop();
        if (m_give_up_at) return;
        m_give_up_at = tasks::Clock::now() + grace;
        m_give_up = tasks::after(grace, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->wake();
        });
    }
    bool past_grace()
    {
        std::lock_guard lock(m_mutex);
        return m_give_up_at && tasks::Clock::now() >= *m_give_up_at;
    }

private:
    std::mutex m_mutex;
    std::stop_source m_source;
    std::optional<tasks::Clock::time_point> m_give_up_at;
    tasks::AbortHandle m_give_up;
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
        found->second->cancel_accepted();
}

// Where a run stood when it started: the digest of what an install replaces of the folder it
// started from, read before the project was sent, kept in that folder (in a file of its own per
// run) so that whoever follows the run to its end, in this process or another, after a restart
// too, installs only into the folder as it was then, and a save made meanwhile is never buried in
// a backup unseen. Removed once the result is installed, the install was refused for such a save
// (a resume then installs over it, as the refusal says), or the run ended without a result; a swap
// of the folder takes it into the backup with the rest of ".kestrovan".
// Reached without a link on the way, so that a folder of starts that leads out of the project is
// never read, written or removed from.
Result<fs::path> start_record_path(const fs::path& root, std::string_view run_id)
{
    // Run ids come from the front end unchecked; their hash is always a safe file name.
    return project::recorded_project_path(
        root, fs::path(managed_run_starts_folder) / (crypto::sha256_hex(run_id) + ".json"));
}

// Writes the start of `run_id` atomically. The caller holds the project's lock.
Result<void> store_start(const fs::path& root, std::string_view run_id, const std::string& digest)
{
    TRY(project::own_project_folder(root, std::string(managed_run_starts_folder), "create"));
    const json::Value record {json::Object {{"runId", std::string(run_id)}, {"digest", digest}}};
    return files::atomic_write(TRY(start_record_path(root, run_id)), json::to_compact(record));
}

void remove_start(const fs::path& root, std::string_view run_id)
{
    if (const auto path = start_record_path(root, run_id)) (void)files::remove_file(*path);
}

// The stored start of `run_id` in `root`; none when there is none, as for a run started before
// starts were kept, or one this program cannot have written. A start that is there and cannot be
// read is the read's text, and stays: taken for none, the install would bury a save made meanwhile.
Result<std::optional<std::string>> stored_start(const fs::path& root, std::string_view run_id)
{
    const auto path = start_record_path(root, run_id);
    if (!path) return std::nullopt;
    const auto bytes = TRY(files::read_if_present(*path, project::max_record_file_bytes));
    if (!bytes) return std::nullopt;
    const auto record = json::parse(*bytes);
    if (!record || !record->is_object()) return std::nullopt;
    const json::Value* id = record->find("runId");
    const json::Value* digest = record->find("digest");
    if (!id || !id->is_string() || id->as_string() != run_id || !digest || !digest->is_string())
        return std::nullopt;
    return digest->as_string();
}

void forget_start(const fs::path& root, std::string_view run_id)
{
    const auto lock = project::lock_project(root);
    remove_start(root, run_id);
}

// Reads where the run starts, under the project's lock so that the window's project, the digest
// and the stored start all describe one state of the folder: a window whose project is older than
// the folder (another window saved since) would have the cloud build a result that buries that save.
Result<std::string> record_start(
    const fs::path& root, std::string_view run_id, const model::LoadedProject& project)
{
    const auto lock = project::lock_project(root);
    if (!TRY(folder_holds_project(root, project))) return fail(managed_run_project_outdated_text(root));
    std::string digest = replaced_files_digest(root);
    TRY(store_start(root, run_id, digest));
    return digest;
}

// The folder whose stored start of the run goes when the run ends without a result: the one it
// started from, or for a resume the open one.
std::optional<fs::path> start_folder(const CloudContext& state, const ManagedInstallRule& rule)
{
    if (rule.kind == ManagedInstallRule::Kind::StartedFolder) return rule.started_root;
    auto root = project::active_root(state.project_root);
    if (!root) return std::nullopt;
    return std::move(*root);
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

// Forwards a run's events to the page, its text pieces scrubbed as the one text they make. What
// the text still holds goes out before any other kind of event and when the following ends,
// however it ends: before the installed project is announced and before the reply.
class EventForwarder {
public:
    explicit EventForwarder(const bridge::ChannelPtr& channel)
        : m_channel(channel)
    {
    }
    ~EventForwarder()
    {
        if (auto rest = m_text.finish_json()) send(*rest);
    }
    EventForwarder(const EventForwarder&) = delete;
    EventForwarder& operator=(const EventForwarder&) = delete;

    void forward(json::Value payload)
    {
        for (const json::Value& event : m_text.pass(std::move(payload)))
            send(event);
    }

private:
    // A page that went away loses the event; the run is followed on all the same.
    void send(const json::Value& event) const { (void)m_channel->try_send(json::to_compact(event)); }

    const bridge::ChannelPtr& m_channel;
    model::AgentTextStream m_text;
};

Result<FinishedRun> follow_to_end(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view run_id, const bridge::ChannelPtr& channel, const ManagedInstallRule& rule)
{
    const auto wake = poll_wake_of(state, run_id);
    uint64_t after_sequence = 0;
    EventForwarder events(channel);
    // Nothing of the run is installed once its follower gave up on it.
    const auto give_up = [&] {
        if (const auto root = start_folder(state, rule)) forget_start(*root, run_id);
        return fail(std::string(managed_run_stop_unconfirmed_text));
    };
    while (true) {
        if (wake->past_grace()) return give_up();
        const std::stop_token dropped = wake->fresh_token();
        auto attempt = poll_once(state, endpoints, run_id, after_sequence, dropped);
        if (!attempt && dropped.stop_requested()) continue;
        auto polled = TRY(std::move(attempt));
        for (ManagedAgentEventRow& row : polled.events) {
            after_sequence = std::max(after_sequence, row.sequence);
            if (is_withheld(row.payload)) continue;
            events.forward(std::move(row.payload));
        }
        if (!is_final(polled.status)) {
            if (wake->past_grace()) return give_up();
            tasks::sleep_for(managed_agent_poll_interval, {});
            continue;
        }
        if (polled.status == "succeeded" || polled.status == "partial") {
            if (polled.result) return FinishedRun {std::move(*polled.result), after_sequence};
        }
        // Nothing of this run will ever be installed.
        if (const auto root = start_folder(state, rule)) forget_start(*root, run_id);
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
    // The start command compares with the start it read itself; a resume with the one its run
    // stored in the folder, whichever process started it. Read under the lock the install takes
    // again, so that two followers of one run never both find it.
    std::optional<std::string> started_from;
    std::optional<std::string> backup;
    // The installed project is written once, for the event and the reply alike, while the install
    // waits for the disk when it can.
    std::optional<std::string> installed_text;
    auto installed = [&]() -> Result<model::LoadedProject> {
        const auto lock = project::lock_project(root);
        started_from = rule.started_digest ? rule.started_digest : TRY(stored_start(root, run_id));
        auto done = install_managed_agent_project(
            root, finished.result.project, check,
            [&installed_text](
                const model::LoadedProject& project) { installed_text = project_text_of(project); },
            started_from, &backup);
        // Once refused for a save made meanwhile, a resume of the run installs over it, as the
        // refusal tells the user.
        if (done || done.error() == managed_install_project_changed_text) forget_start(root, run_id);
        return done;
    }();
    if (!installed) return fail(install_failure(installed.error()));
    if (backup) {
        // The swap took the stored start into the backup with the rest of the old folder.
        remove_start(fs::path(*backup), run_id);
        // Nothing told whether the folder changed while the run went on: the user learns where the
        // project it replaced is.
        if (!started_from) {
            if (!finished.result.message.empty()) finished.result.message += "\n\n";
            finished.result.message += managed_run_unchecked_install_text(root, *backup);
        }
    }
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

// Stages the request's media (rewriting its references' paths) and starts the run with the whole
// project.
Result<void> start_on_cloud(const CloudContext& state, const CloudEndpoints& endpoints,
    model::MotionAgentRequest& request, const model::LoadedProject& project)
{
    TRY(stage_managed_agent_assets(state, endpoints, request, project));
    const auto session = TRY(current_session(state, endpoints));
    const JsonCall start {"POST", endpoints.api_base + "/desktop/v1/agent/run", std::nullopt,
        session.access_token.duplicate(), small_reply_limit};
    TRY(send_json_long<json::Value>(start, run_start_body(request, project)));
    return {};
}

} // namespace

std::string managed_run_project_outdated_text(const fs::path& root)
{
    return fmt::format("Could not start the Managed Agent run on the project {}: another window saved the "
                       "project after this window loaded it, and the run would have replaced that save. "
                       "Reopen the project and run the agent again; nothing was sent to the cloud.",
        root.string());
}

std::string managed_run_unchecked_install_text(const fs::path& root, std::string_view backup)
{
    return fmt::format("The Managed Agent result replaced the project {}; the project as it stood before, "
                       "with any change saved while the run went on, is kept in {}.",
        root.string(), backup);
}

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
    auto finished = TRY(follow_to_end(state, endpoints, run_id, channel, rule));
    return install_result(state, run_id, std::move(finished), channel, rule);
}

Result<ManagedAgentOutcome> run_managed_agent(const CloudContext& state, const CloudEndpoints& endpoints,
    model::MotionAgentRequest request, const model::LoadedProject& project, const bridge::ChannelPtr& channel)
{
    const auto followed = TRY(FollowedRun::follow(state, request.run_id));
    ManagedInstallRule rule {ManagedInstallRule::Kind::StartedFolder};
    rule.started_root = *TRY(state.project_root.lock());

    // Read before anything is sent: the cloud makes its result from the project as it stands now.
    if (rule.started_root)
        rule.started_digest = TRY(record_start(*rule.started_root, request.run_id, project));
    if (auto started = start_on_cloud(state, endpoints, request, project); !started) {
        if (rule.started_root) forget_start(*rule.started_root, request.run_id);
        return fail(std::move(started).error());
    }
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
