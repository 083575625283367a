#include "cloud/sync/revision_comparison.h"

#include "platform/crypto.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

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

// Each scene file of `snapshot` with its manifest entry, in the files' order, as `visit(id,
// reference, scene)`, under revision_scene_map's checks and texts.
template<class Visit>
Result<void> visit_scenes(const json::Value& snapshot, Visit&& visit)
{
    const json::Value* manifest = member(snapshot, "manifest");
    const json::Value* index = manifest ? member(*manifest, "scenes") : nullptr;
    if (!index || !index->is_array()) return fail("Cloud revision manifest has no scene index.");
    std::map<std::string_view, const json::Value*> references;
    for (const json::Value& reference : index->as_array()) {
        const json::Value* id = member(reference, "id");
        if (id && id->is_string()) references[id->as_string()] = &reference; // the later one wins
    }
    const json::Value* scenes = member(snapshot, "scenes");
    if (!scenes || !scenes->is_array()) return fail("Cloud revision has no scene files.");
    std::set<std::string_view> seen;
    for (const json::Value& scene : scenes->as_array()) {
        const json::Value* metadata = member(scene, "metadata");
        const json::Value* id = metadata ? member(*metadata, "id") : nullptr;
        if (!id || !id->is_string()) return fail("Cloud revision scene has no stable identity.");
        const auto reference = references.find(id->as_string());
        if (reference == references.end())
            return fail("Cloud revision scene " + id->as_string() + " has no manifest reference.");
        if (!seen.insert(id->as_string()).second)
            return fail("Cloud revision contains a duplicate scene identity.");
        visit(id->as_string(), *reference->second, scene);
    }
    return {};
}

// Each asset entry of `snapshot` with its handle, in order, as `visit(handle, entry)`, under
// revision_asset_map's checks and texts.
template<class Visit>
Result<void> visit_assets(const json::Value& snapshot, Visit&& visit)
{
    const json::Value* manifest = member(snapshot, "assetsManifest");
    const json::Value* assets = manifest ? member(*manifest, "assets") : nullptr;
    if (!assets || !assets->is_array()) return fail("Cloud revision has no source asset manifest.");
    std::set<std::string_view> seen;
    for (const json::Value& asset : assets->as_array()) {
        const json::Value* handle = member(asset, "handle");
        if (!handle || !handle->is_string()) return fail("Cloud revision asset has no portable handle.");
        if (!seen.insert(handle->as_string()).second)
            return fail("Cloud revision contains a duplicate source asset handle.");
        visit(handle->as_string(), asset);
    }
    return {};
}

// A digest that two values share exactly when same_json holds between them, for values none of
// whose objects holds a key twice: objects by their members in key order, integers by value
// whatever their kind, doubles by value (0.0 and -0.0 alike). Of a value with a repeated key, where
// same_json depends on which side holds the repeat, there is none.
class SameJsonDigest {
public:
    // False once an object of `value` holds a key twice.
    bool add(const json::Value& value)
    {
        switch (value.kind()) {
        case json::Value::Kind::Null:
            put_tag('n');
            return true;
        case json::Value::Kind::Bool:
            put_tag(value.as_bool() ? 't' : 'f');
            return true;
        case json::Value::Kind::Unsigned:
            put_tag('u');
            put_number(value.as_unsigned());
            return true;
        case json::Value::Kind::Signed:
            put_tag(value.as_signed() >= 0 ? 'u' : 's');
            put_number(uint64_t(value.as_signed()));
            return true;
        case json::Value::Kind::Double:
            put_tag('d');
            put_number(std::bit_cast<uint64_t>(value.as_double() == 0.0 ? 0.0 : value.as_double()));
            return true;
        case json::Value::Kind::String:
            put_tag('"');
            put_text(value.as_string());
            return true;
        case json::Value::Kind::Array:
            put_tag('[');
            put_number(value.as_array().size());
            return std::ranges::all_of(
                value.as_array(), [this](const json::Value& element) { return add(element); });
        case json::Value::Kind::Object:
            return add_object(value.as_object());
        }
        return false;
    }

    // An object of two members named `first` < `second` in byte order, without building it.
    bool add_pair(std::string_view first, const json::Value& a, std::string_view second, const json::Value& b)
    {
        put_tag('{');
        put_number(2);
        put_text(first);
        if (!add(a)) return false;
        put_text(second);
        return add(b);
    }

    crypto::Sha256Digest finish()
    {
        flush();
        return m_hash.finish();
    }

private:
    bool add_object(const json::Object& object)
    {
        std::vector<const json::Member*> members;
        members.reserve(object.size());
        for (const json::Member& entry : object)
            members.push_back(&entry);
        std::ranges::sort(
            members, {}, [](const json::Member* entry) -> std::string_view { return entry->key; });
        for (size_t i = 1; i < members.size(); ++i)
            if (members[i - 1]->key == members[i]->key) return false;
        put_tag('{');
        put_number(members.size());
        for (const json::Member* entry : members) {
            put_text(entry->key);
            if (!add(entry->value)) return false;
        }
        return true;
    }

    void put_tag(char tag) { m_buffer.push_back(tag); }
    void put_number(uint64_t number)
    {
        char bytes[sizeof number];
        std::memcpy(bytes, &number, sizeof number);
        m_buffer.append(bytes, sizeof bytes);
        if (m_buffer.size() >= buffer_bytes) flush();
    }
    // Long texts, scene code above all, go to the hash as they stand, never copied.
    void put_text(std::string_view text)
    {
        put_number(text.size());
        if (text.size() >= buffer_bytes) {
            flush();
            m_hash.update(text);
            return;
        }
        m_buffer.append(text);
        if (m_buffer.size() >= buffer_bytes) flush();
    }
    void flush()
    {
        m_hash.update(m_buffer);
        m_buffer.clear();
    }

    static constexpr size_t buffer_bytes = 64 * 1024;
    std::string m_buffer;
    crypto::Sha256 m_hash;
};

// A value of the selected revision as the comparison keeps it: its digest, or itself when it has
// none.
struct KeptValue {
    std::optional<crypto::Sha256Digest> digest;
    json::Value whole;
};

// A value of either side as it takes part in a comparison: added to a digest, or built whole for
// same_json.
struct PlainValue {
    const json::Value& value;

    bool add_to(SameJsonDigest& digest) const { return digest.add(value); }
    json::Value whole() const { return value; }
};

// A scene as revision_scene_map keeps it, {"reference": its manifest entry, "scene": the file},
// built only when it has no digest.
struct SceneValue {
    const json::Value& reference;
    const json::Value& scene;

    bool add_to(SameJsonDigest& digest) const
    {
        return digest.add_pair("reference", reference, "scene", scene);
    }
    json::Value whole() const { return json::Object {{"reference", reference}, {"scene", scene}}; }
};

template<class Part>
KeptValue keep_value(const Part& part)
{
    SameJsonDigest digest;
    if (part.add_to(digest)) return KeptValue {digest.finish(), json::Value()};
    return KeptValue {std::nullopt, part.whole()};
}

template<class Part>
bool same_as_kept(const KeptValue& kept, const Part& part)
{
    if (!kept.digest) return same_json(kept.whole, part.whole());
    // A value with a repeated key never equals one without: same_json compares each member of the
    // selected side with the first of its key on the other, and counts them all.
    SameJsonDigest digest;
    return part.add_to(digest) && digest.finish() == *kept.digest;
}

using KeptMap = std::map<std::string, KeptValue, std::less<>>;

// revision_change_counts between the kept `selected` and the entries `visit` gives of the current
// revision, each compared as it comes; with the visit's failure.
template<class VisitCurrent>
Result<ChangeCounts> count_changes(const KeptMap& selected, VisitCurrent&& visit_current)
{
    ChangeCounts counts;
    std::set<std::string_view> current;
    TRY(visit_current([&](std::string_view key, const auto& part) {
        current.insert(key);
        const auto other = selected.find(key);
        if (other == selected.end())
            ++counts.added;
        else if (!same_as_kept(other->second, part))
            ++counts.changed;
    }));
    for (const auto& entry : selected)
        if (!current.contains(entry.first)) ++counts.removed;
    return counts;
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
    RevisionMap map;
    TRY(visit_scenes(
        snapshot, [&](std::string_view id, const json::Value& reference, const json::Value& scene) {
            map.emplace(std::string(id), SceneValue {reference, scene}.whole());
        }));
    return map;
}

Result<RevisionMap> revision_asset_map(const json::Value& snapshot)
{
    RevisionMap map;
    TRY(visit_assets(snapshot,
        [&](std::string_view handle, const json::Value& asset) { map.emplace(std::string(handle), asset); }));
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

struct SelectedRevision::Kept {
    CloudRevisionSummary summary;
    Result<KeptMap> scenes = KeptMap();
    Result<KeptMap> assets = KeptMap();
    KeptValue settings;
};

SelectedRevision::SelectedRevision(const CloudRevisionResponse& selected)
    : m_kept(std::make_unique<Kept>())
{
    m_kept->summary = selected.revision;
    const json::Value& snapshot = selected.snapshot;
    // Its malformed parts are reported once the current revision is at hand, in the comparison's
    // order.
    KeptMap scenes;
    auto scenes_read = visit_scenes(
        snapshot, [&](std::string_view id, const json::Value& reference, const json::Value& scene) {
            scenes.emplace(std::string(id), keep_value(SceneValue {reference, scene}));
        });
    if (scenes_read)
        m_kept->scenes = std::move(scenes);
    else
        m_kept->scenes = fail(std::move(scenes_read).error());
    KeptMap assets;
    auto assets_read = visit_assets(snapshot, [&](std::string_view handle, const json::Value& asset) {
        assets.emplace(std::string(handle), keep_value(PlainValue {asset}));
    });
    if (assets_read)
        m_kept->assets = std::move(assets);
    else
        m_kept->assets = fail(std::move(assets_read).error());
    const json::Value settings = project_settings(snapshot);
    m_kept->settings = keep_value(PlainValue {settings});
}

SelectedRevision::SelectedRevision(SelectedRevision&&) noexcept = default;
SelectedRevision& SelectedRevision::operator=(SelectedRevision&&) noexcept = default;
SelectedRevision::~SelectedRevision() = default;

Result<CloudRevisionComparison> SelectedRevision::compare_with(const CloudRevisionResponse& current) const
{
    const json::Value& snapshot = current.snapshot;
    if (!m_kept->scenes) return fail(m_kept->scenes.error());
    const auto scenes = TRY(count_changes(*m_kept->scenes, [&](auto&& compare) {
        return visit_scenes(
            snapshot, [&](std::string_view id, const json::Value& reference, const json::Value& scene) {
                compare(id, SceneValue {reference, scene});
            });
    }));
    if (!m_kept->assets) return fail(m_kept->assets.error());
    const auto assets = TRY(count_changes(*m_kept->assets, [&](auto&& compare) {
        return visit_assets(snapshot,
            [&](std::string_view handle, const json::Value& asset) { compare(handle, PlainValue {asset}); });
    }));
    const json::Value settings = project_settings(snapshot);
    const bool settings_changed = !same_as_kept(m_kept->settings, PlainValue {settings});
    return CloudRevisionComparison {m_kept->summary, current.revision, scenes.added, scenes.changed,
        scenes.removed, assets.added, assets.changed, assets.removed, settings_changed};
}

Result<CloudRevisionComparison> compare_revision_snapshots(
    const CloudRevisionResponse& selected, const CloudRevisionResponse& current)
{
    return SelectedRevision(selected).compare_with(current);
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
    auto fetched = TRY(fetch_cloud_revision(session, endpoints, workspace_id, selected_revision_id));
    const SelectedRevision selected(fetched);
    // The head compared with itself costs one fetch.
    if (head == selected_revision_id) return selected.compare_with(fetched);
    // The selected snapshot goes before the head's comes.
    fetched = CloudRevisionResponse {};
    const auto current = TRY(fetch_cloud_revision(session, endpoints, workspace_id, head));
    return selected.compare_with(current);
}

} // namespace cloud
