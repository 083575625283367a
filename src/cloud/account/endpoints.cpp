/*
 * Prepares the configured cloud origins and decides which URLs received from the cloud may be
 * used. An https URL passes by itself, while a plain http one depends on the API base as well.
 */
#include "cloud/account/endpoints.h"

#include "platform/web_url.h"

namespace cloud {

namespace {

std::string without_trailing_slashes(std::string text)
{
    while (text.ends_with('/'))
        text.pop_back();
    return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The host of an http URL, or empty when the URL has none or carries user information (which could
// make a reader take the wrong part for the host).
std::string_view http_host(std::string_view url)
{
    std::string_view rest = url.substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos || rest.find('\\') != std::string_view::npos) return {};
    if (rest.starts_with('[')) {
        const size_t close = rest.find(']');
        return close == std::string_view::npos ? std::string_view {} : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

bool is_http_loopback(std::string_view url)
{
    return starts_with_ignoring_case(url, "http://") && web_url::is_loopback_host(http_host(url));
}

} // namespace

CloudEndpoints endpoints(const bridge::AppConfig& config)
{
    return {without_trailing_slashes(config.cloud_api_base), without_trailing_slashes(config.cloud_web_base)};
}

Result<void> check_handed_over_url(std::string_view url, const CloudEndpoints& endpoints)
{
    if (starts_with_ignoring_case(url, "https://") && url.size() > 8) return {};
    if (is_http_loopback(url) && is_http_loopback(endpoints.api_base)) return {};
    return fail("Kestrovan Cloud sent an unsafe URL.");
}

} // namespace cloud
