#pragma once

// The system credential store: one secret text per (service, account) pair. The Secret Service
// back end is the real one; the memory store stands in for it in tests. Error texts name the
// operation and the entry, never the secret.

#include "platform/result.h"
#include "platform/secret_string.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace credentials {

using Secret = crypto::SecretString;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored secret (a text), or nothing when the store answered that the entry does not
    // exist. A store that cannot be asked fails: the entry is unknown, never missing.
    virtual Result<std::optional<Secret>> read(std::string_view service, std::string_view account) = 0;
    // Creates the entry or replaces its secret.
    virtual Result<void> write(std::string_view service, std::string_view account, const Secret& secret) = 0;
    // Deletes the entry; deleting an entry that does not exist succeeds. A store that cannot be
    // asked fails, and its text says the entry may remain.
    virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
    // Asks the store to unlock what holds the entry (a locked keyring asks the user for its
    // password); true when it is unlocked now, so a refused call may be tried again. A store that
    // has nothing to unlock answers false.
    virtual bool unlock(std::string_view, std::string_view) { return false; }
    // True where this process has no store at all and never had one, so that nothing it or
    // another process of its session wrote can be in it; every call then fails. Callers may keep
    // what they would have stored in memory for this run instead.
    virtual bool absent() { return false; }
};

// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret: one schema with the
// attributes "service" and "account", items labelled "{service} ({account})", stored in the
// default collection. Calls block until the service answers; any thread may call. A call that
// fails because the service it reached went away (its daemon crashed, was stopped or replaced) is
// tried once more on a fresh connection. A service that cannot be reached or cannot answer (a
// locked keyring, none on the bus) fails every call. The store is absent only where the process
// found no session bus at all from its start.
class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<Secret>> read(std::string_view service, std::string_view account) override;
    Result<void> write(std::string_view service, std::string_view account, const Secret& secret) override;
    Result<void> remove(std::string_view service, std::string_view account) override;
    // Unlocks the entry's items through the Secret Service's prompt; without a session that can
    // show it (no display, the user dismissed it) they stay locked.
    bool unlock(std::string_view service, std::string_view account) override;
    bool absent() override;
};

// Entries in memory, for tests. `fail_with` makes every later call fail with that text (or
// succeed again with nothing), to stand for a store that refuses.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<Secret>> read(std::string_view service, std::string_view account) override;
    Result<void> write(std::string_view service, std::string_view account, const Secret& secret) override;
    Result<void> remove(std::string_view service, std::string_view account) override;

    // Tests make the store fail to see the callers' failure texts: every call (a locked keyring),
    // or only writes and deletes (a keyring that can be read but takes no change).
    void fail_with(std::optional<std::string> error);
    void fail_changes_with(std::optional<std::string> error);
    // Tests see through it that a refused or cleared command leaves no secret behind.
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Secret, std::less<>> m_entries;
    std::optional<std::string> m_failure;
    std::optional<std::string> m_change_failure;
};

} // namespace credentials
