#pragma once

// Agent runs that the cloud executes on the open project: the start (staging, then the run with
// the whole project), the state poll every 500 ms that forwards the run's events on the call's
// channel, the install of a result that ended well, the re-attachment to a run by id and the
// request to stop one. The cloud holds a run's state and events; of a run started here, the project
// folder it started from keeps where it stood then (managed_run_starts_folder), for whichever
// process follows the run to its end.
//
// All three operations block their calling thread (the command's task) until they are done; no
// lock of the application state is held across a request or a wait.

#include "bridge/channel.h"
#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "cloud/account/request.h"
#include "model/loaded_project.h"
#include "model/motion_agent_request.h"
#include "model/motion_agent_result.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud {

inline constexpr auto managed_agent_poll_interval = std::chrono::milliseconds(500);
inline constexpr auto managed_agent_start_time_limit = std::chrono::seconds(600);
// How long a run whose cancel the cloud accepted is still followed while its state says otherwise:
// a cloud that never reports the stop must not keep the command (and the window's run) going.
inline constexpr auto managed_run_cancel_grace = std::chrono::seconds(60);

inline constexpr std::string_view managed_run_failed_text = "Managed Agent run failed.";
inline constexpr std::string_view managed_run_stopped_text = "Stopped by user.";
inline constexpr std::string_view managed_run_stop_unconfirmed_text
    = "Stopped by user. The cloud accepted the stop but still reported the Managed Agent run as going 60 "
      "seconds later; the run is no longer followed and nothing of it was installed.";
inline constexpr std::string_view managed_run_without_result_text
    = "Managed Agent completed without a project result.";
inline constexpr std::string_view managed_run_followed_text
    = "This Managed Agent run is already being followed; its result will be installed once, when it ends.";
inline constexpr std::string_view managed_run_other_project_text
    = "Another project was opened while this Managed Agent run went on; its result was not installed.";

// Inside a project folder: one file per run started from it, "{SHA-256 of the run id}.json", holding
// {"runId", "digest"}, the replaced_files_digest of the folder when the run started. Written
// atomically before the run is sent; removed when its result is installed, when the install is
// refused for a change saved meanwhile, and when the run ends without a result.
inline constexpr std::string_view managed_run_starts_folder = ".kestrovan/managed-runs";

// The grace after an accepted cancel: `managed_run_cancel_grace`, or in builds with test hooks what
// the tests set through `shorten_managed_run_cancel_grace` (zero: the constant again). False
// where there are no test hooks.
std::chrono::milliseconds managed_run_cancel_grace_now();
bool shorten_managed_run_cancel_grace(std::chrono::milliseconds grace);

// The refusal to start a run whose project, as the window sent it, is not the one in the folder.
std::string managed_run_project_outdated_text(const std::filesystem::path& root);
// Added to the message of a result installed with no start to compare with (a run started before
// starts were stored, or a resume after the refusal for a change): where the replaced project is.
std::string managed_run_unchecked_install_text(const std::filesystem::path& root, std::string_view backup);

// One event of a run: its sequence number and an agent stream event, read no further than its tag.
struct ManagedAgentEventRow {
    uint64_t sequence = 0;
    json::Value payload;

    // Both required; object or array form; other keys skipped.
    JSON_READ_MEMBERS(ManagedAgentEventRow);
};

// The reply of every state poll.
struct ManagedAgentRunState {
    std::string status; // "succeeded", "partial", "failed", "canceled" end the run
    std::vector<ManagedAgentEventRow> events;
    std::optional<std::string> failure_code;
    std::optional<model::MotionAgentResult> result;

    // "status" and "events" required, the others absent or null; object or array form.
    JSON_READ_MEMBERS(ManagedAgentRunState);
};

struct ManagedAgentCancelResponse {
    bool canceled = false;

    // "canceled" required; other keys skipped.
    JSON_READ_MEMBERS(ManagedAgentCancelResponse);
};

// A cloud JSON call like `send_json`, with a total time limit of 600 seconds and its body given as
// compact JSON text: only the run start, which carries the whole project and may wait for the cloud
// to take it on.
template<class T>
Result<T> send_json_long(const JsonCall& call, std::string compact_body)
{
    return read_reply<T>(TRY(send_json_text(call, std::move(compact_body), managed_agent_start_time_limit)));
}

// Which open project a finished run may replace.
struct ManagedInstallRule {
    enum class Kind {
        // Only the folder that was open when the run started (none: none was).
        StartedFolder,
        // Any open project, unless the returned manifest names another workspace.
        SameWorkspace,
    };
    Kind kind = Kind::SameWorkspace;
    std::optional<std::filesystem::path> started_root {};
    // The replaced_files_digest of the started folder when the run started, which the install
    // compares with; none: the one stored in the open folder for the run, if any.
    std::optional<std::string> started_digest {};
};

// A run that ended well: its result with the installed project, and the result's compact text
// (the reply of the commands that follow a run), the project written once for both that text and
// the "projectChanged" event.
struct ManagedAgentOutcome {
    model::MotionAgentResult result;
    std::string body;
};

// Follows `run_id` from "afterSequence" 0 to its final status, forwarding every event payload but
// "done" and "projectChanged" on `channel` in the cloud's order, its text pieces scrubbed as one
// text (model/agent_text_stream.h, so they may be cut otherwise than the cloud cut them); a run that ended
// well has its result checked and installed into the open project (as `rule` allows), then one
// "projectChanged" event goes out with the revision one past the highest sequence seen. Returns the result
// with the installed project. Any failed poll ends it at once.
Result<ManagedAgentOutcome> follow_managed_agent(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view run_id, const bridge::ChannelPtr& channel, const ManagedInstallRule& rule);

// The command: refuses to start when `project` is not what the open folder holds
// (managed_run_project_outdated_text; nothing is sent), stores where the run starts in the folder,
// stages the request's media, starts the run and follows it as above; the result is installed only
// into the project folder that was open when the command started, and only while that folder holds
// what it held then (managed_install_project_changed_text otherwise; a resume of the run after that
// refusal installs over the change). Returns the result with its compact text.
Result<ManagedAgentOutcome> run_managed_agent(const CloudContext& state, const CloudEndpoints& endpoints,
    model::MotionAgentRequest request, const model::LoadedProject& project,
    const bridge::ChannelPtr& channel);

// The run start's body, {"request", "project"} as compact JSON text.
std::string run_start_body(const model::MotionAgentRequest& request, const model::LoadedProject& project);

// Re-attaches to a run by id (unchanged, not validated) and follows it as above, replaying its
// events from the first. A run whose start the open folder keeps (started by any process) installs
// only while the folder holds what it held at the start, as in the command; one without installs,
// and its result's message names the backup that holds the replaced project
// (managed_run_unchecked_install_text). Returns the result with its compact text.
Result<ManagedAgentOutcome> resume_managed_agent(const CloudContext& state, const CloudEndpoints& endpoints,
    std::string_view run_id, const bridge::ChannelPtr& channel);

// The compact texts of a result and of its "projectChanged" event, from the compact text of the
// result's project written once: byte for byte `result.body()` and the event's `body()`.
std::string managed_result_body(const model::MotionAgentResult& result, std::string_view project_text);
std::string project_changed_body(uint64_t revision, std::string_view project_text);

// Asks the cloud to stop a run; the reply is whether it accepted. Changes nothing locally; once
// the cloud accepts, a command of this process that follows the run drops its poll in flight and
// polls again at once, so a poll the cloud holds open does not delay the stop.
Result<bool> cloud_cancel_managed_agent(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view run_id);

} // namespace cloud
