#pragma once

// The one cloud transfer that may run at a time, as the cloud state keeps it. The two flags are
// shared with the running transfer: removing the entry does not take them from it.

#include <atomic>
#include <memory>
#include <string>

namespace cloud {

// A flag shared between the registry and a transfer; read and written without further ordering,
// since it carries no other data.
using TransferFlag = std::shared_ptr<std::atomic<bool>>;

struct ActiveCloudOperation {
    // Exactly as the front end sent it; compared byte for byte.
    std::string operation_id;
    // Set by the cancel command or by sign-out; read by the transfer at its checkpoints.
    TransferFlag cancel;
    // Cleared by the transfer before the step that must not be interrupted.
    TransferFlag cancellable;
};

} // namespace cloud
