#pragma once

// Identifiers: random version-4 UUIDs and the parsing of UUID text that other programs write.

#include "platform/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ids {

using Uuid = std::array<std::uint8_t, 16>;

// 122 random bits from the CSPRNG with the version (4) and variant (RFC 4122) bits set.
Uuid random_uuid_v4();

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case, 36 characters.
std::string uuid_v4();
// The same 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();

std::string format_uuid(const Uuid& uuid);
std::string format_uuid_simple(const Uuid& uuid);

// Accepts exactly these forms, with hexadecimal digits of either case and any version:
//   32 digits; 8-4-4-4-12 digits with hyphens (36 characters); that form in braces (38); that form
//   after the lower-case prefix "urn:uuid:" (45). Nothing else, not even surrounding white space.
Result<Uuid> parse_uuid(std::string_view text);

} // namespace ids
