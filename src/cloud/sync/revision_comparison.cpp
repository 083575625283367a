#include "cloud/sync/revision_comparison.h"

namespace cloud {

namespace {

const json::Value* member(const json::Value& value, std::string_view key)
{
    return value.is_object() ? value.find(key) : nullptr;
}

bool same_object(const json::Object& a, const json::Object& b)
{
    if (a.size() != b.size()) return false;
    // Keys are unique in a parsed reply, so equal sizes and every key of one found in the other
    // with an equal value means the same members.
    for (const auto& entry : a) {
        const json::Value* other = b.find(entry.key);
        if (!other || !same_json(entry.value, *other)) return false;
    }
    return true;
}

bool same_integer(const json::Value& a, const json::Value& b)
{
    if (a.is_unsigned() && b.is_unsigned()) return a.as_unsigned() == b.as_unsigned();
    if (a.is_signed() && b.is_signed()) return a.as_signed() == b.as_signed();
    const json::Value& negative = a.is_signed() ? a : b;
    const json::Value& positive = a.is_signed() ? b : a;
    return negative.as_signed() >= 0 && uint64_t(negative.as_signed()) == positive.as_unsigned();
}

} // namespace

bool same_json(const json::Value& a, const json::Value& b)
{
    if (a.is_integer() && b.is_integer()) return same_integer(a, b);
    if (a.kind() != b.kind()) return false;
    if (a.is_object()) return same_object(a.as_object(), b.as_object());
    if (a.is_array()) {
        const auto& left = a.as_array();
        const auto& right = b.as_array();
        if (left.size() != right.size()) return false;
        for (size_t i = 0; i < left.size(); ++i)
            if (!same_json(left[i], right[i])) return false;
        return true;
    }
    return a == b;
}

json::Value CloudRevisionComparison::to_json() const
{
    return json::Object {{"selected", selected.to_json()}, {"current", current.to_json()},
        {"scenesAdded", scenes_added}, {"scenesChanged", scenes_changed}, {"scenesRemoved", scenes_removed},
        {"assetsAdded", assets_added}, {"assetsChanged", assets_changed}, {"assetsRemoved", assets_removed},
        {"projectSettingsChanged", project_settings_changed}};
}

Result<RevisionMap> revision_scene_map(const json::Value& snapshot)
{
    const json::Value* manifest = member(snapshot, "manifest");
    const json::Value* index = manifest ? member(*manifest, "scenes") : nullptr;
    if (!index || !index->is_array()) return fail("Cloud revision manifest has no scene index.");
    std::map<std::string, const json::Value*, std::less<>> references;
    for (const json::Value& reference : index->as_array()) {
        const json::Value* id = member(reference, "id");
        if (id && id->is_string()) references[id->as_string()] = &reference; // the later one wins
    }
    const json::Value* scenes = member(snapshot, "scenes");
    if (!scenes || !scenes->is_array()) return fail("Cloud revision has no scene files.");
    RevisionMap map;
    for (const json::Value& scene : scenes->as_array()) {
        const json::Value* metadata = member(scene, "metadata");
        const json::Value* id = metadata ? member(*metadata, "id") : nullptr;
        if (!id || !id->is_string()) return fail("Cloud revision scene has no stable identity.");
        const auto reference = references.find(id->as_string());
        if (reference == references.end())
            return fail("Cloud revision scene " + id->as_string() + " has no manifest reference.");
        if (map.contains(id->as_string())) return fail("Cloud revision contains a duplicate scene identity.");
        map.emplace(id->as_string(), json::Object {{"reference", *reference->second}, {"scene", scene}});
    }
    return map;
}

Result<RevisionMap> revision_asset_map(const json::Value& snapshot)
{
    const json::Value* manifest = member(snapshot, "assetsManifest");
    const json::Value* assets = manifest ? member(*manifest, "assets") : nullptr;
    if (!assets || !assets->is_array()) return fail("Cloud revision has no source asset manifest.");
    RevisionMap map;
    for (const json::Value& asset : assets->as_array()) {
        const json::Value* handle = member(asset, "handle");
        if (!handle || !handle->is_string()) return fail("Cloud revision asset has no portable handle.");
        if (!map.emplace(handle->as_string(), asset).second)
            return fail("Cloud revision contains a duplicate source asset handle.");
    }
    return map;
}

ChangeCounts revision_change_counts(const RevisionMap& selected, const RevisionMap& current)
{
    ChangeCounts counts;
    for (const auto& [key, value] : current) {
        const auto other = selected.find(key);
        if (other == selected.end())
            ++counts.added;
        else if (!same_json(other->second, value))
            ++counts.changed;
    }
    for (const auto& [key, value] : selected)
        if (!current.contains(key)) ++counts.removed;
    return counts;
}

json::Value project_settings(const json::Value& snapshot)
{
    const json::Value* manifest = member(snapshot, "manifest");
    if (!manifest || !manifest->is_object()) return json::Value();
    json::Object settings;
    for (const auto& entry : manifest->as_object())
        if (entry.key != "scenes" && entry.key != "updatedAt") settings.push_back(entry.key, entry.value);
    return settings;
}

Result<CloudRevisionComparison> compare_revision_snapshots(
    const CloudRevisionResponse& selected, const CloudRevisionResponse& current)
{
    const auto selected_scenes = TRY(revision_scene_map(selected.snapshot));
    const auto current_scenes = TRY(revision_scene_map(current.snapshot));
    const auto selected_assets = TRY(revision_asset_map(selected.snapshot));
    const auto current_assets = TRY(revision_asset_map(current.snapshot));
    const auto scenes = revision_change_counts(selected_scenes, current_scenes);
    const auto assets = revision_change_counts(selected_assets, current_assets);
    const bool settings_changed
        = !same_json(project_settings(selected.snapshot), project_settings(current.snapshot));
    return CloudRevisionComparison {selected.revision, current.revision, scenes.added, scenes.changed,
        scenes.removed, assets.added, assets.changed, assets.removed, settings_changed};
}

Result<CloudRevisionComparison> cloud_compare_revision(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view selected_revision_id)
{
    TRY(check_revision_id(selected_revision_id));
    const auto linked
        = TRY(linked_workspace(state, endpoints, "Sync this project before comparing Cloud history."));
    const auto& [workspace_id, session] = linked;
    // A comparison belongs to no transfer, so nothing cancels its status call.
    const std::string head = TRY(head_revision_id(session, endpoints, workspace_id, TransferFlag {}));
    const auto selected = TRY(fetch_cloud_revision(session, endpoints, workspace_id, selected_revision_id));
    // The head compared with itself costs one fetch.
    if (head == selected_revision_id) return compare_revision_snapshots(selected, selected);
    const auto current = TRY(fetch_cloud_revision(session, endpoints, workspace_id, head));
    return compare_revision_snapshots(selected, current);
}

} // namespace cloud
