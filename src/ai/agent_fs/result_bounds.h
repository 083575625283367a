#pragma once

// What one reply of the project-file tool may hold. Every result goes to the model whole, in the
// next request and in the history of the run, and a project may hold a vendored library, a log or
// a data file: a search for a common letter once made a reply of hundreds of megabytes. So each
// reply is bounded where it is built, by count and by bytes: a listing stops at its bound, a
// search keeps no more matches than its bound and counts the rest, and the reply says so.

#include <cstddef>

namespace agent_fs {

// The entries of one listing, and the files one search reads: a walk stops at this many.
inline constexpr size_t max_listed_entries = 2000;
// The matching lines one search returns; further ones are counted, not kept.
inline constexpr size_t max_search_matches = 200;
// The bytes of one matching line's text; a longer line is cut at a character's start.
inline constexpr size_t max_match_text_bytes = 400;
// The bytes of a listing's entries or a search's matches as compact JSON, whatever their count.
inline constexpr size_t max_result_bytes = 256 * 1024;

} // namespace agent_fs
