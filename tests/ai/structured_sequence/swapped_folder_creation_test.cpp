// A creation run whose project folder is swapped between two of its scene saves, as a pull, a
// managed install or a backup restore swaps it, while other processes stand at the creation lock
// of the folder now in place: the run saves its next scene only once it holds that lock.

#include "ai/records/structured_scene_request.h"
#include "project/project_lock.h"
#include "sequence_fixture.h"
#include "support/eventually.h"
#include "support/locking_process.h"

#include <future>
#include <gmock/gmock.h>

namespace sequence_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

const std::vector<Shot> swapped_shots {{"Alpha", 90}, {"Beta", 90}, {"Gamma", 90}};

ai::StructuredSceneRequest swapped_request()
{
    ai::StructuredSceneRequest request;
    request.direction = "A launch film";
    for (const auto& shot : swapped_shots)
        request.briefs.push_back(ai::StructuredSceneBrief {
            shot.title, "SCENE: " + shot.title + "\nShow it.", shot.duration, true});
    return request;
}

class SwappedFolderCreation : public SequenceFixture {
protected:
    fs::path replaced() const { return root.parent_path() / "replaced"; }

    // The project moves aside and a copy of it takes its place, a folder of other inodes, as a
    // restore leaves the replaced project beside the one it puts in.
    void swap_folder()
    {
        fs::rename(root, replaced());
        fs::copy(replaced(), root, fs::copy_options::recursive);
    }
};

TEST_F(SwappedFolderCreation, TheRunHoldsTheCreationLockOfTheFolderNowInPlaceForItsNextScenes)
{
    start_run();
    director_says({director_reply(swapped_shots)});
    bool taken_at_second_save = false;
    bool replaced_free_at_second_save = false;
    on_project_changed = [&](size_t count) {
        if (count == 1) swap_folder();
        if (count != 2) return;
        // A third process finds the lock of the folder the run saves into taken.
        taken_at_second_save = !test_support::another_process_could_lock(root / ".kestrovan");
        replaced_free_at_second_save = test_support::another_process_could_lock(replaced() / ".kestrovan");
    };
    const auto outcome = outcome_of(generate(swapped_request()));

    EXPECT_THAT(outcome.saved_titles, IsSupersetOf({"Alpha", "Beta", "Gamma"}));
    EXPECT_TRUE(taken_at_second_save);
    EXPECT_TRUE(replaced_free_at_second_save);
    EXPECT_THAT(scene_names(), IsSupersetOf({"Alpha", "Beta", "Gamma"}));
    EXPECT_TRUE(test_support::another_process_could_lock(root / ".kestrovan"));
}

enum class OtherRun { LetsGo, OutlastsACancel };

class SwappedFolderTakenMeanwhile : public SwappedFolderCreation,
                                    public ::testing::WithParamInterface<OtherRun> { };

TEST_P(SwappedFolderTakenMeanwhile, TheRunWaitsWithItsNextSceneForTheProcessThatTookTheFolderNowInPlace)
{
    start_run();
    director_says({director_reply(swapped_shots)});
    std::optional<test_support::LockingProcess> other;
    on_project_changed = [&](size_t count) {
        if (count != 1) return;
        swap_folder();
        // Another window's run takes the creation lock of the folder now in place.
        other.emplace(root / ".kestrovan");
        EXPECT_TRUE(other->holds());
    };
    auto answer = std::async(std::launch::async, [&] { return generate(swapped_request()); });

    // The run stands at that lock, its second scene unsaved, and not holding the project lock.
    const auto ended = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(
        test_support::eventually([&] { return project::project_creation_waiters(root) == 1 || ended(); }));
    EXPECT_FALSE(ended());
    EXPECT_THAT(scene_names(), ElementsAre("Alpha"));
    {
        auto project_lock = project::lock_project(root);
    }

    if (GetParam() == OtherRun::OutlastsACancel) {
        control->handles.cancel_requested->store(true);
        const auto outcome = outcome_of(answer.get());
        EXPECT_THAT(outcome.saved_titles, ElementsAre("Alpha"));
        EXPECT_EQ(phases_of(1).back(), "canceled");
        EXPECT_TRUE(events_of<Event::SceneBuildSummary>().back().canceled);
        EXPECT_THAT(scene_names(), ElementsAre("Alpha"));
        EXPECT_EQ(project::project_creation_waiters(root), 0u);
        return;
    }
    other->let_go();
    const auto outcome = outcome_of(answer.get());
    EXPECT_THAT(outcome.saved_titles, IsSupersetOf({"Alpha", "Beta", "Gamma"}));
    EXPECT_THAT(scene_names(), IsSupersetOf({"Alpha", "Beta", "Gamma"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedFolderTakenMeanwhile,
    ::testing::Values(OtherRun::LetsGo, OtherRun::OutlastsACancel), [](const auto& info) {
        return std::string(info.param == OtherRun::LetsGo ? "ItLetsGo" : "TheRunIsCanceled");
    });

} // namespace
} // namespace sequence_test
