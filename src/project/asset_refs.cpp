#include "project/asset_refs.h"

#include "platform/text/text.h"
#include "project/asset_files.h"
#include "project/files.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace project {

namespace {

using model::AssetManifestEntry;
using model::SceneMetadata;

// The members of an "assetRefs" entry that may carry its handle, in the order that decides.
constexpr std::array<std::string_view, 5> handle_members
    = {"ref", "url", "assetRef", "handle", "assetHandle"};

// ---- Path components ---------------------------------------------------------------------------

// Paths are split the way the platform's path type splits them on a POSIX system: a leading "/"
// is the root, a leading "." before a separator (or alone) is kept as the current folder, and
// further empty and "." parts drop out. Scenes written by other tools depend on that exact
// reading, so it is spelled out here rather than borrowed from std::filesystem, which keeps
// inner "." parts and a trailing empty name.
enum class ComponentKind { Root, CurrentDir, ParentDir, Normal };

struct Component {
    ComponentKind kind;
    std::string_view text;
};

std::vector<Component> path_components(std::string_view path)
{
    std::vector<Component> components;
    std::string_view rest = path;
    if (rest.starts_with('/')) {
        components.push_back({ComponentKind::Root, rest.substr(0, 1)});
    } else if (rest == "." || rest.starts_with("./")) {
        components.push_back({ComponentKind::CurrentDir, rest.substr(0, 1)});
    }
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        components.push_back({part == ".." ? ComponentKind::ParentDir : ComponentKind::Normal, part});
    }
    return components;
}

// The last component when it is an ordinary name.
std::optional<std::string_view> file_name(std::string_view path)
{
    const auto components = path_components(path);
    if (components.empty() || components.back().kind != ComponentKind::Normal) return std::nullopt;
    return components.back().text;
}

// The last component, or the whole text when there is no ordinary last name.
std::string_view last_component_or_whole(std::string_view path)
{
    return file_name(path).value_or(path);
}

bool normalized_below_assets(std::string_view path)
{
    const auto components = path_components(path);
    if (components.size() < 2 || components.front().text != "assets") return false;
    return std::ranges::all_of(
        components, [](const Component& component) { return component.kind == ComponentKind::Normal; });
}

// ---- Messages ----------------------------------------------------------------------------------

std::string undeclared_path(std::string_view scene_id, std::string_view path)
{
    return fmt::format(
        "Scene {} attaches {}, but assets.manifest.json does not declare that path.", scene_id, path);
}

std::string undeclared_handle(std::string_view scene_id, std::string_view handle)
{
    return fmt::format(
        "Scene {} attaches {}, but assets.manifest.json does not declare that handle.", scene_id, handle);
}

// ---- assetRefs entries -------------------------------------------------------------------------

const json::Value* first_matching_ref(
    std::span<const json::Value> existing, std::string_view path, std::string_view handle)
{
    for (const json::Value& entry : existing) {
        if (!entry.is_object()) continue;
        const json::Value* entry_path = entry.find("path");
        if (entry_path && entry_path->is_string() && entry_path->as_string() == path) return &entry;
        if (scene_asset_ref_handle(entry) == handle) return &entry;
    }
    return nullptr;
}

// The entry for one attached asset, built on the matched existing entry so that members of other
// tools survive. `id` fills a missing "id".
json::Value built_ref(
    const json::Value* matched, std::string_view path, std::string_view handle, std::string_view id)
{
    json::Object entry = matched ? matched->as_object() : json::Object();
    if (!entry.contains("id")) entry.set("id", id);
    if (!entry.contains("name")) entry.set("name", last_component_or_whole(path));
    entry.set("path", path);
    entry.set("ref", handle);
    entry.set("url", handle);
    for (const std::string_view member : {"assetRef", "handle", "assetHandle"})
        if (entry.contains(member)) entry.set(std::string(member), handle);
    return entry;
}

// Equality in which object members match by key whatever their order: "assetRefs" written by
// other tools should not count as changed for a reordering alone.
bool same_ignoring_member_order(const json::Value& a, const json::Value& b)
{
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto& left = a.as_array();
        const auto& right = b.as_array();
        return std::ranges::equal(left, right, same_ignoring_member_order);
    }
    if (a.is_object()) {
        const auto& left = a.as_object();
        const auto& right = b.as_object();
        if (left.size() != right.size()) return false;
        return std::ranges::all_of(left, [&](const json::Member& member) {
            const json::Value* other = right.find(member.key);
            return other && same_ignoring_member_order(member.value, *other);
        });
    }
    return a == b;
}

// ---- Motion document references ----------------------------------------------------------------

// The token of a reference string ("@asset:" or "@kestrovanasset:" in any ASCII case), or none.
std::optional<std::string_view> reference_token(std::string_view text)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = text.substr(0, colon);
    if (!text::equals_ignoring_ascii_case(prefix, "@asset")
        && !text::equals_ignoring_ascii_case(prefix, "@kestrovanasset"))
        return std::nullopt;
    return text.substr(colon + 1);
}

bool optional_reference(const json::Object& object)
{
    const json::Value* required = object.find("required");
    if (!required || !required->is_bool() || required->as_bool()) return false;
    return std::ranges::any_of(handle_members, [&](std::string_view member) {
        const json::Value* value = object.find(member);
        if (!value || !value->is_string()) return false;
        const std::string lowered = text::to_lower(value->as_string());
        return lowered.starts_with("@asset:") || lowered.starts_with("@kestrovanasset:");
    });
}

using AllowedNames = std::unordered_set<std::string>;

class ReferenceWalk {
public:
    ReferenceWalk(const AllowedNames& allowed, std::string_view scene_id)
        : m_allowed(allowed)
        , m_scene_id(scene_id)
    {
    }

    Result<void> walk(const json::Value& value) const
    {
        switch (value.kind()) {
        case json::Value::Kind::String:
            return check_string(value.as_string());
        case json::Value::Kind::Array:
            for (const json::Value& element : value.as_array())
                TRY(walk(element));
            return {};
        case json::Value::Kind::Object: {
            const json::Object& object = value.as_object();
            const bool skip_handles = optional_reference(object);
            for (const json::Member& member : object) {
                if (skip_handles && std::ranges::find(handle_members, member.key) != handle_members.end())
                    continue;
                TRY(walk(member.value));
            }
            return {};
        }
        default:
            return {};
        }
    }

private:
    Result<void> check_string(std::string_view text) const
    {
        const auto token = reference_token(text);
        if (!token || m_allowed.contains(text::to_lower_ascii(*token))) return {};
        return fail(fmt::format("Scene {} references {}, but that asset is not attached locally.", m_scene_id,
            text::quote_debug(text)));
    }

    const AllowedNames& m_allowed;
    std::string_view m_scene_id;
};

} // namespace

bool valid_portable_asset_token(std::string_view token)
{
    if (token.empty() || token.size() > max_portable_token_bytes) return false;
    auto alphanumeric
        = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alphanumeric(token.front())) return false;
    return std::ranges::all_of(
        token.substr(1), [&](char c) { return alphanumeric(c) || c == '-' || c == '_' || c == '.'; });
}

bool valid_portable_asset_handle(std::string_view handle)
{
    return handle.starts_with(asset_handle_prefix)
        && valid_portable_asset_token(handle.substr(asset_handle_prefix.size()));
}

Result<void> validate_asset_path(std::string_view path)
{
    if (path.find('\\') != std::string_view::npos)
        return fail(fmt::format("Asset path {} is not project-relative.", text::quote_debug(path)));
    if (!normalized_below_assets(path))
        return fail(fmt::format("Asset path {} must be a normalized project-relative path below assets/.",
            text::quote_debug(path)));
    return {};
}

Result<void> validate_asset_paths(
    const std::optional<std::filesystem::path>& root, std::span<const std::string> paths)
{
    if (paths.size() > max_scene_assets) return fail("A scene cannot attach more than 64 assets.");
    std::unordered_set<std::string_view> seen;
    for (const std::string& path : paths) {
        TRY(validate_asset_path(path));
        if (!seen.insert(path).second) return fail(fmt::format("Asset {} is attached more than once.", path));
        if (root) TRY(canonical_project_file(*root, *root / path));
    }
    return {};
}

std::string asset_handle_from_path(std::string_view path)
{
    const std::string_view name = last_component_or_whole(path);
    const auto safe = sanitize_asset_name(name);
    return fmt::format("{}{}", asset_handle_prefix, safe ? std::string_view(*safe) : name);
}

Result<std::vector<std::string>> asset_handles_for_paths(std::span<const std::string> paths,
    std::span<const AssetManifestEntry> entries, std::string_view scene_id)
{
    // A later entry with the same path wins, as it would in any map built from the list; a valid
    // manifest has no such pair.
    std::unordered_map<std::string_view, std::string_view> handle_by_path;
    for (const AssetManifestEntry& entry : entries)
        handle_by_path.insert_or_assign(entry.path, entry.handle);
    std::vector<std::string> handles;
    handles.reserve(paths.size());
    for (const std::string& path : paths) {
        const auto found = handle_by_path.find(path);
        if (found == handle_by_path.end()) return fail(undeclared_path(scene_id, path));
        handles.emplace_back(found->second);
    }
    return handles;
}

std::optional<std::string_view> scene_asset_ref_handle(const json::Value& entry)
{
    if (!entry.is_object()) return std::nullopt;
    for (const std::string_view member : handle_members) {
        const json::Value* value = entry.find(member);
        if (!value || !value->is_string()) continue;
        const std::string_view text = value->as_string();
        if (text.starts_with(asset_handle_prefix)) return text;
        return std::nullopt;
    }
    return std::nullopt;
}

Result<json::Array> asset_refs(std::span<const std::string> paths, std::span<const std::string> handles,
    std::span<const json::Value> existing)
{
    if (paths.size() != handles.size())
        return fail(fmt::format("Scene asset identity is incomplete: {} local paths but {} portable handles.",
            paths.size(), handles.size()));
    json::Array refs;
    refs.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        refs.push_back(
            built_ref(first_matching_ref(existing, paths[i], handles[i]), paths[i], handles[i], paths[i]));
    return refs;
}

Result<void> validate_motion_asset_handles(const SceneMetadata& metadata, std::string_view scene_id)
{
    AllowedNames allowed;
    for (const std::string& path : metadata.asset_paths)
        allowed.insert(text::to_lower_ascii(last_component_or_whole(path)));
    for (const std::string& handle : metadata.asset_handles)
        if (handle.starts_with(asset_handle_prefix))
            allowed.insert(text::to_lower_ascii(std::string_view(handle).substr(asset_handle_prefix.size())));
    if (!metadata.motion_scene) return {};
    return ReferenceWalk(allowed, scene_id).walk(*metadata.motion_scene);
}

namespace {

// A scene names a few of the manifest's assets, and a project loads every scene against the same
// manifest: up to this many names are looked up by a scan rather than by an index of the whole
// manifest built for the one scene.
constexpr size_t scanned_key_limit = 8;

// The manifest entry each key names through `field`; where entries share a value the last one
// counts. Null for a key that no entry has.
std::vector<const AssetManifestEntry*> entries_named(std::span<const std::string> keys,
    std::span<const AssetManifestEntry> entries, std::string AssetManifestEntry::*field)
{
    std::vector<const AssetManifestEntry*> found;
    found.reserve(keys.size());
    if (keys.size() <= scanned_key_limit) {
        for (const std::string& key : keys) {
            const auto last = std::find_if(entries.rbegin(), entries.rend(),
                [&](const AssetManifestEntry& entry) { return entry.*field == key; });
            found.push_back(last == entries.rend() ? nullptr : &*last);
        }
        return found;
    }
    std::unordered_map<std::string_view, const AssetManifestEntry*> index;
    index.reserve(entries.size());
    for (const AssetManifestEntry& entry : entries)
        index.insert_or_assign(entry.*field, &entry);
    for (const std::string& key : keys) {
        const auto it = index.find(key);
        found.push_back(it == index.end() ? nullptr : it->second);
    }
    return found;
}

} // namespace

Result<bool> reconcile_scene_asset_identity(
    SceneMetadata& metadata, std::span<const AssetManifestEntry> entries, std::string_view scene_id)
{
    // Paths win: the stored handles are consulted only for a scene that lists no paths.
    const bool by_paths = !metadata.asset_paths.empty();
    const auto& keys = by_paths ? metadata.asset_paths : metadata.asset_handles;
    const std::vector<const AssetManifestEntry*> resolved
        = entries_named(keys, entries, by_paths ? &AssetManifestEntry::path : &AssetManifestEntry::handle);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!resolved[i])
            return fail(by_paths ? undeclared_path(scene_id, keys[i]) : undeclared_handle(scene_id, keys[i]));
    }

    std::vector<std::string> paths;
    std::vector<std::string> handles;
    paths.reserve(resolved.size());
    handles.reserve(resolved.size());
    for (const AssetManifestEntry* entry : resolved) {
        paths.push_back(entry->path);
        handles.push_back(entry->handle);
    }
    bool changed = paths != metadata.asset_paths || handles != metadata.asset_handles;
    metadata.asset_paths = std::move(paths);
    metadata.asset_handles = std::move(handles);

    if (!metadata.motion_scene || !metadata.motion_scene->is_object()) return changed;
    json::Value* scene_code = metadata.motion_scene->find("sceneCode");
    if (!scene_code || !scene_code->is_object()) return changed;

    const json::Value* current = scene_code->find("assetRefs");
    const std::span<const json::Value> existing = current && current->is_array()
        ? std::span<const json::Value>(current->as_array())
        : std::span<const json::Value>();
    json::Array refs;
    refs.reserve(resolved.size());
    for (const AssetManifestEntry* entry : resolved)
        refs.push_back(built_ref(
            first_matching_ref(existing, entry->path, entry->handle), entry->path, entry->handle, entry->id));
    if (std::ranges::equal(refs, existing, same_ignoring_member_order)) return changed;
    scene_code->as_object().set("assetRefs", std::move(refs));
    return true;
}

} // namespace project
