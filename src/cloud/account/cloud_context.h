#pragma once

// The cloud's state in memory, and the few parts of the application state that cloud work reads:
// its own state, the open project's root, the clock and the credential store. The application
// builds one context over its state at start-up; cloud functions take it instead of the whole
// application state.

#include "cloud/account/active_cloud_operation.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/head_subscription.h"
#include "platform/credentials/credential_store.h"
#include "platform/guarded.h"
#include "platform/time.h"
#include "project/active.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace cloud {

// Never saved.
struct CloudRuntimeState {
    // The current device session; empty at start (cloud/account/session_vault.h fills it).
    std::optional<CloudSession> session;
    // Changes whenever a session is installed or ended.
    uint64_t session_epoch = 0;
    // Whether the slot's session is the one the credential store held when it was read or
    // written last: an entry missing then was deleted by another process, not never written.
    bool session_stored = false;
    // Whether the next command looks at the store's list of replaced sessions to revoke: at start,
    // after this process added to it, and after a pass that left some (session_vault.h).
    bool revokes_due = true;
    // The refresh in flight, shared by the callers that find the session due together.
    std::shared_ptr<RefreshFlight> refresh;
    // The cancel flag of the sign-in that waits for the browser; empty when none was started, or
    // taken by a cancel or by the sign-in once the browser called back.
    std::shared_ptr<std::atomic<bool>> sign_in_cancel;
    // The workspace-head subscription that runs, if any; sign-out stops it.
    std::optional<ActiveCloudHeadSubscription> head_subscription;
    // The one registered transfer (push, pull, cloud copy); empty at start.
    std::optional<ActiveCloudOperation> active_operation;
};

// References into the application state, which outlives every cloud task. Work that outlives its
// call (the head subscription) keeps the context's address, and a followed managed run is known
// by it, so callers hand over the one context the application state holds, never a copy. The
// clock and the credential store are read where they are used: the application, and tests, put
// theirs in place after the state is built.
struct CloudContext {
    Guarded<CloudRuntimeState>& cloud;
    project::ActiveRoot& project_root;
    const timeutil::Clock* const& clock;
    const std::shared_ptr<credentials::CredentialStore>& credentials;
    // The file beside the settings whose advisory lock puts the stored session's refreshes, writes
    // and deletes of every process of the editor in one order; empty: this process's order only.
    const std::filesystem::path& session_lock;
};

} // namespace cloud
