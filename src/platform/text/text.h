#pragma once

// Unicode text helpers over UTF-8. "White space" is the Unicode White_Space property (tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000); U+200B and U+FEFF are not white space. A "scalar" is one Unicode scalar value.
//
// Ill-formed UTF-8 never makes these read out of bounds: each maximal ill-formed subsequence (the
// unit a decoder rejects at once, as ICU and Rust's lossy decoding do) counts as one U+FFFD that is
// not white space. Views returned point into the input and keep its bytes; new strings are valid
// UTF-8, with U+FFFD in place of each ill-formed subsequence.
//
// All functions are thread-safe and never fail.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Empty, or white space only.
bool is_blank(std::string_view text);

// The words between runs of white space, in order; none for a blank text.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The words joined by one ASCII space: inner runs of white space (line breaks included) become one
// space and leading and trailing white space disappears.
std::string collapse_whitespace(std::string_view text);

// The bounded form of a text limited to `max_scalars` scalars (not bytes): the collapsed text;
// when that has more than `max_scalars` scalars, its first `max_scalars - 1` scalars followed by
// "…" (U+2026), so the result has exactly `max_scalars` scalars. The kept prefix is not trimmed: a
// cut just after a word keeps the space before the "…". A limit of 0 gives "…" for a non-blank text.
// What is kept of a cut text has passed `crypto::scrub`, so a secret cut in two is not kept in part.
std::string bounded(std::string_view text, std::size_t max_scalars);

// `text` whole when it is at most `max_bytes` bytes long; otherwise its longest prefix of whole
// UTF-8 sequences within `max_bytes`, then "… (cut: longer than the limit of 64 KiB)", with the
// limit in MiB, KiB or bytes, whichever is a whole number. For texts from outside (a provider's error, a
// journal's event) that are kept or shown: only the kept bytes are copied, and they pass
// `crypto::scrub`, so a secret cut in two is not kept in part.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);

// Full Unicode lower-casing with the root (language-neutral) rules: one character may become
// several ("İ" gives "i̇", U+0069 U+0307), and a capital sigma at the end of a word becomes "ς".
std::string to_lower(std::string_view text);

// Full Unicode upper-casing with the root rules: one character may become several ("ß" gives
// "SS", "ŉ" gives "ʼN"), so the result can be longer than the text in bytes and in characters.
std::string to_upper(std::string_view text);

// The characters that are alphabetic (the Alphabetic property) or numeric (general categories Nd,
// Nl, No), each replaced by its full lower-case mapping taken alone (no context, so "Σ" is always
// "σ"); every other character, and every ill-formed subsequence, is dropped.
std::string lower_alphanumerics(std::string_view text);

// Lower-cases the ASCII letters A to Z and leaves every other byte as it is.
std::string to_lower_ascii(std::string_view text);
// True when the two texts differ at most in the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

std::size_t scalar_count(std::string_view text);

// The text with U+FFFD in place of each ill-formed subsequence (bytes from a child process, say).
std::string to_valid_utf8(std::string_view text);

// The longest prefix holding at most `count` scalars; never ends inside a UTF-8 sequence.
std::string_view take_scalars(std::string_view text, std::size_t count);

// The debug-quoted form used in messages: the text between double quotes with \" \\ \n \r \t \0,
// and \u{hex} (lower case, no leading zeros) for every other character that does not print by
// itself (control, format, surrogate, private-use and unassigned characters, line and paragraph
// separators, spaces other than U+0020) and for combining characters (Grapheme_Extend). The
// single quote and all other characters, non-ASCII included, stand as they are.
std::string quote_debug(std::string_view text);
void write_quote_debug(std::string_view text, std::string& out);

} // namespace text
