#pragma once

// Tests that need the real Secret Service run only under platform/credentials/keyring/run_with_keyring.sh,
// which starts a private session bus and an unlocked throw-away keyring (or says why it could not).

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

// Why the throw-away keyring is not there, or nothing when it is.
inline std::optional<std::string> throwaway_keyring_missing()
{
    if (const char* reason = std::getenv("KESTROVAN_KEYRING_SKIP")) return reason;
    if (!std::getenv("KESTROVAN_THROWAWAY_KEYRING"))
        return "runs only under run_with_keyring.sh, which starts a private bus and keyring";
    return std::nullopt;
}

} // namespace test_support
