#pragma once

// How a chosen cloud revision and the workspace head differ: scenes and source assets counted by
// stable identity (added, changed, removed on the way from the selected revision to the head) and
// whether the project settings differ. Both sides come from the cloud; no local file is read.

#include "cloud/account/cloud_context.h"
#include "cloud/account/endpoints.h"
#include "cloud/sync/cloud_revision.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace cloud {

struct CloudRevisionComparison {
    CloudRevisionSummary selected;
    CloudRevisionSummary current;
    uint64_t scenes_added = 0;
    uint64_t scenes_changed = 0;
    uint64_t scenes_removed = 0;
    uint64_t assets_added = 0;
    uint64_t assets_changed = 0;
    uint64_t assets_removed = 0;
    bool project_settings_changed = false;

    json::Value to_json() const;
};

// Keyed by scene id or asset handle, in byte order of the key.
using RevisionMap = std::map<std::string, json::Value, std::less<>>;

struct ChangeCounts {
    uint64_t added = 0;
    uint64_t changed = 0;
    uint64_t removed = 0;
    friend bool operator==(const ChangeCounts&, const ChangeCounts&) = default;
};

// JSON equality for comparing revisions: object keys in any order, arrays in order, and numbers by
// kind and value, so an integer never equals a number with a fraction or exponent (90 ≠ 90.0).
bool same_json(const json::Value& a, const json::Value& b);

// Each scene file under its metadata id as {"reference": its manifest entry, "scene": the file}.
// Errors, in the order they are checked: "Cloud revision manifest has no scene index.", "Cloud
// revision has no scene files.", "Cloud revision scene has no stable identity.", "Cloud revision
// scene {id} has no manifest reference.", "Cloud revision contains a duplicate scene identity.".
Result<RevisionMap> revision_scene_map(const json::Value& snapshot);

// Each asset entry under its handle. Errors: "Cloud revision has no source asset manifest.",
// "Cloud revision asset has no portable handle.", "Cloud revision contains a duplicate source
// asset handle.".
Result<RevisionMap> revision_asset_map(const json::Value& snapshot);

ChangeCounts revision_change_counts(const RevisionMap& selected, const RevisionMap& current);

// The manifest without "scenes" and "updatedAt"; null when the snapshot has no manifest object.
json::Value project_settings(const json::Value& snapshot);

// What a comparison keeps of the selected revision once its snapshot is gone: its summary, each
// scene and asset by a digest of its value in same_json's terms (a value with a key twice in one
// of its objects, which no digest can stand for, is kept whole), and the project settings the same
// way. A revision's snapshot holds every scene's code; two of them at once would double the
// comparison's memory.
class SelectedRevision {
public:
    explicit SelectedRevision(const CloudRevisionResponse& selected);
    SelectedRevision(SelectedRevision&&) noexcept;
    SelectedRevision& operator=(SelectedRevision&&) noexcept;
    ~SelectedRevision();

    // The comparison with `current`, as compare_revision_snapshots gives it.
    Result<CloudRevisionComparison> compare_with(const CloudRevisionResponse& current) const;

private:
    struct Kept;
    std::unique_ptr<Kept> m_kept;
};

// The whole comparison; the first malformed part (selected before current) is the error.
Result<CloudRevisionComparison> compare_revision_snapshots(
    const CloudRevisionResponse& selected, const CloudRevisionResponse& current);

// The command: the selected revision against the head, with one fetch when they are the same
// revision. The selected revision is fetched first and kept as a SelectedRevision before the head
// is fetched. Blocks.
Result<CloudRevisionComparison> cloud_compare_revision(
    const CloudContext& state, const CloudEndpoints& endpoints, std::string_view selected_revision_id);

} // namespace cloud
