// The tool's identity, construction, confinement and the typed call that picks an action.

#include "ai/agent_fs/project_fs_tool.h"

#include "project/scenes.h"

#include <array>

namespace agent_fs {

namespace {

constexpr std::string_view tool_name = "project_fs";

constexpr std::string_view tool_description
    = "Inspect and edit existing executable Kestrovan scene code. New scene creation and timeline insertion "
      "belong exclusively to the creative-director pipeline. Project JSON, scene JSON, ids, paths, "
      "timestamps, cloud wrappers, and Three materialization are editor-owned and hidden. Use "
      "readScenes/writeScenes once for multiple existing scenes, or read/write/replace for one. Every "
      "mutation returns editor diagnostics.";

// The one list of action names: action_property() offers it to the model as the schema's enum and
// act() checks calls against it. A name added here also needs its own branch in act(), since a
// name that matches no branch there ends up in replace().
constexpr std::array<std::string_view, 9> actions
    = {"list", "stat", "read", "readScenes", "search", "write", "writeScenes", "replace", "diagnostics"};

// Builds a property with a type and a description only; a property with bounds, such as
// "revision", is written out in parameters().
json::Value typed(std::string_view type, std::string_view description)
{
    return json::Object {{"type", type}, {"description", description}};
}

// The limits of 1 to 12 match the count that read_scenes() checks for itself, so a change to one
// has to be made in the other, and in the "writes" property, which spells out the same limits.
json::Value bounded_list(json::Value items, std::string_view description)
{
    return json::Object {{"type", "array"}, {"minItems", 1}, {"maxItems", 12}, {"items", std::move(items)},
        {"description", description}};
}

json::Value action_property()
{
    json::Array names;
    for (const auto action : actions)
        names.push_back(json::Value(action));
    return json::Object {{"type", "string"}, {"enum", std::move(names)}};
}

json::Value write_item()
{
    // One schema serves both keys, so an empty path and an empty content are both outside what the
    // schema allows.
    const json::Value text = json::Object {{"type", "string"}, {"minLength", 1}};
    return json::Object {{"type", "object"}, {"properties", json::Object {{"path", text}, {"content", text}}},
        {"required", json::Array {"path", "content"}}, {"additionalProperties", false}};
}

} // namespace

// The pointers passed in stay shared with the caller, while the flags and records made here belong
// to this tool and the copies later taken from it.
ProjectFsTool ProjectFsTool::new_(std::filesystem::path root, ProjectFsEventSink events,
    std::shared_ptr<ChangedPaths> changed_paths, std::shared_ptr<std::atomic<uint64_t>> revision,
    std::shared_ptr<DiagnosticsStore> diagnostics)
{
    ProjectFsTool tool(std::move(events));
    tool.m_root = std::move(root);
    tool.m_changed_paths = std::move(changed_paths);
    tool.m_revision = std::move(revision);
    tool.m_diagnostics = std::move(diagnostics);
    // Both flags start out false: no cancel requested and no mutation running.
    tool.m_cancel_requested = std::make_shared<std::atomic<bool>>(false);
    tool.m_mutation_in_progress = std::make_shared<std::atomic<bool>>(false);
    tool.m_own_writes = std::make_shared<OwnWrites>();
    tool.m_read_bases = std::make_shared<ReadBases>();
    // Captures nothing and gets the root as an argument, so a copied or moved tool never refers
    // back to the one built here.
    tool.m_create_scene = [](const std::filesystem::path& at, const model::AddSceneInput& input) {
        return project::add_scene_to_root(at, input);
    };
    return tool;
}

// Like the other builder calls, this works only on a temporary or moved tool and hands it on by
// move. It swaps this tool's pointers, so copies taken earlier keep the old flags; call it before
// the tool is copied.
ProjectFsTool ProjectFsTool::with_cancellation(std::shared_ptr<std::atomic<bool>> cancel_requested,
    std::shared_ptr<std::atomic<bool>> mutation_in_progress) &&
{
    m_cancel_requested = std::move(cancel_requested);
    m_mutation_in_progress = std::move(mutation_in_progress);
    return std::move(*this);
}

// Replaces the whole guard: a second call leaves nothing of the first path or hash.
ProjectFsTool ProjectFsTool::restrict_to_scene_edit(
    std::string code_path, std::optional<std::string> expected_code_hash) &&
{
    m_scene_edit = SceneEditGuard {std::move(code_path), std::move(expected_code_hash)};
    return std::move(*this);
}

ProjectFsTool ProjectFsTool::restrict_to_scene_path(std::string code_path) &&
{
    // Without an expected hash the guard names the file but no code it must hold. The move is
    // needed because *this is an lvalue even in a function that takes only temporaries.
    return std::move(*this).restrict_to_scene_edit(std::move(code_path), std::nullopt);
}

ProjectFsTool ProjectFsTool::with_diagnostics_wait(DiagnosticsWait wait) &&
{
    m_diagnostics_wait = wait;
    return std::move(*this);
}

ProjectFsTool ProjectFsTool::with_own_writes(std::shared_ptr<OwnWrites> own_writes) &&
{
    // Writes already noted in the tool's first record are not carried over, so this belongs before
    // the first write.
    m_own_writes = std::move(own_writes);
    return std::move(*this);
}

ProjectFsTool ProjectFsTool::with_scene_creator(SceneCreator creator) &&
{
    m_create_scene = std::move(creator);
    return std::move(*this);
}

std::string ProjectFsTool::name() const
{
    return std::string(tool_name);
}

std::string ProjectFsTool::description() const
{
    return std::string(tool_description);
}

// Only "action" is required, because which other arguments are needed depends on the action. Each
// action has to refuse a missing one itself, as search() does for "query".
json::Value ProjectFsTool::parameters() const
{
    json::Object properties;
    properties.push_back("action", action_property());
    properties.push_back("path",
        typed("string", "Existing code/<id>.js path for read/write/replace. Use code for list/search."));
    properties.push_back("paths",
        bounded_list(json::Object {{"type", "string"}, {"minLength", 1}},
            "For readScenes only: existing code paths to return together in one tool call."));
    properties.push_back("content", typed("string", "Complete executable replacement source for write."));
    properties.push_back("query", typed("string", "Literal text query for search."));
    properties.push_back("oldText", typed("string", "Exact text to replace."));
    properties.push_back("newText", typed("string", "Replacement text."));
    properties.push_back(
        "replaceAll", typed("boolean", "Replace every exact occurrence instead of the first."));
    properties.push_back("recursive", typed("boolean", "Recursively list directories."));
    properties.push_back("caseSensitive", typed("boolean", "Use case-sensitive literal search."));
    // May be left out: diagnostics_result() then answers for the current revision.
    properties.push_back("revision",
        json::Object {{"type", "integer"}, {"minimum", 0},
            {"description", "Revision returned by a mutation; used with diagnostics."}});
    // "writes" names its description before its items, unlike "paths".
    properties.push_back("writes",
        json::Object {{"type", "array"}, {"minItems", 1}, {"maxItems", 12},
            {"description",
                "For writeScenes only: complete replacements for multiple existing scene code files. Send "
                "all "
                "repaired files in one call."},
            {"items", write_item()}});
    return json::Object {{"type", "object"}, {"properties", std::move(properties)},
        {"required", json::Array {"action"}}, {"additionalProperties", false}};
}

Result<ProjectFsArgs> ProjectFsTool::read_arguments(std::string_view text)
{
    return ProjectFsArgs::from_text(text);
}

Result<json::Value> ProjectFsTool::call(ProjectFsArgs args)
{
    // The system's texts name absolute paths, the user's home folder among them; the model, and
    // with it the provider, is told the project's own paths only.
    auto result = act(args);
    // Only the error text is rewritten; a successful result passes through as the action built it,
    // so actions must put relative paths in their answers themselves, as read() does with
    // relative().
    if (!result) return fail(project_relative_text(result.error()));
    return result;
}

Result<json::Value> ProjectFsTool::act(const ProjectFsArgs& args)
{
    // Runs before the name is looked up, so the guard is given the model's raw text, which may be
    // no known action at all.
    TRY(reject_disallowed_scene_edit_action(args.action));
    const auto known = std::find(actions.begin(), actions.end(), args.action);
    if (known == actions.end())
        return fail("This agent edits scene source only; project structure is managed by editor actions.");
    const std::string_view action = *known;
    // The six actions down to "diagnostics" return before the permit is asked for, so they still
    // answer while another call holds it.
    if (action == "list") return list(args);
    if (action == "stat") return stat(args);
    if (action == "read") return read(args);
    if (action == "readScenes") return read_scenes(args);
    if (action == "search") return search(args);
    if (action == "diagnostics") return diagnostics_result(args.revision);

    // The permit lives until the action has built its answer, the diagnostics wait included.
    const ProjectMutationGuard permit = TRY(begin_mutation());
    if (action == "write") return write(args);
    if (action == "writeScenes") return write_scenes(args);
    // Needs no test of its name: of the nine known actions, six returned before the permit and two
    // just above, which leaves "replace".
    return replace(args);
}

} // namespace agent_fs
