#pragma once

// One application without a window, pointed at a fake cloud, with a pinned clock and the memory
// credential store: what every session and account test starts from.

#include "cloud/account/endpoints.h"
#include "cloud/account/session_vault.h"
#include "support/fake_cloud.h"
#include "support/headless_harness.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace test_support {

// A fixed clock that counts its readings, so a test can wait until a caller has looked at it.
class CountingClock final : public timeutil::Clock {
public:
    explicit CountingClock(int64_t now_ms)
        : m_now(timeutil::from_ms(now_ms))
    {
    }
    timeutil::TimePoint now() const override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_readings;
        }
        m_read.notify_all();
        return m_now;
    }
    size_t readings() const
    {
        std::lock_guard lock(m_mutex);
        return m_readings;
    }
    bool wait_for_readings(size_t count) const
    {
        std::unique_lock lock(m_mutex);
        return m_read.wait_for(lock, std::chrono::seconds(60), [&] { return m_readings >= count; });
    }

private:
    timeutil::TimePoint m_now;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_read;
    mutable size_t m_readings = 0;
};

inline bridge::AppConfig config_with_api(std::string origin)
{
    bridge::AppConfig config = bridge::AppConfig::build();
    config.cloud_api_base = std::move(origin);
    return config;
}

struct CloudWorld {
    static constexpr int64_t now = 1'700'000'000'000;

    FakeCloud cloud;
    // Before the application, so it outlives it: work the application waits for at its end (a
    // head subscription's token refresh, say) still reads the clock.
    CountingClock clock {now};
    HeadlessHarness harness;

    CloudWorld()
        : CloudWorld(std::nullopt)
    {
    }
    // `api` replaces the fake cloud's origin (a closed port, say).
    explicit CloudWorld(std::optional<std::string> api)
        : harness(config_with_api(api ? *api : cloud.origin()))
    {
        harness.state().clock = &clock;
    }

    app::AppState& state() { return harness.state(); }
    cloud::CloudEndpoints endpoints() { return cloud::endpoints(harness.app().config()); }
    Result<cloud::CloudSession> current()
    {
        return cloud::current_session(state().cloud_context, endpoints());
    }

    void store(const cloud::CloudSession& session)
    {
        ASSERT_TRUE(harness.credential_store().write(
            cloud::vault_service, cloud::vault_account, session.to_stored_text()));
    }
    void store_text(std::string_view text)
    {
        ASSERT_TRUE(harness.credential_store().write(
            cloud::vault_service, cloud::vault_account, crypto::SecretString(text)));
    }
    std::optional<std::string> stored_text()
    {
        auto read = harness.credential_store().read(cloud::vault_service, cloud::vault_account);
        if (!read || !*read) return std::nullopt;
        return std::string((*read)->view());
    }
    // The access token in the slot, or none when the slot is empty.
    std::optional<std::string> slot_access()
    {
        auto cloud = state().cloud.lock().value();
        if (!cloud->session) return std::nullopt;
        return std::string(cloud->session->access_token.view());
    }
    // Forgets the slot as a restart does; the store keeps its entry.
    void restart() { state().cloud.lock().value()->session.reset(); }
};

// The pinned time of every world, and a moment a day after it.
namespace cloud_times {
inline constexpr int64_t now = CloudWorld::now;
inline constexpr int64_t far = now + 86'400'000;
} // namespace cloud_times

} // namespace test_support
