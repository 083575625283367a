// The keyring daemon ends or is replaced while a store that has used it lives on, as when it
// crashes, is stopped for memory or is restarted with --replace under a running editor. Runs only
// under the throw-away session bus and keyring of run_with_keyring.sh, whose daemon it stops and
// starts again; every case leaves an unlocked daemon behind for the next.

#include "../store_contract.h"
#include "platform/credentials/credential_store.h"
#include "support/keyring_bus.h"
#include "support/throwaway_keyring.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* secrets_name = "org.freedesktop.secrets";

// The process that owns the Secret Service's name on the bus, or 0 when none does.
pid_t secret_service_owner()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", secrets_name), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_error_free(error);
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// Waits until the name's owner is no longer `old` and, when `owned`, is some other process.
bool wait_for_owner_change(pid_t old, bool owned)
{
    const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < hang_guard) {
        const pid_t now = secret_service_owner();
        if (now != old && (now != 0) == owned) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A new daemon in place of whatever owns the name now, its keyring unlocked with the password.
bool restart_keyring_daemon()
{
    const pid_t old = secret_service_owner();
    if (std::system("printf %s testpw | gnome-keyring-daemon --replace --unlock --components=secrets "
                    ">/dev/null 2>&1")
        != 0)
        return false;
    return wait_for_owner_change(old, true) && test_support::unlock_default_keyring();
}

// The daemon ends; the bus may start another for the next caller, whose keyring stays locked
// (no display for its prompt), as it is after a crash until the user unlocks it.
bool stop_keyring_daemon()
{
    const pid_t old = secret_service_owner();
    if (old <= 0 || !test_support::lock_default_keyring()) return false;
    return ::kill(old, SIGTERM) == 0 && wait_for_owner_change(old, false);
}

std::string test_service(std::string_view name)
{
    return "com.kestrovan.test." + std::string(name) + "." + std::to_string(::getpid());
}

} // namespace

TEST(SecretServiceStoreRestart, AStoreReachesTheDaemonThatReplacedTheOneItUsed)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    credentials::SecretServiceStore store;
    const std::string service = test_service("replaced");
    ASSERT_TRUE(store.write(service, "production:kestrovan", credentials::Secret("kept")));
    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), "kept");

    ASSERT_TRUE(restart_keyring_daemon());
    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), "kept");
    EXPECT_FALSE(store.absent());
    // The fresh connection serves every later call too.
    ASSERT_TRUE(store.write(service, "production:kestrovan", credentials::Secret("second")));
    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), "second");
    auto removed = store.remove(service, "production:kestrovan");
    EXPECT_TRUE(removed) << removed.error();
    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), "(none)");
}

TEST(SecretServiceStoreRestart, WhileTheDaemonIsGoneAnEntryIsUnknownAndItsRemovalFails)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    credentials::SecretServiceStore store;
    const std::string service = test_service("stopped");
    ASSERT_TRUE(store.write(service, "production:kestrovan", credentials::Secret("kept-secret")));

    ASSERT_TRUE(stop_keyring_daemon());
    const auto read = store.read(service, "production:kestrovan");
    ASSERT_FALSE(read) << stored_text(read);
    EXPECT_TRUE(read.error().starts_with("Could not read the credential " + service)) << read.error();
    const auto removed = store.remove(service, "production:kestrovan");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("Could not delete the credential " + service)) << removed.error();
    for (const std::string& text : {read.error(), removed.error()})
        EXPECT_EQ(text.find("kept-secret"), std::string::npos) << text;
    EXPECT_FALSE(store.absent());

    // Back with the user's password, the entry is there, read through a fresh connection.
    ASSERT_TRUE(restart_keyring_daemon());
    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), "kept-secret");
    ASSERT_TRUE(store.remove(service, "production:kestrovan"));
}
