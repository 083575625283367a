#pragma once

// Pages of the cloud's web site, opened in the system browser: only addresses on the origin of
// the web base, so the front end cannot use the core to open arbitrary links.

#include "bridge/bridge.h"
#include "cloud/account/endpoints.h"
#include "platform/result.h"

#include <string_view>

namespace cloud {

// Opens `url` when its scheme, host and effective port are the web base's. What the browser gets
// is the parser's serialisation of `url`, never the text as given, so a reader that disagrees
// about the host of an odd address ("https://host\@other.test/") cannot be led elsewhere.
Result<void> cloud_open_url(bridge::AppHandle& app, const CloudEndpoints& endpoints, std::string_view url);

// Opens the web base followed by "/#pricing", through the same checks.
Result<void> cloud_open_pricing(bridge::AppHandle& app, const CloudEndpoints& endpoints);

} // namespace cloud
