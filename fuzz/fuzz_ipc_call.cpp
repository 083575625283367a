// Decodes arbitrary command requests (URI path, Content-Type value, body) the way the window's
// command scheme does, and checks what must hold whatever the input: the command name is the path
// with its escapes decoded, and every name survives being escaped and decoded again; a raw body
// stays the same bytes, a JSON body is exactly what the JSON reader makes of it (nothing for an empty
// body), and a built-in call never takes raw bytes; a built-in name splits into parts that spell the
// command again; and a channel reference names the id that its digits give.

#include "fuzz_check.h"
#include "platform/json/reader.h"
#include "shell/transport/transport.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>

namespace {

std::string escape_every_byte(std::string_view text)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// "application/octet-stream" in any letter case, with blanks around it and any parameters after ";".
bool plainly_octet_stream(std::string_view content_type)
{
    std::string type(content_type.substr(0, content_type.find(';')));
    const size_t first = type.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
    std::transform(type.begin(), type.end(), type.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return type == "application/octet-stream";
}

void check_command(std::string_view path, const std::string& command)
{
    if (path.find('%') == std::string_view::npos)
        fuzz::check(
            command == (path.starts_with('/') ? path.substr(1) : path), "a plain path is the command");
    fuzz::check(shell::command_from_path("/" + escape_every_byte(command)) == command,
        "an escaped command does not decode to itself", command);
    fuzz::check(shell::command_from_path(escape_every_byte(command)) == command,
        "an escaped command without its slash does not decode to itself", command);
}

void check_builtin(const std::string& command)
{
    const auto builtin = shell::builtin_name(command);
    fuzz::check(builtin.has_value() == command.starts_with("plugin:"), "built-in names start with plugin:");
    if (!builtin) return;
    fuzz::check(builtin->facility.find('|') == std::string::npos, "a facility holds no bar", command);
    const std::string spelled = "plugin:" + builtin->facility
        + (command.find('|') == std::string::npos ? "" : "|" + builtin->operation);
    fuzz::check(spelled == command, "a built-in name does not spell its command", command);
}

void check_channel(const json::Value& reference)
{
    const auto id = shell::channel_id(reference);
    if (!id) return;
    fuzz::check(*id > 0, "a channel id is positive");
    std::string_view digits = reference.as_string();
    fuzz::check(digits.starts_with("__CHANNEL__:"), "a channel reference has its prefix");
    digits.remove_prefix(12);
    const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    fuzz::check(digits.substr(first) == std::to_string(*id), "a channel id is not its digits", digits);
    const auto written = shell::channel_id(json::Value("__CHANNEL__:" + std::to_string(*id)));
    fuzz::check(written && *written == *id, "a channel id does not survive being written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string path = input.ConsumeRandomLengthString(256);
    const std::string content_type = input.ConsumeRandomLengthString(64);
    const std::string body = input.ConsumeRemainingBytesAsString();

    const std::string command = shell::command_from_path(path);
    check_command(path, command);
    check_builtin(command);
    const bool raw = shell::is_octet_stream(content_type);
    fuzz::check(raw == plainly_octet_stream(content_type), "content type misjudged", content_type);

    const auto decoded = shell::decode_call(command, content_type, body);
    const bool builtin = command.starts_with("plugin:");
    if (raw) {
        if (builtin) {
            fuzz::check(!decoded && decoded.error() == command + " takes JSON arguments.",
                "a built-in took raw bytes", command);
            return 0;
        }
        fuzz::check(decoded.has_value(), "a raw body was refused");
        const auto* bytes = std::get_if<std::string>(&decoded->body);
        fuzz::check(bytes && *bytes == body, "a raw body changed");
    } else if (body.empty()) {
        fuzz::check(decoded && std::get<json::Value>(decoded->body) == json::Value(json::Object {}),
            "an empty body is not the empty argument object");
    } else {
        const auto parsed = json::parse(body, json::Duplicates::Collapse);
        fuzz::check(decoded.has_value() == parsed.has_value(), "the body is judged unlike the JSON reader");
        if (!decoded) {
            fuzz::check(
                decoded.error() == parsed.error(), "the error is not the JSON reader's", decoded.error());
            return 0;
        }
        const auto* value = std::get_if<json::Value>(&decoded->body);
        fuzz::check(value && *value == *parsed, "the arguments are not the body's JSON");
        check_channel(*value);
        if (value->is_object())
            for (const auto& member : value->as_object())
                check_channel(member.value);
    }
    fuzz::check(decoded->command == command, "the decoded command changed");
    fuzz::check(decoded->builtin.has_value() == builtin, "a built-in call not seen as one");
    return 0;
}
