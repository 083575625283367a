/*
 * Opens pages in the system browser after parsing both the address and the configured web base and
 * comparing their origins; cloud_open_pricing takes the same path.
 */
#include "cloud/account/web_links.h"

#include "platform/web_url.h"

namespace cloud {

Result<void> cloud_open_url(bridge::AppHandle& app, const CloudEndpoints& endpoints, std::string_view url)
{
    auto address = web_url::parse(url);
    if (!address) return fail("Invalid Cloud URL: " + address.error());
    auto web = web_url::parse(endpoints.web_base);
    if (!web) return fail("Invalid configured Cloud URL: " + web.error());
    if (!web_url::same_origin(*address, *web)) return fail("Refusing to open an untrusted Cloud URL.");
    if (auto opened = app.open_url(web_url::serialize(*address)); !opened)
        return fail("Could not open Kestrovan Cloud: " + opened.error());
    return {};
}

Result<void> cloud_open_pricing(bridge::AppHandle& app, const CloudEndpoints& endpoints)
{
    // The fragment is not part of an origin, so "#pricing" has no effect on the comparison.
    return cloud_open_url(app, endpoints, endpoints.web_base + "/#pricing");
}

} // namespace cloud
