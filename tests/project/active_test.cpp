/*
 * Tests how a project folder becomes the active root. activate_project() makes the assets folder,
 * asks the scope to allow it and stores the root; a refused scope or a linked assets folder leaves
 * the stored root as it was. ActiveRoot is a lock-guarded value that active_root() reads, and
 * RecordingScope takes the place of a real scope so that the tests can see what was allowed.
 */
#include "project/active.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {

// Notes each folder it is asked to allow, or fails with a text chosen by the test.
class RecordingScope final : public project::AssetScope {
public:
    Result<void> allow_asset_folder(const std::filesystem::path& folder) override
    {
        // Returns before recording, so allowed holds accepted folders only.
        if (refusal) return fail(*refusal);
        allowed.push_back(folder);
        return {};
    }

    std::vector<std::filesystem::path> allowed;
    std::optional<std::string> refusal;
};

} // namespace

TEST(ActiveProject, NoRootBeforeAProjectIsActivated)
{
    project::ActiveRoot state("Project state lock was poisoned.");
    EXPECT_EQ(project::active_root(state).error(), "Open or create a project first.");
}

TEST(ActiveProject, ActivationCreatesTheAssetsFolderAllowsItAndStoresTheRoot)
{
    test_support::TempDir dir;
    project::ActiveRoot state("Project state lock was poisoned.");
    RecordingScope scope;
    ASSERT_TRUE(project::activate_project(scope, state, dir.path()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "assets"));
    ASSERT_EQ(scope.allowed.size(), 1u);
    EXPECT_EQ(scope.allowed[0], dir.path() / "assets");
    EXPECT_EQ(project::active_root(state).value(), dir.path());
}

TEST(ActiveProject, ARefusedScopeLeavesTheActiveRootUnchanged)
{
    test_support::TempDir dir;
    // The second argument is the root already active, which the refused activation must not
    // replace.
    project::ActiveRoot state("Project state lock was poisoned.", dir.path() / "earlier");
    RecordingScope scope;
    scope.refusal = "scope is full";
    EXPECT_EQ(project::activate_project(scope, state, dir.path()).error(),
        "Could not authorize project assets: scope is full");
    EXPECT_EQ(project::active_root(state).value(), dir.path() / "earlier");
}

TEST(ActiveProject, AnAssetsPathBlockedByAFileFailsWithTheCreateText)
{
    test_support::TempDir dir;
    // A plain file takes the name assets, so creating the folder fails with EEXIST, which is
    // number 17.
    std::FILE* file = std::fopen((dir.path() / "assets").c_str(), "w");
    std::fclose(file);
    project::ActiveRoot state("Project state lock was poisoned.");
    RecordingScope scope;
    auto result = project::activate_project(scope, state, dir.path());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not create assets directory ")) << result.error();
    EXPECT_TRUE(result.error().ends_with("File exists (os error 17)")) << result.error();
}

TEST(ActiveProject, APoisonedLockIsReportedAsItsText)
{
    project::ActiveRoot state("Project state lock was poisoned.");
    try {
        // The guard must be destroyed while the exception unwinds the stack: that is what marks
        // the lock as poisoned. From then on active_root() gives the text passed to the
        // constructor instead of a root.
        auto guard = state.lock();
        throw std::runtime_error("failed while holding the root");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(project::active_root(state).error(), "Project state lock was poisoned.");
}

TEST(ActiveProject, AnAssetsFolderThatIsALinkIsNeitherAllowedNorMadeActive)
{
    // A link is refused even when its target lies inside the project, so both places are tried.
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "leading inside" : "leading outside");
        test_support::TempDir dir;
        // Resolved first so that links above the temporary folder cannot affect the outcome; only
        // the assets link is under test.
        const std::filesystem::path home = std::filesystem::canonical(dir.path());
        const std::filesystem::path root = home / "project";
        const std::filesystem::path target = inside ? root / "real" : home / "outside";
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(target);
        std::filesystem::create_directory_symlink(target, root / "assets");
        project::ActiveRoot state("Project state lock was poisoned.");
        RecordingScope scope;
        const auto activated = project::activate_project(scope, state, root);
        ASSERT_FALSE(activated);
        EXPECT_EQ(activated.error(),
            "Project folder " + (root / "assets").string()
                + " is a symbolic link or resolves outside the selected project folder.");
        EXPECT_TRUE(scope.allowed.empty());
        // Nothing was stored: the state began without a root and still has none.
        EXPECT_FALSE(project::active_root(state));
    }
}
