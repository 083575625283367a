#pragma once

// The account status that the front end sees: signed in or not, as whom, until when, and what the
// cloud allows and counts for the account. The capability and usage records are passed on as the
// cloud sent them; the core never acts on them.

#include "cloud/account/cloud_context.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/endpoints.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cloud {

struct CloudSyncCapabilities {
    std::string mode;
    bool can_read = false; // "read"
    bool can_write = false; // "write"
    std::string version_authority;
    bool private_assets = false;
    bool managed_agent = false; // missing reads as false
    bool share_previews = false; // missing reads as false
    std::optional<uint64_t> storage_bytes;
    std::optional<std::string> minimum_desktop_version;
    std::vector<std::string> supported_project_formats;

    // Expecting "struct CloudSyncCapabilities"; absent optional members are left out.
    JSON_RECORD_MEMBERS(CloudSyncCapabilities);
};

struct CloudSyncUsageLimits {
    uint64_t projects = 0;
    uint64_t canonical_bytes = 0;
    uint64_t asset_bytes = 0;

    JSON_RECORD_MEMBERS(CloudSyncUsageLimits);
};

// Amounts in millionths of a US dollar.
struct CloudAiCreditUsage {
    int64_t period_start = 0; // missing reads as 0
    int64_t period_end = 0; // missing reads as 0
    uint64_t granted_micro_usd = 0;
    uint64_t top_up_micro_usd = 0;
    uint64_t used_micro_usd = 0;
    uint64_t reserved_micro_usd = 0;
    uint64_t remaining_micro_usd = 0;

    JSON_RECORD_MEMBERS(CloudAiCreditUsage);
};

struct CloudSyncUsage {
    uint64_t projects = 0;
    uint64_t canonical_bytes = 0;
    uint64_t asset_bytes = 0;
    uint64_t reserved_bytes = 0;
    std::optional<CloudAiCreditUsage> ai_credits; // written before "limits" when present
    CloudSyncUsageLimits limits;

    JSON_RECORD_MEMBERS(CloudSyncUsage);
};

// The cloud's reply to GET "/desktop/v1/me"; every key required, other keys skipped.
struct CloudMeResponse {
    CloudUser user;
    std::string device_name;
    std::vector<std::string> scopes;
    CloudSyncCapabilities capabilities;
    CloudSyncUsage usage;

    JSON_READ_MEMBERS(CloudMeResponse);
};

struct CloudAccountStatus {
    bool signed_in = false;
    std::optional<CloudUser> user;
    std::optional<std::string> device_name;
    bool credential_persisted = false;
    std::optional<int64_t> expires_at;
    std::optional<std::vector<std::string>> scopes;
    std::optional<CloudSyncCapabilities> capabilities;
    std::optional<CloudSyncUsage> usage;

    // Compact JSON in field order; absent members left out (never null).
    JSON_RECORD_MEMBERS(CloudAccountStatus);
};

// The status of `session` without network, or the signed-out status for none.
CloudAccountStatus account_status(const CloudSession* session);

// The status of `session` completed from the cloud's account reply; any failure of that one
// request is dropped and the status of the session returned. Writes nothing back.
CloudAccountStatus hydrated_account_status(const CloudSession& session, const CloudEndpoints& endpoints);

// The body of `cloud_get_account`: the completed status of the usable session, the signed-out
// status, or, while a due refresh cannot reach the cloud, the status of the session held in memory
// or in the store. An access token that the cloud refuses (401) is taken for a session that has
// ended or whose tokens were replaced, and the session is settled through a refresh before the
// reply. Other failures of `current_session` are the reply; a store that cannot be read is never
// the signed-out status.
Result<CloudAccountStatus> cloud_get_account(const CloudContext& state, const CloudEndpoints& endpoints);

} // namespace cloud
