// A creation run whose project folder is swapped between two of its scene saves, as a pull, a
// managed install or a backup restore swaps it, while other processes stand at the creation lock
// of the folder now in place: the run saves its next scene only once it holds that lock.

#include "ai/records/structured_scene_request.h"
#include "project/project_lock.h"
#include "sequence_fixture.h"
#include "support/eventually.h"
#include "support/locking_process.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gmock/gmock.h>
#include <optional>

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
                                    public ::testing::WithParamInterface<OtherRun> {
protected:
    using RunAnswer = std::future<Result<ai::StructuredSequenceAnswer>>;

    // The run's answer once it ends. A run still going at the hang guard's limit fails the test and
    // is canceled, which ends its wait at a lock, so the test ends instead of hanging the suite.
    Result<ai::StructuredSequenceAnswer> answer_of(RunAnswer& answer)
    {
        if (answer.wait_for(test_support::eventually_limit) != std::future_status::ready) {
            ADD_FAILURE() << "the run never ended";
            control->handles.cancel_requested->store(true);
        }
        return answer.get();
    }

    // Cancels a run that a failed assertion leaves standing at a lock only a cancel ends, before its
    // future waits for it as the test returns.
    class CancelsUnfinished {
    public:
        CancelsUnfinished(std::atomic<bool>& cancel, const RunAnswer& answer)
            : m_cancel(cancel)
            , m_answer(answer)
        {
        }
        CancelsUnfinished(const CancelsUnfinished&) = delete;
        CancelsUnfinished& operator=(const CancelsUnfinished&) = delete;
        ~CancelsUnfinished()
        {
            if (m_answer.valid() && m_answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                m_cancel.store(true);
        }

    private:
        std::atomic<bool>& m_cancel;
        const RunAnswer& m_answer;
    };
};

TEST_P(SwappedFolderTakenMeanwhile, TheRunWaitsWithItsNextSceneForTheProcessThatTookTheFolderNowInPlace)
{
    start_run();
    director_says({director_reply(swapped_shots)});
    std::optional<test_support::LockingProcess> other;
    // Set once the other process holds the folder now in place. The run took its first hold of the
    // creation lock before its first save, so a waiter counted from then on is the run moving to that
    // folder; the count alone also shows that first hold being taken, before anything was swapped.
    std::atomic<bool> taken_meanwhile = false;
    on_project_changed = [&](size_t count) {
        if (count != 1) return;
        swap_folder();
        // Another window's run takes the creation lock of the folder now in place.
        other.emplace(root / ".kestrovan");
        EXPECT_TRUE(other->holds());
        taken_meanwhile.store(true);
    };
    RunAnswer answer = std::async(std::launch::async, [&] { return generate(swapped_request()); });
    const CancelsUnfinished cancels_unfinished(*control->handles.cancel_requested, answer);

    // The run stands at that lock, its second scene unsaved, and not holding the project lock.
    const auto ended = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(test_support::eventually(
        [&] { return (taken_meanwhile.load() && project::project_creation_waiters(root) == 1) || ended(); }));
    ASSERT_FALSE(ended());
    ASSERT_TRUE(other.has_value());
    EXPECT_THAT(scene_names(), ElementsAre("Alpha"));
    // Asked of another process, which cannot wait for the lock forever as a thread of this one would.
    EXPECT_TRUE(test_support::another_process_could_lock(root / project::project_lock_file));

    if (GetParam() == OtherRun::OutlastsACancel) {
        control->handles.cancel_requested->store(true);
        const auto outcome = outcome_of(answer_of(answer));
        EXPECT_THAT(outcome.saved_titles, ElementsAre("Alpha"));
        EXPECT_EQ(phases_of(1).back(), "canceled");
        EXPECT_TRUE(events_of<Event::SceneBuildSummary>().back().canceled);
        EXPECT_THAT(scene_names(), ElementsAre("Alpha"));
        EXPECT_EQ(project::project_creation_waiters(root), 0u);
        return;
    }
    other->let_go();
    const auto outcome = outcome_of(answer_of(answer));
    EXPECT_THAT(outcome.saved_titles, IsSupersetOf({"Alpha", "Beta", "Gamma"}));
    EXPECT_THAT(scene_names(), IsSupersetOf({"Alpha", "Beta", "Gamma"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SwappedFolderTakenMeanwhile,
    ::testing::Values(OtherRun::LetsGo, OtherRun::OutlastsACancel), [](const auto& info) {
        return std::string(info.param == OtherRun::LetsGo ? "ItLetsGo" : "TheRunIsCanceled");
    });

} // namespace
} // namespace sequence_test
