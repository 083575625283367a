/*
 * Answers the model's calls during a discovery pass. discovery_tools builds the tools over one
 * shared state; tool_table supplies each one's name, description, schema and reader, and
 * read_arguments yields the record that the matching run specialization takes. The create, edit
 * and clarify runs store their outcome through record_decision, which locks the shared slot, while
 * the two lookups read the shared rows without a lock. An invalid strategy or an unknown target is
 * answered with a JSON reply, so the model can correct itself within the same prompt.
 */
#include "ai/discovery/discovery_tools.h"

#include "platform/text/text.h"

#include <algorithm>
#include <tuple>

namespace ai {

namespace {

// Stores `decision` unless one is already there; the reply is the same either way.
Result<void> record_decision(DiscoveryDecisionSlot& slot, DesktopDiscoveryDecision decision)
{
    // The lock is held to the end of the function, so the test for an empty slot and the store are
    // one step even if two tool calls overlap. With create recorded first, a later edit is still
    // told it was accepted, but the slot keeps create.
    auto held = slot.lock();
    if (!held) return fail(std::string(discovery_lock_poisoned));
    if (!**held) **held = std::move(decision);
    return {};
}

json::Value accepted()
{
    return json::Object {{"accepted", true}};
}

json::Value refused(std::string_view reason)
{
    return json::Object {{"accepted", false}, {"reason", reason}};
}

json::Value string_array(const std::vector<std::string>& texts)
{
    json::Array array;
    array.reserve(texts.size());
    for (const auto& text : texts)
        array.emplace_back(text);
    return array;
}

// Returns a pointer into the map, or null for an unknown ref. SceneRefMap compares with
// std::less<>, so no std::string is built for the lookup.
const std::string* scene_id_of(const SceneRefMap& refs, std::string_view ref)
{
    const auto found = refs.find(ref);
    return found == refs.end() ? nullptr : &found->second;
}

constexpr size_t find_scenes_limit = 8;

} // namespace

json::Value DesktopDiscoverySceneRow::to_json() const
{
    return json::Object {{"sceneRef", scene_ref}, {"name", name}, {"summary", summary}, {"engine", engine}};
}

json::Value to_json(const std::vector<DesktopDiscoverySceneRow>& rows)
{
    json::Array array;
    array.reserve(rows.size());
    for (const auto& row : rows)
        array.push_back(row.to_json());
    return array;
}

// The names stand in the order of the variant's alternatives, so index 1 gives "edit"; adding or
// moving an alternative needs the same change here.
std::string_view DesktopDiscoveryDecision::kind_name() const
{
    constexpr std::string_view names[] = {"create", "edit", "answer", "clarify"};
    return names[kind()];
}

DiscoveryToolState DiscoveryToolState::create(
    SceneRefMap scene_refs, std::vector<DesktopDiscoverySceneRow> rows)
{
    return {std::make_shared<DiscoveryDecisionSlot>(std::string(discovery_lock_poisoned)),
        std::make_shared<const SceneRefMap>(std::move(scene_refs)),
        std::make_shared<const std::vector<DesktopDiscoverySceneRow>>(std::move(rows))};
}

// ---- The five tools ----------------------------------------------------------------------------

namespace {

// Name, description, schema and argument reader of one tool.
template<class Args>
struct ToolEntry {
    std::string_view name;
    std::string_view description;
    json::Value (*schema)();
    Result<Args> (*read)(std::string_view);
};

// entry_of picks an entry by its type, so each argument record may occur only once here; a second
// entry with the same record would not compile.
constexpr std::tuple tool_table {
    ToolEntry<CreateScenesArgs> {"create_scenes",
        "Choose Kestrovan's existing creative-director pipeline for a request to add new scenes.",
        create_scenes_schema, read_create_scenes_args},
    ToolEntry<BeginEditSceneArgs> {"begin_edit_scene",
        "Lock one or more existing scenes as the edit target using their opaque S-numbers.",
        begin_edit_scene_schema, read_begin_edit_scene_args},
    ToolEntry<FindScenesArgs> {"find_scenes",
        "Search bounded scene names and briefs when the target is unclear.", find_scenes_schema,
        read_find_scenes_args},
    ToolEntry<GetSceneContextArgs> {"get_scene_context",
        "Read bounded metadata for one scene ref without exposing source code.", get_scene_context_schema,
        read_get_scene_context_args},
    ToolEntry<ClarifyRequestArgs> {"clarify_request",
        "Ask one concise question when safe execution needs missing information.", clarify_request_schema,
        read_clarify_request_args},
};

template<class Args>
constexpr const ToolEntry<Args>& entry_of = std::get<ToolEntry<Args>>(tool_table);

} // namespace

template<class Args>
std::string DiscoveryTool<Args>::name() const
{
    return std::string(entry_of<Args>.name);
}

template<class Args>
std::string DiscoveryTool<Args>::description() const
{
    return std::string(entry_of<Args>.description);
}

template<class Args>
json::Value DiscoveryTool<Args>::parameters() const
{
    // Built once: every discovery request offers every tool, and a copy costs less than a build.
    static const json::Value schema = entry_of<Args>.schema();
    return schema;
}

template<class Args>
Result<Args> DiscoveryTool<Args>::read_arguments(std::string_view text)
{
    return entry_of<Args>.read(text);
}

template<>
Result<json::Value> CreateScenesTool::run(CreateScenesArgs)
{
    TRY(record_decision(*m_state.decision, {DiscoveryCreate {}}));
    return accepted();
}

// Refs are resolved in call order, sceneRef first; unknown ones are skipped and repeats are
// dropped by scene id. With S1 and S2 known as different scenes, sceneRef "S2" and sceneRefs
// ["S1", "S2", "S9"] give the ids of S2 and S1. If nothing resolves the call is refused, so a
// recorded edit has at least one scene.
template<>
Result<json::Value> BeginEditSceneTool::run(BeginEditSceneArgs args)
{
    if (args.strategy != "focusedPatch" && args.strategy != "rebuildTarget")
        return refused("invalid_strategy");
    std::vector<std::string> scene_ids;
    auto resolve = [&](std::string_view ref) {
        const auto* id = scene_id_of(*m_state.scene_refs, ref);
        if (id && std::find(scene_ids.begin(), scene_ids.end(), *id) == scene_ids.end())
            scene_ids.push_back(*id);
    };
    if (args.scene_ref) resolve(*args.scene_ref);
    for (const auto& ref : args.scene_refs)
        resolve(ref);
    if (scene_ids.empty()) return refused("unknown_scene_ref");
    // The decision takes copies because the reply below still needs the ids and the strategy.
    TRY(record_decision(*m_state.decision, {DiscoveryEdit {scene_ids, args.strategy}}));
    return json::Object {
        {"accepted", true}, {"sceneIds", string_array(scene_ids)}, {"strategy", std::move(args.strategy)}};
}

// A row matches when each query word occurs as a substring of its name or summary, so "art" also
// finds "Start". Matches keep row order without ranking, and the search stops at eight. A query of
// white space only has no words to fail on, so it returns the first eight rows.
template<>
Result<json::Value> FindScenesTool::run(FindScenesArgs args)
{
    const std::string query = text::to_lower(args.query);
    const auto words = text::split_whitespace(query);
    json::Array matches;
    for (const auto& row : *m_state.rows) {
        if (matches.size() == find_scenes_limit) break;
        // The space keeps a word from matching across the end of the name and the start of the
        // summary.
        const std::string row_text = text::to_lower(row.name + " " + row.summary);
        const bool all = std::all_of(words.begin(), words.end(),
            [&](std::string_view word) { return row_text.find(word) != std::string::npos; });
        if (all) matches.push_back(row.to_json());
    }
    return matches;
}

// Compares the ref exactly, case included. An unknown one gets an ordinary reply with an error
// key.
template<>
Result<json::Value> GetSceneContextTool::run(GetSceneContextArgs args)
{
    for (const auto& row : *m_state.rows)
        if (row.scene_ref == args.scene_ref) return row.to_json();
    return json::Object {{"error", "unknown_scene_ref"}};
}

// Unknown refs are dropped without telling the model. The question is recorded as it came, even
// when blank, and it is left to run_desktop_discovery to refuse a blank one.
template<>
Result<json::Value> ClarifyRequestTool::run(ClarifyRequestArgs args)
{
    std::vector<std::string> candidates;
    for (const auto& ref : args.candidate_scene_refs)
        if (const auto* id = scene_id_of(*m_state.scene_refs, ref)) candidates.push_back(*id);
    TRY(record_decision(
        *m_state.decision, {DiscoveryClarify {std::move(args.question), std::move(candidates)}}));
    return accepted();
}

// The member templates are defined here alone, so these instantiations supply the code that the
// header's extern template declarations keep other sources from generating.
template class DiscoveryTool<CreateScenesArgs>;
template class DiscoveryTool<BeginEditSceneArgs>;
template class DiscoveryTool<FindScenesArgs>;
template class DiscoveryTool<GetSceneContextArgs>;
template class DiscoveryTool<ClarifyRequestArgs>;

std::vector<std::shared_ptr<llm::Tool>> discovery_tools(const DiscoveryToolState& state)
{
    return {std::make_shared<CreateScenesTool>(state), std::make_shared<BeginEditSceneTool>(state),
        std::make_shared<FindScenesTool>(state), std::make_shared<GetSceneContextTool>(state),
        std::make_shared<ClarifyRequestTool>(state)};
}

} // namespace ai
