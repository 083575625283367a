/*
 * Makes random version-4 UUIDs and converts 16-byte values to and from text. Both string
 * generators draw fresh bytes and pass them to a formatter, the hyphenated form being cut from the
 * plain hexadecimal one. Parsing picks a form by length alone, strips braces or prefix, checks the
 * hyphens and ends in one digit decoder. Failure travels as an empty optional until parse_uuid
 * turns it into an error.
 */
#include "platform/ids.h"

#include "platform/crypto.h"

#include <fmt/format.h>
#include <optional>

namespace ids {

namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";

std::optional<std::uint8_t> hex_value(char c)
{
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Indexes 32 characters without checking the length, so callers must pass at least that many. The
// pair "7f" becomes 0x70 | 0x0f.
std::optional<Uuid> parse_digits(std::string_view digits)
{
    Uuid uuid {};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const auto high = hex_value(digits[2 * i]);
        const auto low = hex_value(digits[2 * i + 1]);
        if (!high || !low) return std::nullopt;
        uuid[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return uuid;
}

std::optional<Uuid> parse_hyphenated(std::string_view text)
{
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Refuses a missing hyphen and a misplaced one alike, so 36 characters leave exactly the
        // 32 that parse_digits needs.
        if (hyphen_place != (text[i] == '-')) return std::nullopt;
        if (!hyphen_place) digits += text[i];
    }
    return parse_digits(digits);
}

std::optional<Uuid> parse_any(std::string_view text)
{
    switch (text.size()) {
    case 32:
        return parse_digits(text);
    case 36:
        return parse_hyphenated(text);
    case 38:
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        return parse_hyphenated(text.substr(1, 36));
    // The prefix's 9 characters plus the 36 of the hyphenated form.
    case 45:
        if (!text.starts_with(urn_prefix)) return std::nullopt;
        return parse_hyphenated(text.substr(urn_prefix.size()));
    default:
        return std::nullopt;
    }
}

} // namespace

Uuid random_uuid_v4()
{
    Uuid uuid {};
    crypto::fill_random(uuid);
    // Byte 6 keeps its low four bits and byte 8 its low six: 0xff becomes 0x4f and 0xbf.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
    return uuid;
}

std::string uuid_v4()
{
    return format_uuid(random_uuid_v4());
}

std::string uuid_v4_simple()
{
    return format_uuid_simple(random_uuid_v4());
}

std::string format_uuid(const Uuid& uuid)
{
    const std::string hex = format_uuid_simple(uuid);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
        hex.substr(16, 4), hex.substr(20));
}

std::string format_uuid_simple(const Uuid& uuid)
{
    return crypto::to_hex(uuid);
}

Result<Uuid> parse_uuid(std::string_view text)
{
    if (const auto uuid = parse_any(text)) return *uuid;
    return fail(fmt::format("\"{}\" is not a UUID.", text));
}

} // namespace ids
