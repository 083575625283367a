/*
 * Runs the in-memory store through the shared contract check, then through a switchable failure
 * that makes calls return a chosen text.
 */
#include "platform/credentials/credential_store.h"
#include "store_contract.h"

#include <gtest/gtest.h>

TEST(MemoryCredentialStore, KeepsOneSecretPerServiceAndAccount)
{
    credentials::MemoryCredentialStore store;
    check_credential_store_contract(store, "com.kestrovan.test");
    // Also requires the contract check to leave no entry behind.
    EXPECT_EQ(store.size(), 0u);
}

TEST(MemoryCredentialStore, ARefusingStoreFailsEveryCallWithItsTextUntilCleared)
{
    credentials::MemoryCredentialStore store;
    ASSERT_TRUE(store.write("s", "a", credentials::Secret("secret")));
    store.fail_with("The keychain is locked.");
    EXPECT_EQ(store.read("s", "a").error(), "The keychain is locked.");
    EXPECT_EQ(store.write("s", "a", credentials::Secret("new")).error(), "The keychain is locked.");
    EXPECT_EQ(store.remove("s", "a").error(), "The keychain is locked.");
    store.fail_with(std::nullopt);
    // The old value shows that neither the refused write nor the refused removal changed the
    // entry.
    EXPECT_EQ(stored_text(store.read("s", "a")), "secret");
}
