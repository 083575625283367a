#pragma once

// The registry of the one running cloud transfer (push, pull, cloud copies) and the transfer's
// progress records, cancel checks and waits between attempts.
//
// Order a transfer follows: begin_cloud_operation; report_cloud_progress and
// check_cloud_operation between its steps; clear the cancellable flag before the step that must not
// be interrupted; on failure with the cancel flag set report "canceled"; finish_cloud_operation on
// every path. The cloud lock is held only for a few field operations, never across a wait.

#include "bridge/bridge.h"
#include "cloud/account/active_cloud_operation.h"
#include "cloud/account/cloud_context.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cloud {

inline constexpr std::string_view invalid_operation_id_text = "Cloud sync operation id is invalid.";
inline constexpr std::string_view transfer_running_text = "Another Cloud transfer is already running.";
inline constexpr std::string_view retrying_text = "Temporary transfer failure; retrying safely";

struct TransferFlags {
    TransferFlag cancel;
    TransferFlag cancellable;
};

// Registers `operation_id` (a UUID in any of its text forms, kept as sent) as the running transfer
// with a cancel flag (false) and a cancellable flag (true). Errors: "Cloud sync operation id is
// invalid." (checked first), "Cloud state is unavailable.", "Another Cloud transfer is already
// running." (whatever the registered id).
Result<TransferFlags> begin_cloud_operation(const CloudContext& state, std::string_view operation_id);

// "Cloud sync canceled." when the flag is set. Takes no lock.
Result<void> check_cloud_operation(const TransferFlag& cancel);

// Removes the registered transfer when its id equals `operation_id` byte for byte; otherwise, and
// for a poisoned lock, changes nothing.
void finish_cloud_operation(const CloudContext& state, std::string_view operation_id);

// One `CloudSyncProgress` record ({"operationId","phase","completedBytes","totalBytes",
// "cancellable","message"}, completed capped at total), written straight into the channel's text.
// Never blocks beyond the channel's own send and ignores a failed delivery; a null channel is
// skipped. Called once per 4 KiB chunk of a transfer, so it builds the text in one buffer.
void report_cloud_progress(const bridge::ChannelPtr& channel, std::string_view operation_id,
    std::string_view phase, uint64_t completed, uint64_t total, bool cancellable, std::string_view message);

// The record's text, as report_cloud_progress sends it.
std::string cloud_progress_text(std::string_view operation_id, std::string_view phase, uint64_t completed,
    uint64_t total, bool cancellable, std::string_view message);

// The body of `cloud_cancel_sync`: true when the registered transfer has exactly this id and is
// still cancellable (its cancel flag is then set); false otherwise. "Cloud state is unavailable."
Result<bool> cloud_cancel_sync(const CloudContext& state, std::string_view operation_id);

} // namespace cloud
