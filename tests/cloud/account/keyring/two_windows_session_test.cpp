// Runs only under the throw-away session bus and keyring that its CTest entries set up
// (platform/credentials/keyring/run_with_keyring.sh): two command-driver processes that stay up
// side by side, as two editor windows do, with one home and so one configuration folder, share the
// cloud session through the real Secret Service while the fake cloud rotates refresh tokens and
// revokes a session whose old refresh token comes back.

#include "cloud/account/devices.h"
#include "cloud/account/session_vault.h"
#include "platform/credentials/credential_store.h"
#include "platform/json/reader.h"
#include "platform/time.h"
#include "support/cloud_drivers.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/throwaway_keyring.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

using test_support::FakeCloud;
using test_support::InvokeFrontEnd;

namespace {

const std::string window_account_call = "cloud_get_account";

// The reply text of call `id`, or "error: {text}".
std::string window_outcome(InvokeFrontEnd& window, const std::string& id)
{
    const auto line = window.reply(id);
    if (!line) return "(no reply)";
    if (const json::Value* error = line->find("error")) return "error: " + error->as_string();
    if (const json::Value* reply = line->find("reply")) return json::to_compact(*reply);
    return json::to_compact(*line);
}

std::optional<cloud::CloudSession> keyring_session()
{
    credentials::SecretServiceStore store;
    auto text = store.read(cloud::vault_service, cloud::vault_account);
    if (!text || !*text) return std::nullopt;
    auto session = cloud::CloudSession::from_stored_text(**text);
    if (!session) return std::nullopt;
    return std::move(*session);
}

void keyring_store(const cloud::CloudSession& session)
{
    credentials::SecretServiceStore store;
    ASSERT_TRUE(store.write(cloud::vault_service, cloud::vault_account, session.to_stored_text()));
}

// The refresh tokens the cloud was shown, in order.
std::vector<std::string> refresh_tokens_shown(FakeCloud& cloud)
{
    std::vector<std::string> tokens;
    for (const auto& seen : cloud.seen())
        if (seen.path == FakeCloud::refresh_path)
            tokens.push_back(json::parse(seen.body).value().find("refreshToken")->as_string());
    return tokens;
}

// The authorization of the last account request.
std::string last_me_authorization(FakeCloud& cloud)
{
    std::string last;
    for (const auto& seen : cloud.seen())
        if (seen.path == FakeCloud::me_path) last = seen.authorization;
    return last;
}

// The session another account signs in with in a window: valid for a day.
cloud::CloudSession other_account_session(int64_t now)
{
    auto session
        = test_support::cloud_session(now + 86'400'000, now + 86'400'000, "access-other", "refresh-other");
    session.session_id = "session-other";
    session.user = {"user-other", "Grace", "grace@example.com", std::nullopt};
    return session;
}

} // namespace

TEST(CloudSessionAdoptedAcrossWindows, AWindowFindingTheSessionDueTakesTheTokensTheOtherWindowRefreshed)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    const int64_t now = timeutil::system_clock().now_ms();
    FakeCloud cloud;
    // The first new tokens are due again at once (10 s left), later ones last.
    cloud.rotate_refresh_tokens([now](int n) { return n == 2 ? now + 10'000 : now + 86'400'000; });
    keyring_store(test_support::cloud_session(now - 1'000, now + 86'400'000));
    const test_support::TempDir home;
    auto first = test_support::start_cloud_driver(home.path(), cloud);
    auto second = test_support::start_cloud_driver(home.path(), cloud);

    // Window 2 refreshes first and keeps tokens that are due again; window 1 then refreshes them.
    second->send("2a", window_account_call);
    ASSERT_NE(window_outcome(*second, "2a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*second, "2a");
    first->send("1a", window_account_call);
    ASSERT_NE(window_outcome(*first, "1a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*first, "1a");
    ASSERT_EQ(refresh_tokens_shown(cloud), (std::vector<std::string> {"refresh-1", "refresh-2"}));

    // Window 2 needs a token again: it takes window 1's from the store instead of presenting its
    // own superseded one, which would have the cloud revoke the session everywhere.
    second->send("2b", window_account_call);
    EXPECT_NE(window_outcome(*second, "2b").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*second, "2b");
    EXPECT_EQ(refresh_tokens_shown(cloud), (std::vector<std::string> {"refresh-1", "refresh-2"}));
    EXPECT_FALSE(cloud.rotation_revoked());
    EXPECT_EQ(last_me_authorization(cloud), "Bearer access-3");
    const auto stored = keyring_session();
    ASSERT_TRUE(stored) << "the stored session was deleted";
    EXPECT_EQ(stored->refresh_token.view(), "refresh-3");

    // Both windows, and a third one started now, go on signed in.
    first->send("1b", window_account_call);
    EXPECT_NE(window_outcome(*first, "1b").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*first, "1b");
    auto third = test_support::start_cloud_driver(home.path(), cloud);
    third->send("3a", window_account_call);
    EXPECT_NE(window_outcome(*third, "3a").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*third, "3a");
    EXPECT_EQ(cloud.count(FakeCloud::refresh_path), 2u);
    for (auto* window : {first.get(), second.get(), third.get()})
        window->close_input();
    (void)credentials::SecretServiceStore().remove(cloud::vault_service, cloud::vault_account);
}

TEST(CloudSessionEndedInAnotherWindow, TheWindowStillHoldingItNeitherWritesNorDeletesTheEntry)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    struct Case {
        const char* name;
        bool revoke_honoured; // whether the cloud refuses the signed-out session's refresh
        bool signed_in_again; // window 2 signed in as another account after its sign-out
    };
    const Case cases[] = {
        {"another account, refresh accepted", false, true},
        {"another account, refresh refused", true, true},
        {"signed out, refresh accepted", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t now = timeutil::system_clock().now_ms();
        FakeCloud cloud;
        // Every new token is due again at once, so window 1 refreshes at each call.
        cloud.rotate_refresh_tokens([now](int) { return now + 10'000; });
        cloud.answer_on(FakeCloud::revoke_session_path, [&cloud, &c](const httplib::Request&) {
            if (c.revoke_honoured) cloud.revoke_rotation();
            return FakeCloud::Answer {200, "{}"};
        });
        keyring_store(test_support::cloud_session(now - 1'000, now + 86'400'000));
        const test_support::TempDir home;
        auto first = test_support::start_cloud_driver(home.path(), cloud);
        auto second = test_support::start_cloud_driver(home.path(), cloud);

        first->send("1a", window_account_call);
        ASSERT_NE(window_outcome(*first, "1a").find(R"("signedIn":true)"), std::string::npos)
            << window_outcome(*first, "1a");
        second->send("2a", "cloud_sign_out");
        ASSERT_EQ(window_outcome(*second, "2a"), "null");
        ASSERT_EQ(keyring_session(), std::nullopt);
        // Window 2's sign-in stores the other account's session, as the browser sign-in does.
        if (c.signed_in_again) keyring_store(other_account_session(now));

        // Window 1 finds its session due: the store decides, and its own copy is dropped.
        first->send("1b", window_account_call);
        const std::string reply = window_outcome(*first, "1b");
        const auto stored = keyring_session();
        if (c.signed_in_again) {
            ASSERT_TRUE(stored) << "the other account's session was deleted";
            EXPECT_EQ(stored->session_id, "session-other");
            EXPECT_EQ(stored->refresh_token.view(), "refresh-other");
            EXPECT_NE(reply.find(R"("signedIn":true)"), std::string::npos) << reply;
            EXPECT_EQ(last_me_authorization(cloud), "Bearer access-other");
        } else {
            EXPECT_EQ(stored, std::nullopt) << "the signed-out session was written back";
            EXPECT_NE(reply.find(R"("signedIn":false)"), std::string::npos) << reply;
        }
        EXPECT_EQ(refresh_tokens_shown(cloud), (std::vector<std::string> {"refresh-1"}));
        first->close_input();
        second->close_input();
        (void)credentials::SecretServiceStore().remove(cloud::vault_service, cloud::vault_account);
    }
}

namespace {

// Calls `method` of `interface` on the session bus; false when the call fails.
bool call_session_bus(const char* destination, const char* path, const char* interface, const char* method,
    GVariant* parameters)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// Locks the keyring's default collection. Its unlock prompt then can never be answered: the
// services the bus starts get no display to show it on.
bool lock_default_keyring()
{
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&env, "{ss}", "DISPLAY", "");
    g_variant_builder_add(&env, "{ss}", "WAYLAND_DISPLAY", "");
    if (!call_session_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env)))
        return false;
    const char* collections[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
    return call_session_bus("org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", collections));
}

} // namespace

TEST(CloudSignOutLockedKeyring, AKeyringThatStaysLockedKeepsTheEntryAndTheSignOutSaysSo)
{
    if (auto missing = test_support::throwaway_keyring_missing()) GTEST_SKIP() << *missing;
    const int64_t now = timeutil::system_clock().now_ms();
    FakeCloud cloud;
    keyring_store(test_support::cloud_session(now + 86'400'000, now + 86'400'000));
    const test_support::TempDir home;
    auto window = test_support::start_cloud_driver(home.path(), cloud);
    window->send("1", window_account_call);
    ASSERT_NE(window_outcome(*window, "1").find(R"("signedIn":true)"), std::string::npos)
        << window_outcome(*window, "1");

    ASSERT_TRUE(lock_default_keyring());
    window->send("2", "cloud_sign_out");
    const std::string reply = window_outcome(*window, "2");
    EXPECT_TRUE(reply.starts_with("error: " + cloud::sign_out_kept_entry_text("").substr(0, 40))) << reply;
    EXPECT_NE(reply.find("keyring"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("access-1"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("refresh-1"), std::string::npos) << reply;
    // Signed out in the window all the same, and the session revoked with the cloud.
    EXPECT_EQ(cloud.count(FakeCloud::revoke_session_path), 1u);
    window->send("3", window_account_call);
    EXPECT_NE(window_outcome(*window, "3").find(R"("signedIn":false)"), std::string::npos)
        << window_outcome(*window, "3");

    // The entry is there still: the locked keyring refuses to read it rather than find nothing.
    credentials::SecretServiceStore store;
    auto read = store.read(cloud::vault_service, cloud::vault_account);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("locked"), std::string::npos) << read.error();
    window->close_input();
}
