/*
 * Tests that scripts for a page and other work can be sent from different threads and run later on
 * the thread that turns the GLib main loop. Here the test thread plays that part: sends only
 * queue, and nothing is delivered until run_main_loop_until or drain_main_loop turns the loop.
 * That lets a test drop the page or change the page epoch between a send and its delivery.
 * RecordingTarget takes the place of the page and keeps the scripts it is given.
 */
#include "shell/main_thread.h"
#include "shell/page_channel.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace shell;

namespace {

// Must be created on the main thread, since it remembers the creating thread and compares each
// call with it. Its fields have no lock, so they are read on that same thread.
class RecordingTarget final : public ScriptTarget {
public:
    void evaluate(const std::string& script) override
    {
        if (std::this_thread::get_id() != m_main) off_main = true;
        scripts.push_back(script);
    }

    std::vector<std::string> scripts;
    bool off_main = false;

private:
    std::thread::id m_main = std::this_thread::get_id();
};

// Turns the default main loop (this thread is its main thread) until `done` holds or `limit` has
// passed; a timer wakes the loop for the deadline, so a blocking turn cannot hang the test.
template<class Done>
bool run_main_loop_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    bool expired = false;
    guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        +[](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    // A timer that fired has removed itself through G_SOURCE_REMOVE, so only one that is still
    // waiting is removed here. It must not outlive this call, because it points to the local flag.
    if (!expired) g_source_remove(timer);
    return done();
}

// Lets every piece of work already posted run.
void drain_main_loop()
{
    // Ends once nothing is ready; it does not wait for threads that have yet to post.
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

} // namespace

TEST(PageChannel, MessagesFromManyThreadsArriveOnTheMainThreadInEachSendersOrder)
{
    constexpr int senders = 4;
    constexpr int per_sender = 500;
    auto target = std::make_shared<RecordingTarget>();
    auto channel = std::make_shared<PageChannel>(3, target);

    std::vector<std::jthread> threads;
    for (int sender = 0; sender < senders; ++sender) {
        threads.emplace_back([channel, sender] {
            for (int i = 0; i < per_sender; ++i)
                channel->send(fmt::format("[{},{}]", sender, i));
        });
    }
    // The main loop drains while the senders are still sending.
    ASSERT_TRUE(run_main_loop_until([&] { return target->scripts.size() == senders * per_sender; }));
    // Clearing the vector joins the threads, and the drain then brings out any surplus message, so
    // the count below also catches duplicates.
    threads.clear();
    drain_main_loop();

    EXPECT_FALSE(target->off_main);
    ASSERT_EQ(target->scripts.size(), static_cast<size_t>(senders * per_sender));
    std::vector<int> next(senders, 0);
    for (const auto& script : target->scripts) {
        int sender = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(script.c_str(), "window.__KESTROVAN_CHANNEL__(3, [%d,%d])", &sender, &index), 2)
            << script;
        ASSERT_GE(sender, 0);
        ASSERT_LT(sender, senders);
        // next holds the index due from each sender: senders may interleave, but a gap or a swap
        // within one sender fails.
        EXPECT_EQ(index, next[sender]++) << "sender " << sender;
    }
}

TEST(PageChannel, JsonValuesAreSentAsTheirCompactText)
{
    auto target = std::make_shared<RecordingTarget>();
    auto channel = std::make_shared<PageChannel>(12, target);
    channel->send(json::Value(json::Object {{"phase", "upload"}, {"done", 3u}}));
    ASSERT_TRUE(run_main_loop_until([&] { return target->scripts.size() == 1; }));
    EXPECT_EQ(target->scripts[0], R"(window.__KESTROVAN_CHANNEL__(12, {"phase":"upload","done":3}))");
}

TEST(PageChannel, MessagesAreDroppedOnceThePageIsGone)
{
    auto delivered = std::make_shared<int>(0);
    // The counter is shared with the test because the target is gone by the time the count is
    // read.
    struct CountingTarget final : ScriptTarget {
        std::shared_ptr<int> delivered;
        void evaluate(const std::string&) override { ++*delivered; }
    };
    auto target = std::make_shared<CountingTarget>();
    target->delivered = delivered;
    auto channel = std::make_shared<PageChannel>(1, target);
    channel->send(std::string("1"));
    // The page goes before the queued message is delivered, and more messages follow.
    target.reset();
    channel->send(std::string("2"));
    drain_main_loop();
    EXPECT_EQ(*delivered, 0);
}

TEST(PageChannel, AChannelDroppedBySenderStillDeliversWhatItSent)
{
    auto target = std::make_shared<RecordingTarget>();
    {
        auto channel = std::make_shared<PageChannel>(5, target);
        // Declared after channel, so it is destroyed first: the thread is joined and the test's
        // own references to the channel are dropped before the loop delivers anything.
        std::jthread sender([channel] {
            for (int i = 0; i < 100; ++i)
                channel->send(std::to_string(i));
        });
    }
    ASSERT_TRUE(run_main_loop_until([&] { return target->scripts.size() == 100; }));
    EXPECT_EQ(target->scripts.back(), "window.__KESTROVAN_CHANNEL__(5, 99)");
}

TEST(PostToMain, WorkRunsLaterOnTheMainThreadEvenWhenPostedFromIt)
{
    auto receiver = std::make_shared<int>(0);
    post_to_main<int>(receiver, [](int& value) { value = 1; });
    EXPECT_EQ(*receiver, 0);
    ASSERT_TRUE(run_main_loop_until([&] { return *receiver == 1; }));
}

TEST(PostToMain, WorkForAReceiverThatIsGoneNeverRuns)
{
    std::atomic<bool> ran = false;
    auto receiver = std::make_shared<int>(0);
    // The temporary thread is joined at once, so the work is queued before the receiver goes.
    std::jthread([&, weak = std::weak_ptr<int>(receiver)] {
        post_to_main<int>(weak, [&](int&) { ran = true; });
    }).join();
    receiver.reset();
    drain_main_loop();
    EXPECT_FALSE(ran);
}

TEST(PageChannel, ASendReportsAFailedDeliveryOnceThePageIsGoneOrReplaced)
{
    auto target = std::make_shared<RecordingTarget>();
    auto pages = std::make_shared<PageEpoch>();
    // The channel is tied to the epoch current at its creation; advance() below makes that an old
    // page.
    auto channel = std::make_shared<PageChannel>(7, target, pages, pages->current());
    EXPECT_TRUE(channel->try_send("1"));
    ASSERT_TRUE(run_main_loop_until([&] { return target->scripts.size() == 1; }));

    // Queued for the old page, then the page reloads before the main loop delivers it.
    EXPECT_TRUE(channel->try_send("2"));
    pages->advance();
    // From here a send is refused at once. The earlier true for "2" promised queueing only: the
    // page is checked again at delivery, which drops the message.
    EXPECT_FALSE(channel->try_send("3"));
    drain_main_loop();
    EXPECT_EQ(target->scripts, std::vector<std::string>({"window.__KESTROVAN_CHANNEL__(7, 1)"}));

    // A channel of the new page still delivers; once the window is gone, none does.
    auto fresh = std::make_shared<PageChannel>(8, target, pages, pages->current());
    EXPECT_TRUE(fresh->try_send("4"));
    ASSERT_TRUE(run_main_loop_until([&] { return target->scripts.size() == 2; }));
    target.reset();
    EXPECT_FALSE(fresh->try_send("5"));
}
