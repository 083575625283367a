// The attempt each back-off wait of a push or pull is worked out for. The waits' lengths cannot show
// a wrong attempt (a later attempt only waits longer), so the test builds' watch on the waits
// records them: every file counts its own attempts from the first, whatever the others did.

#include "cloud/account/retry_wait_watch.h"
#include "platform/crypto.h"
#include "support/history_world.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

using test_support::FakeSyncCloud;
using test_support::HistoryWorld;
using test_support::SyncWorld;

namespace {

// The waits worked out while it lives, with the thread each came from: a file's attempts all run on
// the thread that took it, and other files may run beside it on threads of their own.
class RetryWaitLog {
public:
    struct Wait {
        std::string key;
        uint64_t attempt = 0;
        std::thread::id thread;
    };

    RetryWaitLog()
    {
        m_watching = cloud::watch_retry_waits([this](std::string_view key, uint64_t attempt) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back({std::string(key), attempt, std::this_thread::get_id()});
        });
    }
    ~RetryWaitLog() { cloud::watch_retry_waits({}); }
    RetryWaitLog(const RetryWaitLog&) = delete;
    RetryWaitLog& operator=(const RetryWaitLog&) = delete;

    bool watching() const { return m_watching; }
    std::vector<Wait> waits() const
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }

private:
    bool m_watching = false;
    mutable std::mutex m_mutex;
    std::vector<Wait> m_waits;
};

std::string retry_sha(const std::string& bytes)
{
    return crypto::sha256_hex(bytes);
}

const std::string retried_twice(6000, 'T');
const std::string retried_once(7000, 'O');

// Both files refused by storage: the first twice, the second once, each then accepted.
void script_retries(FakeSyncCloud& cloud)
{
    cloud.script_storage(retry_sha(retried_twice), {.statuses = {503, 503}});
    cloud.script_storage(retry_sha(retried_once), {.statuses = {503}});
}

const std::vector<std::pair<std::string, std::string>> retried_assets
    = {{"twice.svg", retried_twice}, {"once.svg", retried_once}};

// A push of a project holding both files.
Result<json::Value> push_retried_assets(RetryWaitLog& log, std::vector<RetryWaitLog::Wait>& waits)
{
    SyncWorld world({"intro"}, retried_assets);
    script_retries(world.sync());
    auto reply = world.push_now().reply;
    waits = log.waits();
    return reply;
}

// A pull of a head that a copy of the folder published with both files.
Result<json::Value> pull_retried_assets(RetryWaitLog& log, std::vector<RetryWaitLog::Wait>& waits)
{
    HistoryWorld world;
    world.publish_from_copy([&] {
        HistoryWorld::append_comment(world.copy_root() / "code" / "intro.js", "two assets");
        world.import(retried_assets);
    });
    script_retries(world.sync());
    const auto before = log.waits().size();
    auto reply = world.pull().reply;
    const auto all = log.waits();
    waits.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return reply;
}

} // namespace

TEST(CloudTransferRetry, EveryFilesBackOffCountsItsOwnAttemptsFromTheFirst)
{
    using Run = std::function<Result<json::Value>(RetryWaitLog&, std::vector<RetryWaitLog::Wait>&)>;
    const struct {
        const char* name;
        Run run;
        std::string_view key;
    } cases[] = {
        {"push", push_retried_assets, test_support::push_operation_id},
        {"pull", pull_retried_assets, test_support::pull_operation_id},
    };
    for (const auto& c : cases) {
        RetryWaitLog log;
        if (!log.watching()) GTEST_SKIP() << "built without KESTROVAN_TEST_HOOKS";
        std::vector<RetryWaitLog::Wait> waits;
        const auto reply = c.run(log, waits);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();

        // One wait after each refusal but the last attempt's: the first attempt's wait for each file,
        // the second attempt's for the file refused twice.
        std::vector<uint64_t> attempts;
        std::map<std::thread::id, std::vector<uint64_t>> by_thread;
        for (const auto& wait : waits) {
            EXPECT_EQ(wait.key, c.key) << c.name;
            attempts.push_back(wait.attempt);
            by_thread[wait.thread].push_back(wait.attempt);
        }
        std::sort(attempts.begin(), attempts.end());
        EXPECT_EQ(attempts, (std::vector<uint64_t> {0, 0, 1})) << c.name;
        // A thread that took both files starts again from the first attempt for the second.
        for (const auto& [thread, sequence] : by_thread)
            for (size_t i = 0; i < sequence.size(); ++i)
                EXPECT_TRUE(sequence[i] == 0 || (i > 0 && sequence[i] == sequence[i - 1] + 1))
                    << c.name << ": attempt " << sequence[i] << " at wait " << i << " of its thread";
    }
}
