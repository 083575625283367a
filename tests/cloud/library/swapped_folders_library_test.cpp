// A folder of the project swapped for a link to a folder elsewhere while My Library download or a
// website import installs its files (another user of a shared folder, a sync client applying a
// collaborator's change): the install, and its undo, make every change beneath the folders they
// opened and checked, so nothing outside the project is made, moved or written, and the reply
// says what the project holds.

#include "platform/write_watch.h"
#include "support/files.h"
#include "support/library_world.h"
#include "support/sync_world.h"
#include "support/write_log.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// A folder "outside" beside the project, holding files of the names an install writes, and what
// it held whenever it differed from that at any change after a folder was swapped.
class OutsideFolder {
public:
    explicit OutsideFolder(const fs::path& home)
        : m_path(fs::weakly_canonical(home) / "outside")
    {
        fs::create_directories(m_path);
        for (const char* name : {"mark.png", "logo.png", "assets.manifest.json"})
            write_text(m_path / name, fmt::format("their {}", name));
        m_before = folder_tree(m_path);
    }

    const fs::path& path() const { return m_path; }

    void look()
    {
        const auto now = folder_tree(m_path);
        if (now == m_before) return;
        std::string listing;
        for (const auto& [name, bytes] : now)
            listing += fmt::format("{} ({} bytes) ", name, bytes.size());
        const std::lock_guard lock(m_mutex);
        m_reached.push_back(listing);
    }

    // Nothing was ever different outside, and nothing is now.
    void expect_untouched()
    {
        look();
        const std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_reached, std::vector<std::string> {});
        EXPECT_EQ(folder_tree(m_path), m_before);
    }

private:
    fs::path m_path;
    std::map<std::string, std::string> m_before;
    std::mutex m_mutex;
    std::vector<std::string> m_reached;
};

// Moves `folder` aside (to "{folder}.moved", beside it) and puts a link to `outside` at its name.
void swap_for_link(const fs::path& folder, const fs::path& outside)
{
    fs::rename(folder, fs::path(folder.native() + ".moved"));
    fs::create_directory_symlink(outside, folder);
}

// The racer: at the first change that `chosen` picks, the folder it names is swapped for a link
// to the outside folder (and the change fails with the errno it gives, or goes on with 0); the
// outside folder is looked at before that change and every later one.
class SwapAtChange {
public:
    // What to do at a change: the folder to swap (empty: none yet), and the errno to fail it with.
    struct Choice {
        fs::path folder;
        int error = 0;
    };
    using Chooser = std::function<Choice(std::string_view what, const fs::path& path)>;

    SwapAtChange(OutsideFolder& outside, Chooser chosen)
        : m_changes(
            [this, &outside, chosen = std::move(chosen)](std::string_view what, const fs::path& path) {
                if (path.filename() == "project.lock") return 0;
                int error = 0;
                if (!m_swapped) {
                    const Choice choice = chosen(what, path);
                    if (!choice.folder.empty()) {
                        swap_for_link(choice.folder, outside.path());
                        m_swapped = true;
                    }
                    error = choice.error;
                }
                if (m_swapped) outside.look();
                return error;
            })
    {
    }
    bool active() const { return m_changes.active(); }
    bool swapped() const { return m_swapped; }

private:
    std::atomic<bool> m_swapped = false;
    ChosenChanges m_changes;
};

// The held folder of an install of `prefix` ("library-download.", "website-import.") when `path`
// is a name in it or the folder itself.
std::optional<fs::path> held_folder_of(const fs::path& path, std::string_view prefix)
{
    if (path.parent_path().filename().native().starts_with(prefix)) return path.parent_path();
    if (path.filename().native().starts_with(prefix)) return path;
    return std::nullopt;
}

const std::string library_picture(5000, 'M');

// Enough of a 4 by 3 PNG for the project's pixel-size reader: the signature and the header chunk.
std::string logo_png()
{
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x04\0\0\0\x03\x08\x06\0\0\0", 29) + "logo";
}

json::Value website_logo_record(const std::string& url)
{
    return json::Object {{"assetRef", "@asset:logo.png"}, {"path", "assets/logo.png"}, {"serveUrl", url},
        {"mimeType", "image/png"}, {"width", 4u}, {"height", 3u}};
}

// A signed-in project whose cloud answers a website import with one logo, "assets/logo.png".
class SwappedWebsiteWorld : public SyncWorld {
public:
    SwappedWebsiteWorld()
        : SyncWorld({"intro"}, {})
    {
        cloud.website.image("logo", {.bytes = logo_png(), .content_type = "image/png"});
        const json::Value profile
            = json::Object {{"logo", website_logo_record(cloud.website.image_url("logo"))}};
        cloud.website.import_with(
            {200, json::to_compact(json::Object {{"profile", profile}, {"workspace", "w"}})});
    }
    Result<json::Value> import()
    {
        return command("cloud_import_website",
            json::Object {{"workspaceId", "workspace-1"}, {"url", "https://acme.example"}});
    }
};

bool manifest_lists(const fs::path& root, std::string_view path)
{
    return read_text(root / "assets.manifest.json").find(fmt::format("\"{}\"", path)) != std::string::npos;
}

} // namespace

TEST(SwappedFoldersLibrary, ADownloadInstallsBeneathTheFoldersItOpenedWhenOneIsSwappedForALink)
{
    // The held folder is swapped at the first change in it (its record), ".kestrovan" at the
    // install's first change (the held folder made in it).
    struct Case {
        const char* swapped;
        bool data_folder;
    };
    for (const Case& c : {Case {"the held folder", false}, Case {".kestrovan", true}}) {
        SCOPED_TRACE(c.swapped);
        LibraryWorld world;
        world.sync().add_library_asset(
            json::Object {{"name", "mark.png"}, {"kind", "image"}}, library_picture);
        OutsideFolder outside(world.harness.home());
        Result<json::Value> reply = fail("not run");
        {
            SwapAtChange racer(outside, [&](std::string_view, const fs::path& path) -> SwapAtChange::Choice {
                const auto held = held_folder_of(path, "library-download.");
                if (!held) return {};
                if (c.data_folder) return {held->parent_path()};
                return {held->parent_path() == path.parent_path() ? fs::path() : *held};
            });
            if (!racer.active()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
            reply = world.download(sha(library_picture));
            ASSERT_TRUE(racer.swapped());
        }
        outside.expect_untouched();
        // Done, where the project reads it.
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(read_text(world.root() / "assets" / "mark.png"), library_picture);
        EXPECT_TRUE(manifest_lists(world.root(), "assets/mark.png"));
    }
}

TEST(SwappedFoldersLibrary, ADownloadsUndoTakesItsFileOutOfTheAssetsFolderItOpenedWhenThatIsSwapped)
{
    LibraryWorld world;
    world.sync().add_library_asset(json::Object {{"name", "mark.png"}, {"kind", "image"}}, library_picture);
    OutsideFolder outside(world.harness.home());
    const fs::path assets = world.root() / "assets";
    Result<json::Value> reply = fail("not run");
    {
        bool placed = false;
        // The manifest's write after the file took its name fails, and "assets" is swapped then:
        // the undo that follows takes the file out of the folder it was placed in.
        SwapAtChange racer(outside, [&](std::string_view what, const fs::path& path) -> SwapAtChange::Choice {
            if (path.filename() == "mark.png") placed = true;
            if (!placed || what != "rename" || path.filename() != "assets.manifest.json") return {};
            return {assets, EIO};
        });
        if (!racer.active()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
        reply = world.download(sha(library_picture));
        ASSERT_TRUE(racer.swapped());
    }
    outside.expect_untouched();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().find("Could not put back"), std::string::npos) << reply.error();
    EXPECT_FALSE(fs::exists(fs::path(assets.native() + ".moved") / "mark.png"));
    EXPECT_FALSE(manifest_lists(world.root(), "assets/mark.png"));
}

TEST(SwappedFoldersLibrary, AWebsiteImportKeepsToTheFoldersItOpenedWhenItsHeldFolderIsSwapped)
{
    SwappedWebsiteWorld world;
    OutsideFolder outside(world.harness.home());
    Result<json::Value> reply = fail("not run");
    {
        // Swapped at the first change in it: its record.
        SwapAtChange racer(outside, [&](std::string_view, const fs::path& path) -> SwapAtChange::Choice {
            const auto held = held_folder_of(path, "website-import.");
            if (!held || *held == path) return {};
            return {*held};
        });
        if (!racer.active()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
        reply = world.import();
        ASSERT_TRUE(racer.swapped());
    }
    outside.expect_untouched();
    // The link in "assets" fails the listing that closes the install, as any link there does, and
    // the undo takes the image back out of the folder it was put in.
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(
        "Downloaded website assets did not pass local validation: Asset paths cannot contain symbolic links"))
        << reply.error();
    EXPECT_EQ(reply.error().find("Could not put back"), std::string::npos) << reply.error();
    EXPECT_FALSE(fs::exists(world.root() / "assets" / "logo.png"));
    EXPECT_FALSE(manifest_lists(world.root(), "assets/logo.png"));
}

TEST(SwappedFoldersLibrary, AWebsiteImportsUndoPutsBackBeneathTheAssetsFolderItOpenedWhenThatIsSwapped)
{
    SwappedWebsiteWorld world;
    OutsideFolder outside(world.harness.home());
    const fs::path assets = world.root() / "assets";
    Result<json::Value> reply = fail("not run");
    {
        bool placed = false;
        SwapAtChange racer(outside, [&](std::string_view what, const fs::path& path) -> SwapAtChange::Choice {
            if (path.filename() == "logo.png") placed = true;
            if (!placed || what != "rename" || path.filename() != "assets.manifest.json") return {};
            return {assets, EIO};
        });
        if (!racer.active()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
        reply = world.import();
        ASSERT_TRUE(racer.swapped());
    }
    outside.expect_untouched();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().find("Could not put back"), std::string::npos) << reply.error();
    EXPECT_FALSE(fs::exists(fs::path(assets.native() + ".moved") / "logo.png"));
    EXPECT_FALSE(manifest_lists(world.root(), "assets/logo.png"));
}
