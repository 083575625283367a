// Runs only under the throw-away session bus and keyring that its CTest entry sets up
// (run_with_keyring.sh), so it never touches the keyring of the person running the tests.

#include "../store_contract.h"
#include "platform/credentials/credential_store.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(SecretServiceStore, KeepsOneSecretPerServiceAndAccountInTheRealStore)
{
    if (const char* reason = std::getenv("KESTROVAN_KEYRING_SKIP")) GTEST_SKIP() << reason;
    if (!std::getenv("KESTROVAN_THROWAWAY_KEYRING"))
        GTEST_SKIP() << "runs only under run_with_keyring.sh, which starts a private bus and keyring";

    credentials::SecretServiceStore store;
    check_credential_store_contract(store, "com.kestrovan.test." + std::to_string(::getpid()));
}
