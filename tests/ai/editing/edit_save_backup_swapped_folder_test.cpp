// An edit's backup put back after a folder of the project was swapped for a link to a folder outside
// it (another user of a shared folder, a sync client): the files go back beneath the folders the
// backup opened when it was taken, and nothing outside is made, moved or written.

#include "ai/editing/edit_save_backup.h"
#include "project/load.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "support/swapped_folder.h"
#include "support/temp_dir.h"
#include "three_materializer/three_materializer.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(EditSaveBackupSwappedFolder, PutsTheFilesBackBeneathTheFoldersItOpenedNotBehindALink)
{
    struct Case {
        const char* name;
        const char* swapped;
        // Puts the backup back; the text of its failure or "".
        std::function<std::string(const ai::EditSaveBackup&, const fs::path& root)> restore;
    };
    const std::string edited = test_support::sample_scene("intro").code + "\n// edited\n";
    const std::vector<Case> cases {
        {"a whole restore, code", "code",
            [](const ai::EditSaveBackup& backup, const fs::path&) {
                auto restored = backup.restore();
                return restored ? std::string() : restored.error();
            }},
        {"a whole restore, scenes", "scenes",
            [](const ai::EditSaveBackup& backup, const fs::path&) {
                auto restored = backup.restore();
                return restored ? std::string() : restored.error();
            }},
        // The run's own write is what the file beyond the link holds too: only the folder opened
        // decides where the backup goes.
        {"the run's own writes", "code",
            [&edited](const ai::EditSaveBackup& backup, const fs::path& root) {
                const auto done = backup.restore_own_writes(root, [&](std::string_view relative) {
                    return relative == "code/intro.js" ? std::optional(three_materializer::code_hash(edited))
                                                       : std::nullopt;
                });
                EXPECT_EQ(done.changed.size(), 1u);
                return done.outcome ? std::string() : done.outcome.error();
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const fs::path root = fs::canonical(dir.path()) / "project";
        fs::create_directories(root);
        test_support::write_sample_project(
            root, {test_support::sample_scene("intro"), test_support::sample_scene("outro")});
        const auto before = test_support::folder_tree(root);
        const auto loaded = project::load_project_from_root(root);
        ASSERT_TRUE(loaded) << loaded.error();
        const auto backup = ai::EditSaveBackup::take(root, loaded->scenes);
        ASSERT_TRUE(backup) << backup.error();

        // The edit's saves, then the swap; "outside" holds the edited code under the same name.
        test_support::write_text(root / "code" / "intro.js", edited);
        test_support::write_text(root / "scenes" / "intro.json", "{\"edited\": true}\n");
        test_support::SwappedFolder race(
            root, fs::canonical(dir.path()) / "outside", {"intro.json", "outro.js"});
        test_support::write_text(race.outside() / "intro.js", edited);
        race.outside_as_before();
        std::string error;
        {
            test_support::ChosenChanges look([&race](std::string_view, const fs::path&) {
                race.look_outside();
                return 0;
            });
            race.swap(c.swapped);
            error = c.restore(*backup, root);
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(race.reached(), std::vector<std::string> {});
        // The code (or the scene file) the edit changed is back in the folder moved aside.
        const std::string changed = std::string(c.swapped) == "code" ? "intro.js" : "intro.json";
        EXPECT_EQ(test_support::read_text(root / (std::string(c.swapped) + ".moved") / changed),
            before.at(std::string(c.swapped) + "/" + changed));
    }
}

} // namespace
