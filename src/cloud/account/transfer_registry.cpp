/*
 * Keeps at most one running transfer in the cloud context and builds its progress records.
 * begin_cloud_operation stores the same two flags that it returns, so cloud_cancel_sync can reach
 * a transfer by id under the lock while the transfer polls its cancel flag without one.
 */
#include "cloud/account/transfer_registry.h"

#include "cloud/account/request.h"
#include "platform/ids.h"
#include "platform/json/writer.h"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>

namespace cloud {

Result<TransferFlags> begin_cloud_operation(const CloudContext& state, std::string_view operation_id)
{
    if (!ids::parse_uuid(operation_id)) return fail(std::string(invalid_operation_id_text));
    auto cloud = TRY(state.cloud.lock());
    // A second begin is refused even with the same id, so a caller that is refused must not go on
    // as the owner of the transfer.
    if (cloud->active_operation) return fail(std::string(transfer_running_text));
    TransferFlags flags {
        std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(true)};
    cloud->active_operation
        = ActiveCloudOperation {std::string(operation_id), flags.cancel, flags.cancellable};
    return flags;
}

Result<void> check_cloud_operation(const TransferFlag& cancel)
{
    if (cancel && cancel->load(std::memory_order_relaxed)) return fail(std::string(sync_canceled_text));
    return {};
}

void finish_cloud_operation(const CloudContext& state, std::string_view operation_id)
{
    auto cloud = state.cloud.lock();
    if (!cloud) return;
    auto& active = (*cloud)->active_operation;
    // The id check keeps a transfer that ends late from removing the entry of another one.
    if (active && active->operation_id == operation_id) active.reset();
}

std::string cloud_progress_text(std::string_view operation_id, std::string_view phase, uint64_t completed,
    uint64_t total, bool cancellable, std::string_view message)
{
    std::string out;
    // The reserve covers the fixed keys and the unescaped texts; escaping may still make the
    // string grow.
    out.reserve(128 + operation_id.size() + message.size());
    out += R"({"operationId":)";
    json::write_string(operation_id, out);
    out += R"(,"phase":)";
    json::write_string(phase, out);
    // The cap keeps a count above the total from showing more than 100 percent: 12 of 10 is
    // written as 10. fmt prints the bool as true or false, which is valid JSON.
    fmt::format_to(std::back_inserter(out),
        R"(,"completedBytes":{},"totalBytes":{},"cancellable":{},"message":)", std::min(completed, total),
        total, cancellable);
    json::write_string(message, out);
    out += '}';
    return out;
}

void report_cloud_progress(const bridge::ChannelPtr& channel, std::string_view operation_id,
    std::string_view phase, uint64_t completed, uint64_t total, bool cancellable, std::string_view message)
{
    if (!channel) return;
    try {
        channel->send(cloud_progress_text(operation_id, phase, completed, total, cancellable, message));
    } catch (...) {
        // A front end that stopped listening must not stop the transfer.
    }
}

Result<bool> cloud_cancel_sync(const CloudContext& state, std::string_view operation_id)
{
    auto cloud = TRY(state.cloud.lock());
    auto& active = cloud->active_operation;
    // A transfer past its cancellable stage answers false and its cancel flag stays untouched.
    if (!active || active->operation_id != operation_id
        || !active->cancellable->load(std::memory_order_relaxed))
        return false;
    active->cancel->store(true, std::memory_order_relaxed);
    return true;
}

} // namespace cloud
