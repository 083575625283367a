/*
 * Sends one file by PUT to the storage URL it was granted, in at most three attempts. The grant,
 * the URL and the file's size are checked once, before an HTTP client is made that all attempts
 * share. An attempt ends as done, as repeatable with its reason left in `last_failure`, or as an
 * error, which `TRY` passes straight out of the retry loop.
 */
#include "cloud/library/private_asset_upload.h"

#include "cloud/account/request.h"
#include "platform/http/client.h"
#include "platform/os_error.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>

namespace cloud {

namespace {

constexpr uint64_t max_attempts = 3;

enum class Attempt { Done, Repeatable };

Result<Attempt> put_once(http::Client& client, const AssetUploadGrant& grant,
    const model::ProjectAsset& asset, std::string_view label, std::string& last_failure)
{
    // Opened anew for each attempt, because the previous body was moved into its request and may
    // be partly read. A file that cannot be opened ends the upload without another try.
    auto body = http::file_body(asset.absolute_path);
    if (!body) return fail(body.error());
    // The length checked before the first attempt, as the request announces it.
    body->size = asset.size_bytes;

    http::Request request;
    request.method = "PUT";
    request.url = grant.upload_url;
    request.streamed_body = std::move(*body);
    TRY(add_grant_headers(request, grant));

    auto response = client.open(std::move(request));
    if (!response) {
        last_failure = fmt::format("Could not upload {}: {}", asset.name, response.error());
        return Attempt::Repeatable;
    }
    const long status = response->status();
    if (http::is_success(status)) return Attempt::Done;
    last_failure
        = fmt::format("Cloud rejected the {} upload with status {}.", label, http::status_text(status));
    // The text is set before this choice, so both ways out share it: a 503 is kept for a later
    // attempt, while a 403 is returned at once.
    if (http::is_retryable_status(status)) return Attempt::Repeatable;
    return fail(last_failure);
}

} // namespace

Result<void> upload_private_asset_if_needed(const std::vector<AssetUploadGrant>& grants,
    const model::ProjectAsset& asset, std::string_view label, const CloudEndpoints& endpoints)
{
    if (grants.empty()) return {};
    // The empty list has already returned, so `front` is valid here. Two grants are refused even
    // if both carry the asset's hash.
    if (grants.size() > 1 || grants.front().sha256 != asset.sha256)
        return fail(fmt::format("Cloud requested an unexpected {} upload.", label));
    const AssetUploadGrant& grant = grants.front();
    TRY(check_handed_over_url(grant.upload_url, endpoints));
    const auto held = crypto::url_secrets(grant.upload_url);

    struct stat status { };
    if (::stat(asset.absolute_path.c_str(), &status) != 0)
        return fail(fmt::format("Could not inspect {}: {}", asset.absolute_path, os_error_text(errno)));
    // `stat` follows links, so the type and size compared are those of the target.
    if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != asset.size_bytes)
        return fail(fmt::format("{} changed before the {} upload.", asset.name, label));

    auto client
        = http::Client::create({.timeout = storage_request_limit, .connect_timeout = storage_connect_limit});
    if (!client) return fail(fmt::format("{} upload client could not start: {}", label, client.error()));

    std::string last_failure;
    // Waits follow attempts 0 and 1; after attempt 2 the loop ends without one.
    for (uint64_t attempt = 0; attempt < max_attempts; ++attempt) {
        if (TRY(put_once(*client, grant, asset, label, last_failure)) == Attempt::Done) return {};
        // Nothing to report and nothing that could cancel: the wait just passes.
        if (attempt + 1 < max_attempts)
            std::this_thread::sleep_for(transfer_retry_delay(asset.sha256, attempt));
    }
    // Reached only when all three attempts were repeatable, so the text is that of the third.
    return fail(last_failure);
}

} // namespace cloud
