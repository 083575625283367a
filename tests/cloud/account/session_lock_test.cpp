// The lock that puts the Cloud session's refreshes, writes and deletes of every window in one
// order: a window that holds it and stops makes the others fail in time, not wait with it, and a
// lock that cannot be taken fails the call instead of letting the order lapse.

#include "cloud/account/devices.h"
#include "platform/files.h"
#include "support/cloud_world.h"
#include "support/locking_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using test_support::cloud_session;
using test_support::CloudWorld;
using test_support::FakeCloud;
using namespace test_support::cloud_times;

namespace {

// The wait shortened for the test, and the real one again afterwards.
struct ShortLockWait {
    ShortLockWait() { EXPECT_TRUE(cloud::shorten_session_lock_wait(std::chrono::milliseconds(1'000))); }
    ~ShortLockWait() { cloud::shorten_session_lock_wait(std::chrono::milliseconds(0)); }
};

// The call's outcome, or a failure once the hang guard passed (the call is then let go by the
// caller's cleanup and waited for).
template<class T>
std::optional<T> within_guard(std::future<T>& call)
{
    if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return call.get();
}

} // namespace

TEST(CloudSessionLock, AWindowHoldingTheLockWithoutEndMakesTheOthersFailInTimeAndGoOn)
{
    const ShortLockWait short_wait;
    CloudWorld world;
    // Due, so the call must take the lock to refresh.
    world.store(cloud_session(now + 10'000, far));
    const auto& lock_file = world.state().cloud_session_lock;
    ASSERT_TRUE(files::create_directories(lock_file.parent_path(), "create"));
    ::close(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    test_support::LockingProcess stopped_window(lock_file);
    ASSERT_TRUE(stopped_window.holds());

    auto account
        = std::async(std::launch::async, [&] { return world.harness.error("cloud_get_account", {}); });
    auto account_error = within_guard(account);
    auto sign_out = std::async(std::launch::async, [&] { return world.harness.error("cloud_sign_out", {}); });
    auto sign_out_error = within_guard(sign_out);
    stopped_window.let_go();
    ASSERT_TRUE(account_error) << "cloud_get_account waited for the other window without end";
    ASSERT_TRUE(sign_out_error) << "cloud_sign_out waited for the other window without end";
    for (const auto& error : {*account_error, *sign_out_error}) {
        EXPECT_TRUE(
            error.starts_with("Could not use the Cloud session: another Kestrovan window has held its lock"))
            << error;
        EXPECT_NE(error.find(lock_file.string()), std::string::npos) << error;
    }
    EXPECT_EQ(world.cloud.seen().size(), 0u);
    EXPECT_TRUE(world.stored_text());

    // Once the other window lets go, this one goes on.
    EXPECT_TRUE(world.current());
    EXPECT_EQ(world.cloud.count(FakeCloud::refresh_path), 1u);
}

TEST(CloudSessionLock, ALockThatCannotBeMadeFailsTheCallAndSendsNoToken)
{
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path& lock); // what stands where the lock should be
        const char* error;
    };
    const Case cases[] = {
        {"a folder", [](const std::filesystem::path& lock) { std::filesystem::create_directories(lock); },
            "Could not open the Cloud session lock"},
        {"a link",
            [](const std::filesystem::path& lock) {
                std::filesystem::create_directories(lock.parent_path());
                std::filesystem::create_symlink(lock.parent_path() / "elsewhere", lock);
            },
            "Could not open the Cloud session lock"},
        {"a file in place of its folder",
            [](const std::filesystem::path& lock) {
                std::filesystem::create_directories(lock.parent_path().parent_path());
                ::close(::open(lock.parent_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            },
            "Could not create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudWorld world;
        const test_support::TempDir elsewhere;
        world.state().cloud_session_lock = elsewhere.path() / "config" / "cloud-session.lock";
        c.make(world.state().cloud_session_lock);
        world.store(cloud_session(now + 10'000, far));
        auto session = world.current();
        ASSERT_FALSE(session);
        EXPECT_TRUE(session.error().starts_with(c.error)) << session.error();
        EXPECT_EQ(world.cloud.seen().size(), 0u);
        EXPECT_EQ(world.slot_access(), "access-1");
    }
}
