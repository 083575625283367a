#pragma once

// Command drivers (kestrovan-invoke) signed in to the fake cloud through the real Secret Service,
// as the cloud commands' crash tests start them: those binaries run under
// platform/credentials/keyring/run_with_keyring.sh, whose session bus every driver reaches; and the gate a
// fake-cloud handler can stop at.

#include "cloud/account/session_vault.h"
#include "platform/credentials/credential_store.h"
#include "platform/json/writer.h"
#include "platform/time.h"
#include "support/driver_calls.h"
#include "support/fake_cloud.h"
#include "support/invoke_front_end.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// The session every driver reads from the keyring: valid for a day from now.
inline void sign_in_drivers()
{
    const int64_t now = timeutil::system_clock().now_ms();
    credentials::SecretServiceStore store;
    ASSERT_TRUE(store.write(cloud::vault_service, cloud::vault_account,
        cloud_session(now + 86'400'000, now + 86'400'000).to_stored_text()));
}

// A driver pointed at `cloud`, reaching the keyring's session bus, with `env` added (a crash
// test's stop or flush failure, test_support::CrashPoints::start).
inline std::unique_ptr<InvokeFrontEnd> start_cloud_driver(const std::filesystem::path& home,
    const FakeCloud& cloud, std::vector<std::pair<std::string, std::string>> env)
{
    env.emplace_back("KESTROVAN_CLOUD_API_BASE", cloud.origin());
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name)) env.emplace_back(name, value);
    return std::make_unique<InvokeFrontEnd>(KESTROVAN_INVOKE, home, std::move(env));
}

// The same; test builds freeze it before its `stop`th change of a project folder when one is given.
inline std::unique_ptr<InvokeFrontEnd> start_cloud_driver(
    const std::filesystem::path& home, const FakeCloud& cloud, int stop = 0)
{
    std::vector<std::pair<std::string, std::string>> env;
    if (stop > 0) env.emplace_back("KESTROVAN_TEST_STOP_BEFORE_CHANGE", std::to_string(stop));
    return start_cloud_driver(home, cloud, std::move(env));
}

// A gate a fake-cloud handler can stop at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool open = false;

    void stop_here()
    {
        std::unique_lock lock(mutex);
        arrived = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    }
    bool wait_arrived()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived; });
    }
    void let_go()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

} // namespace test_support
