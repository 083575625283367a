/*
 * Turns the text of page requests into values the shell can act on, and channel messages into
 * scripts for the page. The command name comes out of the request path first; decode_call then
 * joins it with the body, using call_body for the payload and builtin_name to tell built-in calls
 * from the rest. The functions keep no state between calls.
 */
#include "shell/transport/transport.h"

#include "platform/json/reader.h"
#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace shell {
namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view channel_prefix = "__CHANNEL__:";

} // namespace

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the sign, so a trailing "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit(text[i + 1]);
            int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Steps over both digits. Decoded bytes are not scanned again, so "%2541" becomes
                // "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string command_from_path(std::string_view uri_path)
{
    // The separator goes before decoding, so a slash the page encoded stays part of the name.
    if (uri_path.starts_with('/')) uri_path.remove_prefix(1);
    return percent_decode(uri_path);
}

std::string asset_path_from_uri_path(std::string_view uri_path)
{
    if (uri_path.starts_with('/')) uri_path.remove_prefix(1);
    std::string path = percent_decode(uri_path);
    // "/%2Fhome%2Fa.png" decodes with its slash in place, while "/home/a.png" lost its own above
    // and gets it back; both give "/home/a.png".
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return path;
}

std::optional<uint64_t> announced_length(const std::string* content_length)
{
    if (!content_length || content_length->empty()) return std::nullopt;
    uint64_t length = 0;
    const char* begin = content_length->data();
    const char* end = begin + content_length->size();
    if (*begin < '0' || *begin > '9') return std::nullopt;
    auto [stop, error] = std::from_chars(begin, end, length);
    // "12, 12" stops at the comma and a number beyond 64 bits gives a range error; both count as
    // no announced length.
    if (error != std::errc {} || stop != end) return std::nullopt;
    return length;
}

bool is_octet_stream(std::string_view content_type)
{
    constexpr std::string_view octet_stream = "application/octet-stream";
    // Without a semicolon find returns npos and the whole value is kept. "Application/Octet-Stream
    // ; v=1" leaves a trailing space, which the loops below trim.
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    return text::equals_ignoring_ascii_case(type, octet_stream);
}

Result<std::variant<json::Value, std::string>> call_body(std::string_view content_type, std::string body)
{
    // Tested before emptiness, so an empty raw body stays an empty byte string instead of becoming
    // an empty object.
    if (is_octet_stream(content_type)) return body;
    if (body.empty()) return json::Value(json::Object {});
    auto value = json::parse(body, json::Duplicates::Collapse);
    if (!value) return fail(std::move(value).error());
    return std::move(*value);
}

Result<uint64_t> channel_id(const json::Value& reference)
{
    if (!reference.is_string() || !reference.as_string().starts_with(channel_prefix))
        return fail("expected a channel reference (\"__CHANNEL__:<id>\")");
    std::string_view digits = std::string_view(reference.as_string()).substr(channel_prefix.size());
    uint64_t id = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // "__CHANNEL__:7" gives 7, while "__CHANNEL__:", "__CHANNEL__:7x" and "__CHANNEL__:0" are all
    // refused here.
    if (digits.empty() || error != std::errc {} || end != digits.data() + digits.size() || id == 0)
        return fail(fmt::format("invalid channel reference \"{}\"", reference.as_string()));
    return id;
}

std::string channel_script(uint64_t id, std::string_view message)
{
    return fmt::format("window.__KESTROVAN_CHANNEL__({}, {})", id, message);
}

std::string channel_batch_script(uint64_t id, std::span<const std::string_view> messages)
{
    // An estimate for the wrapper text, plus one comma per message below; it only saves
    // reallocations.
    size_t size = 160;
    for (const auto& message : messages)
        size += message.size() + 1;
    std::string script;
    script.reserve(size);
    // For id 7 and messages 1 and 2 the script starts "[1,2].forEach(" and calls the hook with (7,
    // 1), then (7, 2). Messages are pasted in unquoted, so one that is not a valid expression
    // would stop the whole batch from parsing.
    script += '[';
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) script += ',';
        script += messages[i];
    }
    fmt::format_to(std::back_inserter(script),
        "].forEach(function (m) {{ try {{ window.__KESTROVAN_CHANNEL__({}, m); }} "
        "catch (e) {{ if (typeof reportError === 'function') reportError(e); }} }})",
        id);
    return script;
}

bool from_app_origin(const std::string* origin_header, std::string_view page_uri)
{
    if (origin_header) return *origin_header == app_origin;
    // Same-origin requests may come without an Origin header; then the page's address decides.
    return page_uri.starts_with(app_origin) && page_uri.size() > app_origin.size()
        && page_uri[app_origin.size()] == '/';
}

std::optional<BuiltinName> builtin_name(std::string_view command)
{
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return std::nullopt;
    command.remove_prefix(prefix.size());
    // Splits at the first bar, so later bars stay in the operation. Without a bar the operation is
    // empty, which matches no grant.
    size_t bar = command.find('|');
    if (bar == std::string_view::npos) return BuiltinName {std::string(command), std::string()};
    return BuiltinName {std::string(command.substr(0, bar)), std::string(command.substr(bar + 1))};
}

Result<DecodedCall> decode_call(std::string command, std::string_view content_type, std::string body)
{
    auto parsed = TRY(call_body(content_type, std::move(body)));
    // Copies its parts out of the command, so the command itself can still be moved into the
    // result below.
    auto builtin = builtin_name(command);
    if (builtin && !std::holds_alternative<json::Value>(parsed))
        return fail(fmt::format("{} takes JSON arguments.", command));
    return DecodedCall {std::move(command), std::move(parsed), std::move(builtin)};
}

} // namespace shell
