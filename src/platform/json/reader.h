#pragma once

// The strict JSON reader: one document, at most 128 nested levels, valid UTF-8, nothing but white
// space after the value. Every value keeps its byte span in the text and every member the end of
// its key, so record readers can say where a fault is.

#include "platform/json/value.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

inline constexpr size_t max_depth = 128;

// What a reading may build. A value read costs 16 to 56 bytes however few bytes spell it ("0," is
// two), so a text of small values cost sixteen times its size or more before anything in it could
// be counted; a text from outside (a provider's event, a cloud reply) is read with a limit on the
// number of its values, past which the reading ends with
// "more values than the limit of N at line L column C".
// And one key or string of megabytes was copied whole (its escapes decoded) before whoever reads
// it could count its bytes: a reading with a limit on the bytes of one key or string measures each
// before building it, and one that decodes to more ends the reading with
// "a key or string longer than the limit of N bytes at line L column C", where it opens.
struct Limits {
    size_t max_values = SIZE_MAX;
    size_t max_string_bytes = SIZE_MAX;
};

enum class Duplicates {
    Collapse, // a repeated key replaces the earlier value (and key_end) in place (a parsed value)
    Keep, // every occurrence stays, in input order (buffered content)
};

// Errors read like serde_json's: "expected value at line 1 column 1", "trailing characters at line 2
// column 3". The column counts the bytes of the line consumed so far, so an error on an offending byte
// names that byte's 1-based column, and one at the end of the text the line's length.
// Texts longer than 4 GiB fail, since spans hold 32-bit offsets.
Result<Value> parse(std::string_view text, Duplicates duplicates = Duplicates::Collapse, Limits limits = {});

// The error of a text with more values than `limit`, found at `offset`, and whether an error text
// is one (from `parse` or a flat document's reading).
std::string too_many_values_error(size_t limit, std::string_view text, size_t offset);
bool is_too_many_values(std::string_view error);
// The same for a key or string that decodes to more than `limit` bytes, opening at `offset`.
std::string too_long_string_error(size_t limit, std::string_view text, size_t offset);
bool is_too_long_string(std::string_view error);

struct Position {
    size_t line = 1; // 1-based
    size_t column = 0; // bytes of the line up to and including the one at `offset - 1`
};

// Line and column after `offset` bytes of `text` have been consumed.
Position position_at(std::string_view text, size_t offset);
// " at line L column C" for that position.
std::string at_position(std::string_view text, size_t offset);

} // namespace json
