#pragma once

// A run's store of the diagnostics reports the front end sends, and the acceptance rules of the two
// report commands. The commands run on the main thread; the agent code that waits for reports
// copies what it needs under the store's lock.

#include "model/scene_diagnostic.h"
#include "platform/guarded.h"
#include "platform/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// One per local run, behind the run's diagnostics lock. The final-audit part only moves forward:
// `latest_revision` never decreases once `latest_received` is set, and `latest_scenes` belongs to it.
struct AgentDiagnosticsState {
    bool latest_received = false;
    uint64_t latest_revision = 0;
    std::vector<model::AgentSceneDiagnostics> latest_scenes;
    // Request id to the whole list of the latest draft report for it.
    std::map<std::string, std::vector<model::SceneDiagnostic>, std::less<>> drafts;
    // How long a draft wait sleeps between two looks at `drafts`. The editor's 30 ms keeps an idle
    // wait cheap; a benchmark with a front end that answers at once sets it lower, so the wait does
    // not dominate what it measures. Read once when a wait starts.
    std::chrono::milliseconds draft_poll_interval {30};
};

// The handles of one run that a report needs: its project revision counter and its store.
struct DiagnosticsTarget {
    std::shared_ptr<std::atomic<uint64_t>> revision;
    std::shared_ptr<Guarded<AgentDiagnosticsState>> diagnostics;
};

// Looks a run up under the run table's lock and releases the lock before returning: nothing for an
// id that names no run, the lock's poisoned text when it fails.
using FindRun = std::function<Result<std::optional<DiagnosticsTarget>>(std::string_view run_id)>;

// 1 to 128 bytes, each an ASCII letter or digit, '.', '_' or '-'.
bool is_report_id(std::string_view id);

// Stores a final-audit report unless a newer one is stored: true when stored, false for an unknown
// run or an older revision. A revision newer than the run's project revision fails.
Result<bool> report_agent_diagnostics(const FindRun& find, model::AgentDiagnosticsReport report);

// Stores a draft report's list under its request id, replacing an earlier one: true when stored,
// false for an unknown run.
Result<bool> report_agent_draft_diagnostics(const FindRun& find, model::AgentDraftDiagnosticsReport report);

} // namespace ai
