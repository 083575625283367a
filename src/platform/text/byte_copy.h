#pragma once

// Copies of short texts that check every byte on the way, sixteen bytes a step: a model list of
// thousands of names and prices is lower-cased for sorting and written as JSON in one pass each.
// Both may read past `text` up to `readable_end` (the end of the buffer `text` lies in, at or after
// its end) and write up to sixteen bytes past `text.size()` at `out`, which must have that room;
// the bytes past the text's end hold nothing. Pure and thread-safe.

#include <string_view>

namespace text {

// Writes `text` in lower case at `out` when it is all ASCII; false when it is not (what was
// written is then no use), which the caller leaves to the full Unicode rules.
bool lower_ascii(std::string_view text, const char* readable_end, char* out);

// Copies `text` to `out` when none of its bytes needs an escape inside a JSON string (none below
// 0x20, no '"', no '\\'); false when one does (what was written is then no use).
bool copy_unescaped(std::string_view text, const char* readable_end, char* out);

} // namespace text
