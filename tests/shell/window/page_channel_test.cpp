/*
 * Exercises the path a message takes from a sending thread, through GLib's default main context,
 * to a script evaluated in the page. The test thread acts as the main thread: nothing is delivered
 * until a test turns the loop, so a test decides what is still queued when the page goes away or
 * reloads. A recording target stands for the page, and the helpers unpack its scripts back into
 * messages, because the number of scripts depends on how sends and loop turns interleave.
 */
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "shell/window/main_thread.h"
#include "shell/window/page_channel.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace shell;

namespace {

// Must be constructed on the thread that turns the main loop, since that thread's id is what later
// calls are compared with. The members have no lock: they rely on evaluate running on that same
// thread, which off_main checks.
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
    // The timer holds a pointer to the local flag, so it must not outlive this function.
    guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        +[](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            // Firing destroys the source, so it is removed by hand below only if it has not fired;
            // GLib complains about removing an unknown id.
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    // Asked again because the turn that set the flag may also have finished the work.
    return done();
}

// The messages one delivery script carries: a single call, or a batch of several.
std::vector<std::string> messages_of(const std::string& script, uint64_t id)
{
    // For id 7, "window.__KESTROVAN_CHANNEL__(7, 1)" loses this prefix and the closing
    // parenthesis, leaving "1".
    const std::string single = fmt::format("window.__KESTROVAN_CHANNEL__({}, ", id);
    if (script.starts_with(single) && script.ends_with(")"))
        return {script.substr(single.size(), script.size() - single.size() - 1)};
    // Doubled braces are fmt's escape for literal ones. The tail starts with the bracket that
    // closes the batch array.
    const std::string tail
        = fmt::format("].forEach(function (m) {{ try {{ window.__KESTROVAN_CHANNEL__({}, m); }} "
                      "catch (e) {{ if (typeof reportError === 'function') reportError(e); }} }})",
            id);
    // An unknown script comes back as one explanatory message, so it counts as one and its text
    // shows up in a failed comparison.
    if (!script.starts_with("[") || !script.ends_with(tail))
        return {"(not a delivery script: " + script + ")"};
    // The extra 1 keeps the tail's leading bracket: from "[1,2].forEach(...)" the part parsed is
    // "[1,2]".
    auto batch = json::parse(script.substr(0, script.size() - tail.size() + 1));
    if (!batch || !batch->is_array()) return {"(not a batch: " + script + ")"};
    std::vector<std::string> messages;
    for (const auto& message : batch->as_array())
        messages.push_back(json::to_compact(message));
    return messages;
}

template<class Target>
size_t message_count(const Target& target, uint64_t id)
{
    size_t count = 0;
    for (const auto& script : target.scripts)
        count += messages_of(script, id).size();
    return count;
}

// Lets every piece of work already posted run.
void drain_main_loop()
{
    // Without blocking, a turn returns false once nothing is ready, so this does not wait for work
    // that another thread has yet to post.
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
        // The captured copy of the pointer keeps the channel alive for as long as its thread runs.
        threads.emplace_back([channel, sender] {
            for (int i = 0; i < per_sender; ++i)
                channel->send(fmt::format("[{},{}]", sender, i));
        });
    }
    // The main loop drains while the senders are still sending.
    ASSERT_TRUE(run_main_loop_until([&] { return message_count(*target, 3) == senders * per_sender; }));
    // Clearing joins the threads, and the drain after it brings in any surplus message, which the
    // exact size check would then catch.
    threads.clear();
    drain_main_loop();

    EXPECT_FALSE(target->off_main);
    std::vector<std::string> messages;
    for (const auto& script : target->scripts)
        for (auto& message : messages_of(script, 3))
            messages.push_back(std::move(message));
    ASSERT_EQ(messages.size(), static_cast<size_t>(senders * per_sender));
    // Holds the next index expected from each sender. Senders may interleave freely, but [2,0]
    // must come before [2,1].
    std::vector<int> next(senders, 0);
    for (const auto& message : messages) {
        int sender = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "[%d,%d]", &sender, &index), 2) << message;
        ASSERT_GE(sender, 0);
        ASSERT_LT(sender, senders);
        EXPECT_EQ(index, next[sender]++) << "sender " << sender;
    }
}

TEST(PageChannel, JsonValuesAreSentAsTheirCompactText)
{
    auto target = std::make_shared<RecordingTarget>();
    auto channel = std::make_shared<PageChannel>(12, target);
    channel->send(json::Value(json::Object {{"phase", "upload"}, {"done", 3u}}));
    ASSERT_TRUE(run_main_loop_until([&] { return target->scripts.size() == 1; }));
    // A lone message uses the direct call form, and the keys keep their insertion order: sorted,
    // "done" would come first.
    EXPECT_EQ(target->scripts[0], R"(window.__KESTROVAN_CHANNEL__(12, {"phase":"upload","done":3}))");
}

TEST(PageChannel, MessagesAreDroppedOnceThePageIsGone)
{
    // The counter is held separately so that it can still be read after the target is destroyed.
    auto delivered = std::make_shared<int>(0);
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
        // Leaving the scope joins the sender first and then releases the channel. The loop has not
        // turned by then, so all 100 messages are still waiting.
        auto channel = std::make_shared<PageChannel>(5, target);
        std::jthread sender([channel] {
            for (int i = 0; i < 100; ++i)
                channel->send(std::to_string(i));
        });
    }
    ASSERT_TRUE(run_main_loop_until([&] { return message_count(*target, 5) == 100; }));
    EXPECT_EQ(messages_of(target->scripts.back(), 5).back(), "99");
}

TEST(PageChannel, EverythingQueuedBeforeADrainReachesThePageInOneEvaluation)
{
    auto target = std::make_shared<RecordingTarget>();
    auto channel = std::make_shared<PageChannel>(7, target);
    // The loop does not turn between these sends, which is why exactly one script can be expected.
    for (int i = 0; i < 1000; ++i)
        channel->send(fmt::format(R"({{"n":{}}})", i));
    ASSERT_TRUE(run_main_loop_until([&] { return message_count(*target, 7) == 1000; }));
    ASSERT_EQ(target->scripts.size(), 1u);
    EXPECT_TRUE(target->scripts[0].starts_with(R"([{"n":0},{"n":1},)")) << target->scripts[0].substr(0, 80);
    const auto messages = messages_of(target->scripts[0], 7);
    EXPECT_EQ(messages.back(), R"({"n":999})");
}

TEST(PostToMain, WorkRunsLaterOnTheMainThreadEvenWhenPostedFromIt)
{
    auto receiver = std::make_shared<int>(0);
    post_to_main<int>(receiver, [](int& value) { value = 1; });
    // Still 0: posting from the main thread queues the work instead of running it in place.
    EXPECT_EQ(*receiver, 0);
    ASSERT_TRUE(run_main_loop_until([&] { return *receiver == 1; }));
}

TEST(PostToMain, WorkForAReceiverThatIsGoneNeverRuns)
{
    std::atomic<bool> ran = false;
    auto receiver = std::make_shared<int>(0);
    // Joining the temporary thread in the same statement ensures the work is posted before the
    // receiver is released. Only a weak pointer goes in, so the post does not keep the receiver
    // alive.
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
    // The channel is tied to the epoch current at its creation, so advancing the epoch cuts it off
    // even though the target lives on.
    auto channel = std::make_shared<PageChannel>(7, target, pages, pages->current());
    EXPECT_TRUE(channel->try_send("1"));
    ASSERT_TRUE(run_main_loop_until([&] { return target->scripts.size() == 1; }));

    // Queued for the old page, then the page reloads before the main loop delivers it.
    EXPECT_TRUE(channel->try_send("2"));
    pages->advance();
    // True from try_send means queued, not delivered: "2" was accepted and is then discarded,
    // while "3" is refused at once because the epoch has already moved.
    EXPECT_FALSE(channel->try_send("3"));
    drain_main_loop();
    EXPECT_EQ(target->scripts, std::vector<std::string>({"window.__KESTROVAN_CHANNEL__(7, 1)"}));

    // A channel of the new page still delivers; once the window is gone, none does.
    auto fresh = std::make_shared<PageChannel>(8, target, pages, pages->current());
    EXPECT_TRUE(fresh->try_send("4"));
    ASSERT_TRUE(run_main_loop_until([&] { return target->scripts.size() == 2; }));
    target.reset();
    // The epoch is still current here, so the released target alone makes the send fail.
    EXPECT_FALSE(fresh->try_send("5"));
}
