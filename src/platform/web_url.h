#pragma once

// The parts of an absolute URL as a browser's URL parser (the WHATWG URL Standard) reads them,
// without a base URL: whether the text parses at all, its scheme, user name, password, host and
// port, and whether it has a query or a fragment (an empty one counts). Paths are skipped, as no
// caller needs them. Thread-safe and stateless.

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web_url {

struct WebUrl {
    std::string scheme; // lower case, without the ":"
    std::string username; // percent-encoded as the standard serialises it
    std::string password;
    // The serialised host: a lower-case ASCII domain, dotted IPv4, "[…]" IPv6, an opaque host, or
    // empty; nothing when the URL has no host at all ("mailto:x").
    std::optional<std::string> host;
    std::optional<uint16_t> port; // nothing when absent or the scheme's default port
    bool has_query = false;
    bool has_fragment = false;
};

// Fails (with "invalid URL") exactly where the standard's parser returns failure.
Result<WebUrl> parse(std::string_view input);

} // namespace web_url
