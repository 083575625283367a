#pragma once

// The page-facing rules of the command transport that need no window: how a request names its
// command, how its body becomes a call's body, how a channel reference is spelled, which origin
// may call, and how replies are framed. The window shell applies them to real requests; tests
// apply them to strings.

#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace shell {

// The page's own origin; commands and built-in facilities answer only to it.
inline constexpr std::string_view app_origin = "kestrovan://localhost";
inline constexpr std::string_view app_page = "kestrovan://localhost/index.html";

// Decodes %XX escapes byte for byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The command of an "ipc://localhost/<percent-encoded name>" request from its URI path.
std::string command_from_path(std::string_view uri_path);

// The absolute file path of an "asset://localhost/<percent-encoded absolute path>" request from
// its URI path. The page may encode the leading "/" or leave it; both name the same file.
std::string asset_path_from_uri_path(std::string_view uri_path);

// A Content-Length header's value: digits only, no sign or white space; nothing when absent or
// malformed (the body is then read to its end, within the limit).
std::optional<uint64_t> announced_length(const std::string* content_length);

// True for "application/octet-stream", parameters and letter case aside.
bool is_octet_stream(std::string_view content_type);

// A raw body stays bytes; anything else must be one JSON document (a repeated key keeps its last
// value). An empty JSON body is the empty argument object, as the page sends for no arguments.
// Fails with the JSON reader's text.
Result<std::variant<json::Value, std::string>> call_body(std::string_view content_type, std::string body);

// The page spells a channel as the JSON string "__CHANNEL__:<id>", <id> a decimal number from 1.
Result<uint64_t> channel_id(const json::Value& reference);

// "window.__KESTROVAN_CHANNEL__(<id>, <message>)": `message` is compact JSON, which is also a
// JavaScript expression.
std::string channel_script(uint64_t id, std::string_view message);
// Several messages of one channel in one script: the hook is called once per message, in order,
// and a message whose handler throws does not stop the ones after it (the page still reports the
// error through reportError).
std::string channel_batch_script(uint64_t id, std::span<const std::string_view> messages);

// True when a request comes from the page's own origin: its Origin header when present, else the
// address of the page that made it.
bool from_app_origin(const std::string* origin_header, std::string_view page_uri);

// A call to one of the shell's built-in facilities: "plugin:<facility>|<operation>".
struct BuiltinName {
    std::string facility;
    std::string operation;
};
// Nothing when `command` is not spelled as a built-in call.
std::optional<BuiltinName> builtin_name(std::string_view command);

// A command request decoded for the dispatcher or a built-in facility.
struct DecodedCall {
    std::string command;
    std::variant<json::Value, std::string> body;
    // Set for a built-in call, whose body is then always JSON.
    std::optional<BuiltinName> builtin;
};

// Decodes a request to `command` (already taken from its path) with its Content-Type header value
// and body. Fails with the JSON reader's text, or "{command} takes JSON arguments." for raw bytes
// sent to a built-in facility.
Result<DecodedCall> decode_call(std::string command, std::string_view content_type, std::string body);

} // namespace shell
