#pragma once

// The JSON writers. One number formatter and one string formatter serve compact, pretty and
// canonical text, so files, hashes and messages always agree on the bytes of a value.

#include "platform/json/value.h"

#include <string>
#include <string_view>

namespace json {

// {"a":1,"b":[true,null]}
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

// Two-space indentation, ": " after keys, "[]" and "{}" for empties, members in their own order,
// no line feed after the value (files add their own).
void write_pretty(const Value& value, std::string& out);
std::string to_pretty(const Value& value);

// The pretty layout with object members sorted by the bytes of their keys at every level.
// `depth` is the nesting level of `value` (0 for a whole document); no line feed after the value.
void write_canonical(const Value& value, size_t depth, std::string& out);

// Unsigned and signed integers as plain digits; doubles in their shortest round-trip digits,
// positional from 1e-5 up to below 1e16 ("1.0", "0.00001", "1000000000000000.0"), scientific
// otherwise ("1e-6", "1e+16", "1.8446744073709552e+19"); non-finite doubles as null.
void write_number(const Value& number, std::string& out);
void write_double(double value, std::string& out);

// A JSON string: escapes only for the quotation mark, the backslash and control characters
// (\b \t \n \f \r, others as \u00XX in lower case); every other byte as it is.
void write_string(std::string_view text, std::string& out);
std::string quote_json(std::string_view text);

} // namespace json
