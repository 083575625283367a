#include "platform/text/text.h"

#include "platform/secret_string.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fmt/format.h>
#include <iterator>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace text {

namespace {

// Most agent text is ASCII, so every loop below settles ASCII bytes inline and asks ICU only about
// the rest.

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";
constexpr std::string_view ellipsis_utf8 = "\xE2\x80\xA6";

struct Scalar {
    char32_t value;
    std::size_t size; // bytes taken from the input
    bool valid;
};

bool is_ascii(unsigned char byte)
{
    return byte < 0x80;
}
bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}
bool is_ascii_space(unsigned char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

unsigned char byte_at(std::string_view text, std::size_t index)
{
    return static_cast<unsigned char>(text[index]);
}

// Decodes the scalar that starts at `index` (< text.size()). An ill-formed sequence yields one
// invalid unit spanning its maximal subpart, the grouping ICU and Rust's lossy decoding use, so
// counts agree with what those libraries would show for the same bytes.
Scalar decode(std::string_view text, std::size_t index)
{
    const unsigned char lead = byte_at(text, index);
    if (is_ascii(lead)) return {lead, 1, true};
    std::size_t trailing = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0; // overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90; // overlong
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t taken = 1; taken <= trailing; ++taken) {
        if (index + taken >= text.size()) return {0xFFFD, taken, false};
        const unsigned char byte = byte_at(text, index + taken);
        if (byte < low || byte > high) return {0xFFFD, taken, false};
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, trailing + 1, true};
}

bool is_space(const Scalar& scalar)
{
    if (scalar.value < 0x80) return is_ascii_space(static_cast<unsigned char>(scalar.value));
    return scalar.valid && u_isUWhiteSpace(static_cast<UChar32>(scalar.value));
}

// The bytes a new string gets for the scalar at `index`: its own, or U+FFFD for an ill-formed unit.
std::string_view output_bytes(std::string_view text, std::size_t index, const Scalar& scalar)
{
    return scalar.valid ? text.substr(index, scalar.size) : replacement_utf8;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (is_ascii(byte_at(text, i))) {
            ++i;
            continue;
        }
        const Scalar scalar = decode(text, i);
        if (!scalar.valid) return false;
        i += scalar.size;
    }
    return true;
}

std::string with_replacements(std::string_view text)
{
    // Well-formed stretches go over in one piece; only an ill-formed unit ends one.
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (is_ascii(byte_at(text, i))) {
            ++i;
            continue;
        }
        const Scalar scalar = decode(text, i);
        if (!scalar.valid) {
            out.append(text.substr(kept, i - kept));
            out.append(replacement_utf8);
            kept = i + scalar.size;
        }
        i += scalar.size;
    }
    out.append(text.substr(kept));
    return out;
}

// Calls `on_scalar(index, scalar)` for each scalar outside white space and `on_space()` for each
// run of white space that follows some scalar; stops early when `on_scalar` returns false.
template<class OnScalar, class OnSpace>
void for_each_collapsed(std::string_view text, OnScalar&& on_scalar, OnSpace&& on_space)
{
    bool seen_word = false;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = byte_at(text, i);
        const Scalar scalar = is_ascii(byte) ? Scalar {byte, 1, true} : decode(text, i);
        if (is_space(scalar)) {
            pending_space = seen_word;
        } else {
            if (pending_space) on_space();
            pending_space = false;
            seen_word = true;
            if (!on_scalar(i, scalar)) return;
        }
        i += scalar.size;
    }
}

// Finds where the scalar ending at `end` (> 0) begins, and whether it is white space. Walking back
// over at most three continuation bytes and decoding forward agrees with forward decoding for
// every well-formed scalar; an ill-formed tail is never white space, whatever its grouping.
bool space_before(std::string_view text, std::size_t end, std::size_t& start)
{
    std::size_t lead = end - 1;
    if (is_ascii(byte_at(text, lead))) {
        start = lead;
        return is_ascii_space(byte_at(text, lead));
    }
    while (lead > 0 && end - lead < 4 && is_continuation(byte_at(text, lead)))
        --lead;
    const Scalar scalar = decode(text, lead);
    if (!scalar.valid || lead + scalar.size != end) {
        start = end - 1;
        return false;
    }
    start = lead;
    return is_space(scalar);
}

// Characters Rust's debug formatting writes as they are: everything but the categories Cc, Cf, Cs,
// Co, Cn, Zl, Zp and Zs (U+0020, the one printable space, is ASCII and never reaches here).
bool prints_by_itself(char32_t value)
{
    switch (u_charType(static_cast<UChar32>(value))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

void write_unicode_escape(char32_t value, std::string& out)
{
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(value));
}

// Writes the ASCII byte, escaped when it needs to be.
void write_ascii_quoted(unsigned char byte, std::string& out)
{
    switch (byte) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\0':
        out += "\\0";
        return;
    default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
        write_unicode_escape(byte, out);
        return;
    }
    out += static_cast<char>(byte);
}

bool quotes_raw(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

// StringPiece lengths are 32-bit, so a longer text is lower-cased in chunks cut at scalar
// boundaries (only a final sigma exactly at a cut could then miss its context).
constexpr std::size_t max_case_map_chunk = INT32_MAX / 2;

// The root locale's full case mapping of one chunk (ICU's utf8ToLower or utf8ToUpper).
using CaseMapper
    = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*, UErrorCode&);

void map_case_chunk(std::string_view chunk, std::string& out, CaseMapper mapper)
{
    const std::size_t before = out.size();
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // "" names the root locale; a null locale would pick up the process's language (Turkish
    // dotless i and the like).
    mapper("", 0, icu::StringPiece(chunk.data(), static_cast<std::int32_t>(chunk.size())), sink, nullptr,
        status);
    if (U_FAILURE(status)) {
        // Only memory exhaustion gets here; keeping the text beats losing it.
        out.resize(before);
        out += chunk;
    }
}

} // namespace

std::string_view trim_start(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char byte = byte_at(text, i);
        if (is_ascii(byte)) {
            if (!is_ascii_space(byte)) break;
            ++i;
            continue;
        }
        const Scalar scalar = decode(text, i);
        if (!is_space(scalar)) break;
        i += scalar.size;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text)
{
    std::size_t end = text.size();
    std::size_t start = 0;
    while (end > 0 && space_before(text, end, start))
        end = start;
    return text.substr(0, end);
}

std::string_view trim(std::string_view text)
{
    return trim_end(trim_start(text));
}

bool is_blank(std::string_view text)
{
    return trim_start(text).empty();
}

std::vector<std::string_view> split_whitespace(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    std::size_t word_end = 0;
    bool in_word = false;
    for_each_collapsed(
        text,
        [&](std::size_t index, const Scalar& scalar) {
            if (!in_word) word_start = index;
            in_word = true;
            word_end = index + scalar.size;
            return true;
        },
        [&] {
            words.push_back(text.substr(word_start, word_end - word_start));
            in_word = false;
        });
    if (in_word) words.push_back(text.substr(word_start, word_end - word_start));
    return words;
}

std::string collapse_whitespace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for_each_collapsed(
        text,
        [&](std::size_t index, const Scalar& scalar) {
            out += output_bytes(text, index, scalar);
            return true;
        },
        [&] { out += ' '; });
    return out;
}

std::string cut_to_bytes(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t kept = max_bytes;
    // Back to the start of the sequence the limit falls in (continuation bytes are 10xxxxxx).
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
        --kept;
    const std::string limit = max_bytes != 0 && max_bytes % (std::size_t {1} << 20) == 0
        ? std::to_string(max_bytes >> 20) + " MiB"
        : max_bytes != 0 && max_bytes % 1024 == 0 ? std::to_string(max_bytes >> 10) + " KiB"
                                                  : std::to_string(max_bytes) + " bytes";
    std::string out = crypto::scrub(std::string(text.substr(0, kept)));
    out += ellipsis_utf8;
    out += " (cut: longer than the limit of ";
    out += limit;
    out += ")";
    return out;
}

std::string bounded(std::string_view text, std::size_t max_scalars)
{
    const std::size_t kept = max_scalars == 0 ? 0 : max_scalars - 1;
    std::string out;
    out.reserve((max_scalars > text.size() ? text.size() : max_scalars * 4) + ellipsis_utf8.size());
    std::size_t count = 0;
    std::size_t cut = 0;
    bool truncated = false;
    // Stops at the first scalar past the limit, so a huge text costs only its first N scalars.
    const auto append = [&](std::string_view bytes) {
        if (count == kept) cut = out.size();
        if (count == max_scalars) {
            out.resize(cut);
            out = crypto::scrub(std::move(out));
            out += ellipsis_utf8;
            truncated = true;
            return false;
        }
        out += bytes;
        ++count;
        return true;
    };
    for_each_collapsed(
        text,
        [&](std::size_t index, const Scalar& scalar) {
            // A space pending from on_space may already have hit the limit.
            return !truncated && append(output_bytes(text, index, scalar));
        },
        [&] {
            if (!truncated) append(" ");
        });
    return out;
}

std::string to_lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

std::string map_case(std::string_view text, std::string (*ascii)(std::string_view), CaseMapper mapper)
{
    std::size_t ascii_prefix = 0;
    while (ascii_prefix < text.size() && is_ascii(byte_at(text, ascii_prefix)))
        ++ascii_prefix;
    if (ascii_prefix == text.size()) return ascii(text);

    // The case mapper would pass ill-formed bytes through; new strings are always valid UTF-8.
    std::string clean;
    if (!is_valid_utf8(text.substr(ascii_prefix))) {
        clean = with_replacements(text);
        text = clean;
    }
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t chunk_size = std::min(text.size(), max_case_map_chunk);
        while (chunk_size < text.size() && is_continuation(byte_at(text, chunk_size)))
            --chunk_size;
        map_case_chunk(text.substr(0, chunk_size), out, mapper);
        text.remove_prefix(chunk_size);
    }
    return out;
}

std::string to_upper_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace

std::string to_lower(std::string_view text)
{
    return map_case(text, to_lower_ascii, icu::CaseMap::utf8ToLower);
}

std::string to_upper(std::string_view text)
{
    return map_case(text, to_upper_ascii, icu::CaseMap::utf8ToUpper);
}

std::string lower_alphanumerics(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = byte_at(text, i);
        if (is_ascii(byte)) {
            if (byte >= 'A' && byte <= 'Z')
                out += static_cast<char>(byte - 'A' + 'a');
            else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
                out += static_cast<char>(byte);
            ++i;
            continue;
        }
        const Scalar scalar = decode(text, i);
        const auto value = static_cast<UChar32>(scalar.value);
        if (scalar.valid && (u_isUAlphabetic(value) || (U_GET_GC_MASK(value) & U_GC_N_MASK) != 0))
            map_case_chunk(text.substr(i, scalar.size), out, icu::CaseMap::utf8ToLower);
        i += scalar.size;
    }
    return out;
}

std::size_t scalar_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        i += is_ascii(byte_at(text, i)) ? 1 : decode(text, i).size;
    }
    return count;
}

std::string_view take_scalars(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (; count > 0 && i < text.size(); --count) {
        i += is_ascii(byte_at(text, i)) ? 1 : decode(text, i).size;
    }
    return text.substr(0, i);
}

void write_quote_debug(std::string_view text, std::string& out)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = i;
        while (run < text.size() && quotes_raw(byte_at(text, run)))
            ++run;
        out.append(text.substr(i, run - i));
        i = run;
        if (i == text.size()) break;
        const unsigned char byte = byte_at(text, i);
        if (is_ascii(byte)) {
            write_ascii_quoted(byte, out);
            ++i;
            continue;
        }
        const Scalar scalar = decode(text, i);
        const auto value = static_cast<UChar32>(scalar.value);
        if (scalar.valid
            && (u_hasBinaryProperty(value, UCHAR_GRAPHEME_EXTEND) || !prints_by_itself(scalar.value))) {
            write_unicode_escape(scalar.value, out);
        } else {
            out += output_bytes(text, i, scalar);
        }
        i += scalar.size;
    }
    out += '"';
}

std::string quote_debug(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    write_quote_debug(text, out);
    return out;
}

std::string to_valid_utf8(std::string_view text)
{
    return with_replacements(text);
}

} // namespace text
