#pragma once

// Where the cloud lives: the API and web origins of the build (or of a test's configuration), and
// the one rule for every URL that the cloud hands over (storage URLs, website images, the realtime
// deployment).

#include "bridge/config.h"
#include "platform/result.h"
#include "platform/secret_string.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

struct CloudEndpoints {
    std::string api_base;
    std::string web_base;
};

// Both origins of `config` with every trailing "/" removed; an API URL is `api_base` followed by
// a path under "/desktop/v1/".
CloudEndpoints endpoints(const bridge::AppConfig& config);

// A URL handed over by the cloud may be used when it is https, or plain http to a loopback host
// while the API base is itself a plain-http loopback origin (tests and the driver's override).
// Anything else fails with "Kestrovan Cloud sent an unsafe URL." so that a reply can never point a
// transfer at a plain-text host on the network.
Result<void> check_handed_over_url(std::string_view url, const CloudEndpoints& endpoints);

// The secret parts (`crypto::url_secrets`) of the URL that `url` names in each of `grants`, to be
// held while a transfer uses them: a signed storage URL is a credential, which the scrubber must
// know while the cloud may quote it.
template<class Grants, class Url>
std::vector<crypto::SecretString> hold_url_secrets(const Grants& grants, Url url)
{
    std::vector<crypto::SecretString> held;
    for (const auto& grant : grants)
        for (auto& part : crypto::url_secrets(std::invoke(url, grant)))
            held.push_back(std::move(part));
    return held;
}

} // namespace cloud
