// The keyring daemon ends or is replaced while a store that has used it lives on, as when it
// crashes, is stopped for memory or is restarted with --replace under a running editor. Runs only
// under the throw-away session bus and keyring of run_with_keyring.sh, whose daemon it stops and
// starts again; every case leaves an unlocked daemon behind for the next.

#include "../store_contract.h"
#include "platform/credentials/credential_store.h"
#include "support/keyring_bus.h"
#include "support/throwaway_keyring.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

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

    ASSERT_TRUE(test_support::restart_keyring_daemon());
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

    ASSERT_TRUE(test_support::stop_keyring_daemon());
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
    ASSERT_TRUE(test_support::restart_keyring_daemon());
    EXPECT_EQ(stored_text(store.read(service, "production:kestrovan")), "kept-secret");
    ASSERT_TRUE(store.remove(service, "production:kestrovan"));
}
