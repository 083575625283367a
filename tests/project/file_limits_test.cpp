// A project folder may come from anyone: its files are held to fixed sizes by the size their
// descriptor reports, before a byte is read, and a 3D document to a number of keyframes per track.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "project/file_limits.h"
#include "project/load.h"
#include "project/project_store.h"
#include "project/staged_scenes.h"
#include "project/three_limits.h"
#include "support/files.h"
#include "support/json_texts.h"
#include "support/open_project.h"
#include "support/peak_memory.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using test_support::must;
using test_support::sample_scene;
using test_support::TempDir;
using test_support::write_sample_project;

namespace {

constexpr off_t two_gib = off_t {2} << 30;

// Makes `file` claim `size` bytes without holding any on disk (all of it a hole that reads as zeros).
void make_sparse(const fs::path& file, off_t size)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::ftruncate(fd, size), 0) << file;
    ::close(fd);
}

// The most this process has held in memory so far, in KiB.
long peak_resident_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string open_outcome(const Result<model::LoadedProject>& result)
{
    return result ? std::string("(opened)") : result.error();
}

} // namespace

TEST(ProjectFileLimits, EachLimitLiesAboveTheLargestFileOfItsKindThatTheEditorWrites)
{
    // Scene code is refused past 128,000 bytes; the 3D worker hands back at most 16 MiB of compact
    // JSON, which the scene file holds indented.
    EXPECT_GT(project::max_scene_code_file_bytes, 128'000u);
    EXPECT_GE(project::max_scene_metadata_file_bytes, 3 * (uint64_t {16} << 20));
    EXPECT_LT(project::max_scene_metadata_file_bytes, 66'000'000u);
    EXPECT_EQ(project::max_file_bytes(project::ProjectFileKind::ProjectManifest),
        project::max_project_manifest_file_bytes);
}

TEST(ProjectFileLimits, AnOpenRefusesAnOversizedProjectFileNamingItAndItsLimitWithoutReadingIt)
{
    const struct {
        const char* file;
        const char* limit;
    } cases[] = {
        {"project.json", "4 MiB"},
        {"assets.manifest.json", "8 MiB"},
        {"scenes/intro.json", "48 MiB"},
        {"code/intro.js", "1 MiB"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path root = dir.path();
        write_sample_project(root, {sample_scene("intro")});
        make_sparse(root / c.file, two_gib);
        const std::string expected = "Could not read " + (root / c.file).string()
            + ": the file is larger than the " + c.limit + " limit";

        const long before = peak_resident_kib();
        EXPECT_EQ(open_outcome(test_support::open_project_at(root)), expected) << c.file;
        EXPECT_EQ(open_outcome(project::load_project_from_root(root)), expected) << c.file;
        const auto inspection = project::inspect_project_directory(root.string());
        EXPECT_EQ(inspection.kind, model::InspectionKind::Invalid) << c.file;
        // Read whole, the file alone would have taken 2 GiB.
        EXPECT_LT(peak_resident_kib() - before, 256 * 1024) << c.file;
        // Nothing was written in its place.
        EXPECT_EQ(fs::file_size(root / c.file), static_cast<uintmax_t>(two_gib)) << c.file;
    }
}

TEST(ProjectFileLimits, StagedSceneRecoveryPassesOverAnOversizedCodeFileWithoutReadingIt)
{
    TempDir dir;
    const fs::path root = dir.path();
    write_sample_project(root, {sample_scene("intro")});
    // Two staged pairs: one whole, one whose code file claims 2 GiB.
    test_support::write_scene_files(root, sample_scene("extra"));
    test_support::write_scene_files(root, sample_scene("huge"));
    make_sparse(root / "code/huge.js", two_gib);

    const long before = peak_resident_kib();
    const auto recovered = project::recover_staged_scene_pairs(root);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->scene_ids, std::vector<std::string> {"extra"});
    // Read whole, the code file alone would have taken 2 GiB.
    EXPECT_LT(peak_resident_kib() - before, 256 * 1024);
    EXPECT_EQ(fs::file_size(root / "code/huge.js"), static_cast<uintmax_t>(two_gib));
}

TEST(ProjectFileLimits, AnOpenRefusesA3DSceneWithTooManyKeyframesInOneTrack)
{
    // The bound itself is tried on documents alone (three_limits_test.cpp); here, that the open
    // applies it to a 3D scene file it receives.
    const struct {
        size_t keyframes;
        std::string expected;
    } cases[] = {
        {2, "(opened)"},
        {project::max_three_keyframes_per_track + 1,
            "Scene cube track subject-turn exceeds the 100,000-keyframe limit."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto scene = sample_scene("cube", "threejs");
        json::Object& document = scene.metadata.motion_scene->as_object();
        json::Object& track = document.find("timeline")->as_array()[0].as_object();
        const json::Value first = track.find("keyframes")->as_array()[0];
        json::Array keyframes(c.keyframes, first);
        track.set("keyframes", json::Value(std::move(keyframes)));
        scene.metadata.extra["threeMaterialization"]
            = project::three_materialization_stamp(scene.code, *scene.metadata.motion_scene);
        write_sample_project(dir.path(), {scene});
        EXPECT_EQ(open_outcome(project::load_project_from_root(dir.path())), c.expected) << c.keyframes;
    }
}

TEST(ProjectFileLimits, ScenesPastTheProjectsTotalTogetherAreRefusedBeforeAnyOfThemIsRead)
{
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    write_sample_project(root, {sample_scene("a"), sample_scene("b"), sample_scene("c")});
    // Each within the limit of one file, the three past their total. Sparse: a read of any of them
    // would fail at its first byte, having taken its whole size in memory.
    const auto each = static_cast<off_t>(project::max_project_scene_metadata_bytes / 3 + 1);
    ASSERT_LE(static_cast<uint64_t>(each), project::max_scene_metadata_file_bytes);
    for (const char* id : {"a", "b", "c"})
        make_sparse(root / "scenes" / (std::string(id) + ".json"), each);
    const std::string expected = "Could not read " + (root / "scenes/c.json").string()
        + ": the scene files of the project are larger than the 128 MiB limit together";

    const auto peak = test_support::PeakMemory::start();
    EXPECT_EQ(open_outcome(test_support::open_project_at(root)), expected);
    EXPECT_EQ(open_outcome(project::load_project_from_root(root)), expected);
    ASSERT_TRUE(peak) << "this kernel cannot set back the peak of resident memory";
    EXPECT_LT(peak->growth(), uint64_t {16} << 20);
    for (const char* id : {"a", "b", "c"})
        EXPECT_EQ(fs::file_size(root / "scenes" / (std::string(id) + ".json")), static_cast<uintmax_t>(each));
}

// A scene file that an open would write indented takes far more bytes than a compact one (here
// about a hundred times: its values lie a hundred arrays deep). Past the limit of one file, or the
// scene files past their total, the open rewrites none of them: the files stay as they are, and
// the project opens from them.
TEST(ProjectFileLimits, AnOpenWritesNoSceneFileThatItsLoadWouldRefuse)
{
    const struct {
        const char* what;
        size_t scenes;
        size_t zeros; // in each scene; written indented, each takes 205 bytes
    } cases[] = {
        {"one file past its limit", 1, 250'000},
        {"three files past their total", 3, 220'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path root = dir.path();
        std::vector<test_support::SampleScene> scenes;
        for (size_t index = 0; index < c.scenes; ++index) {
            auto scene = sample_scene("s" + std::to_string(index));
            scene.metadata.extra["deep"]
                = must(json::parse(test_support::deeply_nested_zeros(100, c.zeros)), "parse");
            scenes.push_back(std::move(scene));
        }
        write_sample_project(root, scenes);
        for (const auto& scene : scenes)
            test_support::write_text(
                root / scene.entry.scene_path, json::to_compact(scene.metadata.to_json()));
        const auto before = test_support::folder_digests(root / "scenes");

        // What the open leaves is what it found, so every later open does the same.
        EXPECT_EQ(open_outcome(test_support::open_project_at(root)), "(opened)");
        EXPECT_EQ(test_support::folder_digests(root / "scenes"), before);
    }
}
