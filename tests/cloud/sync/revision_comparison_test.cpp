// The revision records as the cloud sends them, and the comparison of two revision snapshots.

#include "cloud/sync/cloud_revision.h"
#include "cloud/sync/revision_comparison.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using cloud::CloudRevisionListResponse;
using cloud::CloudRevisionResponse;
using cloud::CloudRevisionSummary;

namespace {

// A parse failure is recorded without stopping the test, since the fatal ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with a default json::Value.
json::Value parse(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << value.error();
    return value.value_or(json::Value());
}

// The keys stand in the order in which a summary is written, with no spaces, so the same text
// serves as input and as expected output. The negative createdAt shows that times below zero are
// accepted.
const char* const full_summary
    = R"({"revisionId":"r2","parentRevisionId":"r1","snapshotHash":"h","source":"push","revisionNumber":2,)"
      R"("restoredFromRevisionId":"r0","actorLabel":"Ada","changeSummary":"Moved","createdAt":-5,"isHead":true})";

} // namespace

TEST(CloudRevisionRecords, ASummaryIsWrittenBackInItsOwnKeyOrderWithAbsentOptionalKeysLeftOut)
{
    // In the second case isHead comes first in the input and last in the output, and the unknown
    // "extra" is dropped. In the third a null optional key counts as absent: it is left out rather
    // than written back as null.
    const struct {
        const char* name;
        std::string input;
        std::string written;
    } cases[] = {
        {"every key", full_summary, full_summary},
        {"keys in another order and unknown ones",
            R"({"isHead":false,"extra":[1],"createdAt":7,"source":"restore","snapshotHash":"h","revisionId":"r"})",
            R"({"revisionId":"r","snapshotHash":"h","source":"restore","createdAt":7,"isHead":false})"},
        {"optional keys null",
            R"({"revisionId":"r","parentRevisionId":null,"snapshotHash":"h","source":"s","revisionNumber":null,)"
            R"("restoredFromRevisionId":null,"actorLabel":null,"changeSummary":null,"createdAt":1,"isHead":true})",
            R"({"revisionId":"r","snapshotHash":"h","source":"s","createdAt":1,"isHead":true})"},
    };
    for (const auto& c : cases) {
        auto summary = json::from_text<CloudRevisionSummary>(c.input);
        ASSERT_TRUE(summary) << c.name << ": " << summary.error();
        // Comparing text rather than parsed values is what makes the key order count.
        EXPECT_EQ(json::to_compact(summary->to_json()), c.written) << c.name;
    }
}

TEST(CloudRevisionRecords, ASummaryWithAMissingRepeatedOrWronglyTypedKeyIsRefused)
{
    // The three required strings without their braces, so that an input can add a faulty
    // remainder. The input without a revisionId has to be spelled out in full.
    const std::string base = R"("revisionId":"r","snapshotHash":"h","source":"s")";
    // Null is refused for isHead, although the optional keys accept it. A repeated revisionId is
    // refused rather than one of the two values winning, and a revisionNumber may not be negative.
    const std::string inputs[] = {
        "{" + base + R"(,"createdAt":1.5,"isHead":true})",
        "{" + base + R"(,"createdAt":1,"isHead":null})",
        "{" + base + R"(,"createdAt":"1","isHead":true})",
        "{" + base + R"(,"isHead":true})",
        "{" + base + R"(,"createdAt":1})",
        R"({"snapshotHash":"h","source":"s","createdAt":1,"isHead":true})",
        "{" + base + R"(,"createdAt":1,"isHead":true,"revisionId":"again"})",
        "{" + base + R"(,"createdAt":1,"isHead":true,"revisionNumber":-1})",
    };
    for (const auto& input : inputs)
        EXPECT_FALSE(json::from_text<CloudRevisionSummary>(input)) << input;
}

TEST(CloudRevisionRecords, AListingKeepsTheCloudsOrderAndNeedsAHeadRevisionId)
{
    const std::string entry
        = R"({"revisionId":"%","snapshotHash":"h","source":"s","createdAt":1,"isHead":false})";
    // Works on a copy of the entry, so the placeholder is still there for the next id. The entry
    // must contain a '%': without one, replace would be given npos and throw.
    auto make = [&](std::string id) {
        std::string text = entry;
        text.replace(text.find('%'), 1, id);
        return text;
    };
    // The order c, a, b is sorted neither way and has the head last, so sorting the list or moving
    // the head to the front would fail the checks below. No entry has isHead true, yet the listing
    // is accepted.
    auto listing = json::from_text<CloudRevisionListResponse>(
        R"({"headRevisionId":"b","revisions":[)" + make("c") + "," + make("a") + "," + make("b") + "]}");
    ASSERT_TRUE(listing) << listing.error();
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(listing->revisions.size(), 3u);
    EXPECT_EQ(listing->revisions[0].revision_id, "c");
    EXPECT_EQ(listing->revisions[2].revision_id, "b");
    // The head id is required even when there are no revisions, and null does not stand in for it.
    EXPECT_FALSE(json::from_text<CloudRevisionListResponse>(R"({"revisions":[]})"));
    EXPECT_FALSE(json::from_text<CloudRevisionListResponse>(R"({"headRevisionId":null,"revisions":[]})"));
}

TEST(CloudRevisionRecords, AFetchedRevisionKeepsItsSnapshotAsReceived)
{
    auto fetched = json::from_text<CloudRevisionResponse>(
        std::string(R"({"snapshot":{"z":1,"a":[90.0]},"revision":)") + full_summary + "}");
    ASSERT_TRUE(fetched) << fetched.error();
    // Neither the key order (z before a) nor the fraction of 90.0 may be lost. A snapshot that
    // turned 90.0 into 90 would later compare as changed, because same_json tells the two apart.
    EXPECT_EQ(json::to_compact(fetched->snapshot), R"({"z":1,"a":[90.0]})");
    EXPECT_FALSE(json::from_text<CloudRevisionResponse>(std::string(R"({"revision":)") + full_summary + "}"));
}

TEST(CloudRevisionRecords, RevisionIdsOf16To512BytesAreAccepted)
{
    // 15 and 513 lie just outside the accepted range; 16 and 512 below are its two ends.
    for (const size_t length : {0, 15, 513, 1000})
        EXPECT_EQ(cloud::check_revision_id(std::string(length, 'x')).error(), "Cloud revision id is invalid.")
            << length;
    // The byte 0xff never occurs in valid UTF-8, so this also shows that the length is counted in
    // bytes and the content need not be text.
    for (const size_t length : {16, 100, 512})
        EXPECT_TRUE(cloud::check_revision_id(std::string(length, '\xff'))) << length;
}

namespace {

// A snapshot document with scenes (id, name, code) and assets (handle, sha256).
struct Doc {
    // The cases edit these by position: get<1> is the name, which goes into the manifest entry
    // alone, and get<2> is the code, which goes into the scene file alone. Either half of a scene
    // can thus change without the other.
    std::vector<std::tuple<std::string, std::string, std::string>> scenes;
    std::vector<std::pair<std::string, std::string>> assets;
    // Must stay an object, since build() walks its members.
    json::Value extra_manifest = json::Object {};

    // Writes a scene in two places, a reference in the manifest's "scenes" and a file in the
    // top-level "scenes", joined by the id. Assets go into "assetsManifest" alone.
    json::Value build() const
    {
        json::Array refs;
        json::Array files;
        for (const auto& [id, name, code] : scenes) {
            refs.push_back(json::Object {{"id", id}, {"name", name}, {"durationFrames", 90}});
            files.push_back(json::Object {{"metadata", json::Object {{"id", id}}}, {"code", code}});
        }
        json::Array entries;
        for (const auto& [handle, sha] : assets)
            entries.push_back(json::Object {{"handle", handle}, {"sha256", sha}});
        json::Object manifest {
            {"name", "Film"}, {"updatedAt", "2026-01-01T00:00:00Z"}, {"scenes", std::move(refs)}};
        // Runs after the defaults are in place, so an extra member can replace one of them, as
        // "updatedAt" does, or add a new one, as "timeline" does.
        for (const auto& member : extra_manifest.as_object())
            manifest.set(member.key, member.value);
        return json::Object {{"manifest", std::move(manifest)},
            {"assetsManifest", json::Object {{"schema", "s"}, {"assets", std::move(entries)}}},
            {"scenes", std::move(files)}};
    }
};

// The snapshot hash is "h" whatever the snapshot holds, so differences between two of these
// revisions have to be found in the snapshots themselves.
CloudRevisionResponse revision(std::string id, json::Value snapshot)
{
    CloudRevisionResponse out;
    out.revision.revision_id = std::move(id);
    out.revision.snapshot_hash = "h";
    out.revision.source = "push";
    out.snapshot = std::move(snapshot);
    return out;
}

// Puts all seven results into one string, so a failed case shows the whole outcome and a count
// that should have stayed zero is checked too.
std::string counts(const cloud::CloudRevisionComparison& c)
{
    return fmt::format("scenes +{} ~{} -{} assets +{} ~{} -{} settings {}", c.scenes_added, c.scenes_changed,
        c.scenes_removed, c.assets_added, c.assets_changed, c.assets_removed, c.project_settings_changed);
}

} // namespace

TEST(RevisionComparison, CountsTheWayFromTheSelectedRevisionToTheHead)
{
    const Doc base {
        {{"a", "A", "code a"}, {"b", "B", "code b"}}, {{"@asset:x.png", "1"}, {"@asset:y.png", "2"}}};
    // Edits a copy of base, so one case's change does not reach the next.
    auto changed = [&](auto edit) {
        Doc doc = base;
        edit(doc);
        return doc.build();
    };
    // The selected side is base throughout, and current is the head. Scenes are matched by id, so
    // swapping a and b counts nothing; a changed name or changed code counts as one changed scene.
    // Assets are matched by handle: a new hash under the same handle gives ~1, while a new handle
    // gives +1 and -1.
    const struct {
        const char* name;
        json::Value current;
        std::string expected;
    } cases[] = {
        {"the same content", base.build(), "scenes +0 ~0 -0 assets +0 ~0 -0 settings false"},
        {"code alone changed", changed([](Doc& d) { std::get<2>(d.scenes[0]) = "new"; }),
            "scenes +0 ~1 -0 assets +0 ~0 -0 settings false"},
        {"manifest entry alone changed", changed([](Doc& d) { std::get<1>(d.scenes[1]) = "Renamed"; }),
            "scenes +0 ~1 -0 assets +0 ~0 -0 settings false"},
        {"scene only in the head", changed([](Doc& d) {
             d.scenes.push_back({"c", "C", "c"});
         }),
            "scenes +1 ~0 -0 assets +0 ~0 -0 settings false"},
        {"scene only in the selected", changed([](Doc& d) { d.scenes.pop_back(); }),
            "scenes +0 ~0 -1 assets +0 ~0 -0 settings false"},
        {"scenes reordered", changed([](Doc& d) { std::swap(d.scenes[0], d.scenes[1]); }),
            "scenes +0 ~0 -0 assets +0 ~0 -0 settings false"},
        {"asset hash changed", changed([](Doc& d) { d.assets[0].second = "9"; }),
            "scenes +0 ~0 -0 assets +0 ~1 -0 settings false"},
        {"asset handle changed", changed([](Doc& d) { d.assets[0].first = "@asset:z.png"; }),
            "scenes +0 ~0 -0 assets +1 ~0 -1 settings false"},
        {"updatedAt alone", changed([](Doc& d) {
             d.extra_manifest = json::Object {{"updatedAt", "2027"}};
         }),
            "scenes +0 ~0 -0 assets +0 ~0 -0 settings false"},
        {"timeline changed", changed([](Doc& d) {
             d.extra_manifest = json::Object {{"timeline", json::Object {}}};
         }),
            "scenes +0 ~0 -0 assets +0 ~0 -0 settings true"},
    };
    for (const auto& c : cases) {
        // The selected revision goes first. Swapping the arguments would turn the head's extra
        // scene c from +1 into -1.
        auto result
            = cloud::compare_revision_snapshots(revision("sel", base.build()), revision("cur", c.current));
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(counts(*result), c.expected) << c.name;
        EXPECT_EQ(result->selected.revision_id, "sel");
        EXPECT_EQ(result->current.revision_id, "cur");
    }
}

TEST(RevisionComparison, AnIntegerNeverEqualsANumberWithAFractionOrExponent)
{
    // Numbers differ by how they are written, so 90 is not 90.0 or 9e1 even though the amounts are
    // equal. Key order in objects is ignored, order in arrays counts, and a null member is not the
    // same as a missing one.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"90", "90.0", false},
        {"90", "9e1", false},
        {"90.0", "90.0", true},
        {"90", "90", true},
        {"-1", "-1", true},
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
        {"[1,2]", "[2,1]", false},
        {R"({"a":1})", R"({"a":1,"b":null})", false},
        {"null", "false", false},
        {R"("90")", "90", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cloud::same_json(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;

    // The same number rule seen through a whole comparison: both sides come from one document and
    // differ only in fps, 90.0 against 90, which is enough to report changed settings.
    Doc doc {{{"a", "A", "code"}}, {}};
    json::Value current = doc.build();
    current.find("manifest")->as_object().set("fps", 90.0);
    json::Value selected = doc.build();
    selected.find("manifest")->as_object().set("fps", 90);
    auto result = cloud::compare_revision_snapshots(revision("s", selected), revision("c", current));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->project_settings_changed);
}

TEST(RevisionComparison, AMalformedSnapshotIsReportedInThePartsOrderSelectedFirst)
{
    const Doc good {{{"a", "A", "code"}}, {{"@asset:x.png", "1"}}};
    auto edited = [&](auto edit) {
        json::Value value = good.build();
        edit(value);
        return value;
    };
    // Two different things are named "scenes": this removes the top-level list of scene files, the
    // next removes the manifest's index of them.
    const json::Value no_scene_files = edited([](json::Value& v) { v.as_object().swap_remove("scenes"); });
    const json::Value no_index
        = edited([](json::Value& v) { v.find("manifest")->as_object().swap_remove("scenes"); });
    // In the first case both sides are broken. The missing index of the current side is not what
    // gets reported, so the selected snapshot's scene files are checked before the current
    // snapshot is looked at. The value that is not an object lacks every part and reports the
    // scene index, the first one looked for.
    const struct {
        const char* name;
        json::Value selected;
        json::Value current;
        std::string error;
    } cases[] = {
        {"selected first", no_scene_files, no_index, "Cloud revision has no scene files."},
        {"not an object", json::Value(), good.build(), "Cloud revision manifest has no scene index."},
        {"scenes index not an array",
            edited([](json::Value& v) { v.find("manifest")->as_object().set("scenes", "x"); }), good.build(),
            "Cloud revision manifest has no scene index."},
        {"scene without an id", edited([](json::Value& v) {
             v.find("scenes")->as_array()[0].find("metadata")->as_object().clear();
         }),
            good.build(), "Cloud revision scene has no stable identity."},
        {"scene not in the manifest", good.build(), edited([](json::Value& v) {
             // The file's id no longer matches the manifest's "a". The fault is on the current
             // side here, which shows that the second snapshot is checked as well.
             v.find("scenes")->as_array()[0].find("metadata")->as_object().set("id", "ghost");
         }),
            "Cloud revision scene ghost has no manifest reference."},
        {"two scenes with one id", edited([](json::Value& v) {
             auto& files = v.find("scenes")->as_array();
             files.push_back(files[0]);
         }),
            good.build(), "Cloud revision contains a duplicate scene identity."},
        {"no assets array", edited([](json::Value& v) { v.find("assetsManifest")->as_object().clear(); }),
            good.build(), "Cloud revision has no source asset manifest."},
        {"asset without a handle", edited([](json::Value& v) {
             v.find("assetsManifest")->find("assets")->as_array()[0].as_object().swap_remove("handle");
         }),
            good.build(), "Cloud revision asset has no portable handle."},
        {"two assets with one handle", edited([](json::Value& v) {
             // The copy has the same hash as well as the same handle; even an identical repeat is
             // refused.
             auto& assets = v.find("assetsManifest")->find("assets")->as_array();
             assets.push_back(assets[0]);
         }),
            good.build(), "Cloud revision contains a duplicate source asset handle."},
    };
    for (const auto& c : cases) {
        auto result = cloud::compare_revision_snapshots(revision("s", c.selected), revision("c", c.current));
        // Fatal, because error() may be read only from a failed result.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(RevisionComparison, AManifestEntryThatNoSceneFileNamesIsNotCounted)
{
    Doc doc {{{"a", "A", "code"}}, {}};
    json::Value current = doc.build();
    // The reverse of the "ghost" case: a scene file without a manifest entry is an error, but an
    // entry without a file is tolerated. It counts neither as an added scene nor as a settings
    // change.
    current.find("manifest")->find("scenes")->as_array().push_back(json::Object {{"id", "orphan"}});
    auto result = cloud::compare_revision_snapshots(revision("s", doc.build()), revision("c", current));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(counts(*result), "scenes +0 ~0 -0 assets +0 ~0 -0 settings false");
}
