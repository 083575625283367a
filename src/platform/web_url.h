#pragma once

// An absolute URL as a browser's URL parser (the WHATWG URL Standard) reads it, without a base
// URL: whether the text parses at all, its parts, and the text a browser writes back for it (the
// serialisation, which is what should be handed on: another reader of the original text may
// disagree about its host). Also the form-urlencoded pairs of a query, both ways. Thread-safe and
// stateless.

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The serialised path: "/"-joined segments after dot-segment removal, percent-encoded, or the
    // opaque path of a URL such as "mailto:x".
    std::string path;
    std::string query; // without the "?", percent-encoded; meaningful when has_query
    std::string fragment; // without the "#", percent-encoded; meaningful when has_fragment
};

// Fails (with "invalid URL") exactly where the standard's parser returns failure.
Result<WebUrl> parse(std::string_view input);

// The URL's text as the standard writes it back (a browser's `href`).
std::string serialize(const WebUrl& url);

// The default port of a special scheme (80, 443, 21), or nothing.
std::optional<uint16_t> default_port(std::string_view scheme);

// Whether the two URLs have the same scheme, the same host (or both none) and the same effective
// port (an explicit one, else the scheme's default).
bool same_origin(const WebUrl& a, const WebUrl& b);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Whether a URL's host names this machine's loopback interface: "localhost", "[::1]" or a dotted
// IPv4 address in 127.0.0.0/8. Plain http is trusted only there.
bool is_loopback_host(std::string_view host);

// The pairs of an application/x-www-form-urlencoded text (a query without its "?"), in order:
// "+" read as a space, percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
FormPairs parse_form_urlencoded(std::string_view text);
// The pairs written in that form: ASCII letters, digits and "*-._" kept, space as "+", every
// other byte as "%XX".
std::string serialize_form_urlencoded(const FormPairs& pairs);

} // namespace web_url
