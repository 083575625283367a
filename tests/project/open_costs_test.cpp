// What an open costs is bounded by the project's limits, whatever its folders hold and whatever a
// record left there names: every listing stops at its bound, every unlisted scene file that may be
// a staged one counts toward the scene total before it is read, and a killed import's record is
// judged within one budget of bytes, once per file it names.

#include "platform/crypto.h"
#include "project/assets_manifest_validation.h"
#include "project/file_limits.h"
#include "project/held_import.h"
#include "project/scenes.h"
#include "support/files.h"
#include "support/open_project.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using test_support::sample_scene;
using test_support::write_sample_project;
using test_support::write_text;

namespace {

constexpr const char* held_id = "0123456789abcdef0123456789abcdef";

// `count` empty files named "{stem}-{n}{extension}" in `folder`.
void fill_with_empty_files(
    const fs::path& folder, uint64_t count, std::string_view stem, std::string_view extension)
{
    fs::create_directories(folder);
    for (uint64_t n = 0; n < count; ++n)
        write_text(folder / fmt::format("{}-{}{}", stem, n, extension), "");
}

// A file of `size` bytes that takes no room on disk, and holds no scene.
void sparse_file(const fs::path& file, uint64_t size)
{
    fs::create_directories(file.parent_path());
    write_text(file, "");
    fs::resize_file(file, size);
}

fs::path costs_project(const test_support::TempDir& parent)
{
    const fs::path root = fs::canonical(parent.path()) / "launch";
    fs::create_directories(root);
    write_sample_project(root, {sample_scene("intro")});
    return root;
}

} // namespace

// A folder of the project that holds more entries than this editor ever puts there is refused with
// the listing's text, whatever the entries are (empty files that are no media, no scene): the open
// reads about the bound and no more. One that holds exactly the bound opens.
TEST(OpenCosts, AFolderWithMoreEntriesThanItsBoundRefusesTheOpenAndOneAtItsBoundOpens)
{
    struct Case {
        const char* name;
        const char* folder; // where the files go
        const char* listed; // the folder the text names
        uint64_t bound;
        uint64_t already; // entries the project has there, or that the files' folder adds
        const char* extension;
        project::ListingDepth depth;
    };
    const Case cases[] = {
        {"assets below a folder", "assets/notes", "assets", project::max_assets_folder_entries, 1, ".txt",
            project::ListingDepth::Walk},
        {"scenes", "scenes", "scenes", project::max_scene_folder_entries, 1, ".json",
            project::ListingDepth::Folder},
    };
    for (const Case& c : cases) {
        for (const bool over : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (over ? ", one over" : ", at the bound"));
            test_support::TempDir parent;
            const fs::path root = costs_project(parent);
            fill_with_empty_files(root / c.folder, c.bound - c.already + (over ? 1 : 0), "junk", c.extension);
            const auto opened = test_support::open_project_at(root);
            if (!over) {
                EXPECT_TRUE(opened) << opened.error();
                continue;
            }
            ASSERT_FALSE(opened) << "opened a folder past its bound";
            EXPECT_EQ(opened.error(), project::listing_limit_error(root / c.listed, c.bound, c.depth));
        }
    }
}

// A new scene looks at the names in "scenes" and "code" so as not to take one: a folder past its
// bound is refused before any file is written.
TEST(OpenCosts, ANewSceneIsRefusedWhenItsCodeFolderHoldsMoreThanItsBound)
{
    test_support::TempDir parent;
    const fs::path root = costs_project(parent);
    // "intro.js" is there already.
    fill_with_empty_files(root / "code", project::max_scene_folder_entries, "junk", ".txt");
    const std::string before = test_support::read_text(root / "project.json");

    model::AddSceneInput input;
    input.name = "Outro";
    input.duration_frames = 30;
    const auto added = project::add_scene_to_root(root, input);
    ASSERT_FALSE(added) << "a scene was added";
    EXPECT_EQ(added.error(),
        project::listing_limit_error(
            root / "code", project::max_scene_folder_entries, project::ListingDepth::Folder));
    EXPECT_EQ(test_support::read_text(root / "project.json"), before);
    EXPECT_FALSE(fs::exists(root / "scenes/outro.json"));
}

// An unlisted scene file with a code file beside it may be a staged scene: its size counts toward
// the project's scene total with the listed scenes' before a byte of it is read, whether it then
// turns out to be one or not. A project whose files pass the total that way is refused, naming the
// file that passed it, and nothing is written. (The files are sparse: no byte of them is a scene,
// and none needs to be read for the refusal.)
TEST(OpenCosts, UnlistedSceneFilesBesideTheirCodeCountTowardTheSceneTotalBeforeTheyAreRead)
{
    constexpr uint64_t mib = uint64_t {1} << 20;
    struct Case {
        const char* name;
        std::vector<uint64_t> listed; // sizes of listed scenes' metadata
        std::vector<uint64_t> staged; // sizes of unlisted pairs' metadata
    };
    const Case cases[] = {
        {"listed scenes and one pair", {45 * mib, 45 * mib}, {40 * mib}},
        {"pairs that are no scene, each within what the listed ones leave", {},
            {45 * mib, 45 * mib, 45 * mib}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir parent;
        const fs::path root = fs::canonical(parent.path()) / "launch";
        fs::create_directories(root);
        std::vector<test_support::SampleScene> scenes {sample_scene("intro")};
        for (size_t i = 0; i < c.listed.size(); ++i)
            scenes.push_back(sample_scene(fmt::format("listed-{}", i)));
        write_sample_project(root, scenes);
        for (size_t i = 0; i < c.listed.size(); ++i)
            sparse_file(root / fmt::format("scenes/listed-{}.json", i), c.listed[i]);
        std::vector<std::string> staged;
        for (size_t i = 0; i < c.staged.size(); ++i) {
            const auto pair = sample_scene(fmt::format("staged-{}", i));
            test_support::write_scene_files(root, pair);
            sparse_file(root / pair.entry.scene_path, c.staged[i]);
            staged.push_back((root / pair.entry.scene_path).string());
        }
        const std::string before = test_support::read_text(root / "project.json");

        const auto opened = test_support::open_project_at(root);
        ASSERT_FALSE(opened) << "opened past the scene total";
        const std::string ending = ": " + project::scene_total_limit_text();
        ASSERT_TRUE(opened.error().starts_with("Could not read ") && opened.error().ends_with(ending))
            << opened.error();
        const std::string named = opened.error().substr(15, opened.error().size() - 15 - ending.size());
        EXPECT_NE(std::find(staged.begin(), staged.end(), named), staged.end()) << named;
        EXPECT_EQ(test_support::read_text(root / "project.json"), before);
    }
}

// A killed import's record that names a path, or a name in its held folder, more than once is no
// record an install writes: judged once per entry, it would cost a hash of one file for every time
// it names it. It is kept as it is, with the user's file it holds, and the open says why it stops.
TEST(OpenCosts, AKilledImportsRecordThatNamesAFileTwiceIsKeptAndTheOpenSaysSo)
{
    struct Case {
        const char* name;
        bool same_incoming; // else the same path under two incoming names
        std::string twice;
    };
    const std::string photo_incoming = fmt::format("photo.{}.incoming", "2" + std::string(held_id).substr(1));
    const Case cases[] = {
        {"the same path", false, "assets/photo.png"},
        {"the same new file's name", true, photo_incoming},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir parent;
        const fs::path root = costs_project(parent);
        ASSERT_TRUE(test_support::open_project_at(root));

        const fs::path held = root / "assets" / fmt::format("website-import.{}.incoming", held_id);
        fs::create_directories(held);
        const std::string original_name
            = fmt::format("photo.{}.incoming", "1" + std::string(held_id).substr(1));
        write_text(held / original_name, "the user's photo");
        write_text(root / "assets/photo.png", "the site's photo");
        project::HeldImportRecord record;
        record.manifest_sha256 = std::string(64, '0');
        const std::string digest = crypto::sha256_hex("the site's photo");
        record.files.push_back({"assets/photo.png", photo_incoming, original_name, digest});
        if (c.same_incoming)
            record.files.push_back({"assets/other.png", photo_incoming, "", digest});
        else
            record.files.push_back({"assets/photo.png",
                fmt::format("photo.{}.incoming", "3" + std::string(held_id).substr(1)), "", digest});
        ASSERT_TRUE(project::write_held_import_record(held, record));
        const std::string record_text = test_support::read_text(held / project::held_import_record_name);

        for (int open = 1; open <= 2; ++open) {
            SCOPED_TRACE("open " + std::to_string(open));
            const auto opened = test_support::open_project_at(root);
            ASSERT_FALSE(opened) << "opened with a record that names " << c.twice << " twice";
            // The refusal names the record and what is wrong with it; what moving it away gives up
            // follows, as for any record that cannot be read.
            const fs::path record_file = held / project::held_import_record_name;
            EXPECT_TRUE(opened.error().starts_with(
                fmt::format("Could not read {}: the record names {} more than once. The install it records "
                            "is finished once it can be read. Move {} out of the project",
                    record_file.string(), c.twice, record_file.string())))
                << opened.error();
            EXPECT_EQ(test_support::read_text(held / project::held_import_record_name), record_text);
            EXPECT_EQ(test_support::read_text(held / original_name), "the user's photo");
            EXPECT_EQ(test_support::read_text(root / "assets/photo.png"), "the site's photo");
        }
    }
}

// The settling of killed imports reads within one budget: the record, the manifest it compares,
// and every file it hashes count by their sizes before a byte is read. A file that does not fit is
// not hashed and cannot be judged, as one that cannot be read: the held folder stays as it is.
TEST(OpenCosts, SettlingAKilledImportHashesNoMoreThanItsBudget)
{
    test_support::TempDir parent;
    const fs::path root = costs_project(parent);
    ASSERT_TRUE(test_support::open_project_at(root));
    const fs::path held = root / "assets" / fmt::format("website-import.{}.incoming", held_id);

    // Placed where nothing stood, and since replaced by files of the user's of 1,000 bytes each.
    const std::string user_bytes(1000, 'u');
    const auto make = [&] {
        fs::remove_all(held);
        fs::create_directories(held);
        project::HeldImportRecord record;
        record.manifest_sha256 = std::string(64, '0');
        for (const char* name : {"a", "b"}) {
            record.files.push_back({fmt::format("assets/{}.bin", name),
                fmt::format("{}.{}.incoming", name, held_id), "", crypto::sha256_hex("the site's bytes")});
            write_text(root / "assets" / (std::string(name) + ".bin"), user_bytes);
        }
        EXPECT_TRUE(project::write_held_import_record(held, record));
    };
    make();
    const uint64_t record_size = fs::file_size(held / project::held_import_record_name);
    const uint64_t read_first = record_size + fs::file_size(root / project::assets_manifest_file_name);

    struct Case {
        uint64_t budget;
        project::ImportSettling settled;
        uint64_t spent;
    };
    for (const Case c : {Case {read_first + 1500, project::ImportSettling::Kept, read_first + 1000},
             Case {read_first + 2000, project::ImportSettling::ToList, read_first + 2000},
             Case {record_size - 1, project::ImportSettling::Unreadable, 0}}) {
        SCOPED_TRACE("budget " + std::to_string(c.budget));
        make();
        project::HashBudget budget(c.budget);
        std::string unreadable;
        EXPECT_EQ(project::settle_dead_import(root, held, unreadable, budget), c.settled);
        EXPECT_EQ(budget.spent(), c.spent);
        if (c.settled == project::ImportSettling::Unreadable)
            EXPECT_NE(unreadable.find("larger than the 2048 MiB limit together"), std::string::npos)
                << unreadable;
        for (const char* name : {"a.bin", "b.bin"})
            EXPECT_EQ(test_support::read_text(root / "assets" / name), user_bytes) << name;
        EXPECT_TRUE(fs::exists(held / project::held_import_record_name));
    }
}
