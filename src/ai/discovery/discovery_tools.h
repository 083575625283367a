#pragma once

// The five tools of one discovery pass and the state they share. Three record the model's decision
// (create, edit, clarify) in a slot the pass reads after the prompt; the first decision recorded
// stands. Two look scenes up in the compact index without showing any scene code. Correctable
// refusals are ordinary replies; a call fails only on a poisoned decision lock.

#include "ai/discovery/discovery_tool_arguments.h"
#include "llm/tool.h"
#include "platform/guarded.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ai {

// One scene as the tools see it; written as {"sceneRef", "name", "summary", "engine"}.
struct DesktopDiscoverySceneRow {
    std::string scene_ref;
    std::string name;
    std::string summary;
    std::string engine;

    json::Value to_json() const;
    friend bool operator==(const DesktopDiscoverySceneRow&, const DesktopDiscoverySceneRow&) = default;
};

json::Value to_json(const std::vector<DesktopDiscoverySceneRow>& rows);

struct DiscoveryCreate {
    friend bool operator==(const DiscoveryCreate&, const DiscoveryCreate&) = default;
};
struct DiscoveryEdit {
    std::vector<std::string> scene_ids; // in resolution order, no repeats, never empty
    std::string strategy; // "focusedPatch" or "rebuildTarget"
    friend bool operator==(const DiscoveryEdit&, const DiscoveryEdit&) = default;
};
struct DiscoveryAnswer {
    std::string text;
    friend bool operator==(const DiscoveryAnswer&, const DiscoveryAnswer&) = default;
};
struct DiscoveryClarify {
    std::string question;
    std::vector<std::string> candidate_scene_ids; // repeats kept
    friend bool operator==(const DiscoveryClarify&, const DiscoveryClarify&) = default;
};

// The outcome of a discovery pass; the variant index is the kind number.
struct DesktopDiscoveryDecision {
    std::variant<DiscoveryCreate, DiscoveryEdit, DiscoveryAnswer, DiscoveryClarify> body;

    size_t kind() const { return body.index(); }
    // "create", "edit", "answer", "clarify".
    std::string_view kind_name() const;
    friend bool operator==(const DesktopDiscoveryDecision&, const DesktopDiscoveryDecision&) = default;
};

inline constexpr std::string_view discovery_lock_poisoned = "Discovery state lock was poisoned.";

using DiscoveryDecisionSlot = Guarded<std::optional<DesktopDiscoveryDecision>>;
using SceneRefMap = std::map<std::string, std::string, std::less<>>;

// Three shared handles: copies share the slot, the map and the rows. The map and the rows never
// change during a pass, so they are read without a lock.
struct DiscoveryToolState {
    std::shared_ptr<DiscoveryDecisionSlot> decision;
    std::shared_ptr<const SceneRefMap> scene_refs;
    std::shared_ptr<const std::vector<DesktopDiscoverySceneRow>> rows;

    // An empty slot over the given map and rows.
    static DiscoveryToolState create(SceneRefMap scene_refs, std::vector<DesktopDiscoverySceneRow> rows);
};

// One discovery tool over its argument record; the five are the aliases below. Each holds only
// its copy of the pass's shared handles.
template<class Args>
class DiscoveryTool : public llm::TypedTool<DiscoveryTool<Args>, Args> {
public:
    explicit DiscoveryTool(DiscoveryToolState state)
        : m_state(std::move(state))
    {
    }
    std::string name() const override;
    std::string description() const override;
    json::Value parameters() const override;
    static Result<Args> read_arguments(std::string_view text);
    Result<json::Value> run(Args args);

private:
    DiscoveryToolState m_state;
};

using CreateScenesTool = DiscoveryTool<CreateScenesArgs>;
using BeginEditSceneTool = DiscoveryTool<BeginEditSceneArgs>;
using FindScenesTool = DiscoveryTool<FindScenesArgs>;
using GetSceneContextTool = DiscoveryTool<GetSceneContextArgs>;
using ClarifyRequestTool = DiscoveryTool<ClarifyRequestArgs>;

// Each tool's call, and the one place every tool is instantiated (discovery_tools.cpp).
template<>
Result<json::Value> CreateScenesTool::run(CreateScenesArgs args);
template<>
Result<json::Value> BeginEditSceneTool::run(BeginEditSceneArgs args);
template<>
Result<json::Value> FindScenesTool::run(FindScenesArgs args);
template<>
Result<json::Value> GetSceneContextTool::run(GetSceneContextArgs args);
template<>
Result<json::Value> ClarifyRequestTool::run(ClarifyRequestArgs args);
extern template class DiscoveryTool<CreateScenesArgs>;
extern template class DiscoveryTool<BeginEditSceneArgs>;
extern template class DiscoveryTool<FindScenesArgs>;
extern template class DiscoveryTool<GetSceneContextArgs>;
extern template class DiscoveryTool<ClarifyRequestArgs>;

// The five tools in registration order, each with its own copy of the state's handles.
std::vector<std::shared_ptr<llm::Tool>> discovery_tools(const DiscoveryToolState& state);

} // namespace ai
