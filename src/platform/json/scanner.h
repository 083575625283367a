#pragma once

// A forward-only reader for the few members of a small JSON text that its caller wants, with no
// table of values at all. The deltas of a model stream are hundreds of thousands of tiny objects
// of which one or two strings are used; a flat document still records every value of each.
//
// It reads only the common forms (strings, integers, literals, containers a few levels deep) and
// gives up on anything it is not sure of, by returning false: a fraction or exponent, a long
// integer, an ill-formed UTF-8 sequence, a bad escape, deep nesting. Its caller then reads the same
// text with `FlatDocument`, which gives the answer or the error text. When every call returns
// true up to `finish`, the text is valid JSON and each string or number read is what `parse` makes
// of it.

#include "platform/json/plain_run.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

// The tokens a scanner read or skipped, in order, so that a text read member by member can teach
// a `Layout`. Fixed room on the stack: a text with more tokens is not learned from.
class Recording {
public:
    enum class Kind : uint8_t { String, SkippedString, Unsigned, SkippedNumber };
    struct Token {
        const char* begin; // in the text, after white space
        const char* end;
        Kind kind;
        std::string_view string; // String: the view handed out
        const uint64_t* number; // Unsigned: where its value went
    };

    void add(const Token& token)
    {
        if (m_count == capacity) {
            m_full = true;
            return;
        }
        m_tokens[m_count++] = token;
    }
    std::span<const Token> tokens() const { return {m_tokens.data(), m_count}; }
    bool full() const { return m_full; }

private:
    static constexpr size_t capacity = 64;
    std::array<Token, capacity> m_tokens;
    size_t m_count = 0;
    bool m_full = false;
};

// One fixed layout of a JSON text, learned from a text the caller read member by member: its
// bytes as they stand, but slots for the strings and unsigned integers the caller took as values,
// and for the strings and numbers it skipped. Vendors write their frequent events in one layout
// that changes only in such values, and comparing bytes with it costs less than reading member by
// member. A text that matches was read by the same scanner calls on the same keys and literals, so
// the member reading would have taken it the same way.
class Layout {
public:
    // The layout of `text` as `recording` saw it read; the strings in `strings` and the numbers
    // at `numbers` become slots that fill the same places when a text matches. Nothing when the
    // recording overflowed or a string taken is not among its tokens.
    static std::optional<Layout> learn(std::string_view text, const Recording& recording,
        std::span<const std::string_view> strings, std::span<const uint64_t> numbers);

private:
    friend class Scanner;
    Layout() = default;

    enum class Slot : uint8_t { String, SkippedString, Unsigned, SkippedNumber, End };
    struct Piece {
        uint32_t offset; // of the literal up to the slot, in `m_bytes`
        uint32_t size;
        Slot slot;
        uint8_t index; // String and Unsigned: the place it fills
    };
    std::string m_bytes;
    std::vector<Piece> m_pieces;
};

// What a reader made of each key of the last object it read with these, by place: the elements of
// a list are mostly written alike, and comparing the bytes of the key that stood at the same place
// in the previous element costs less than reading the key and looking it up again. The keys are
// views into the text: one `KnownKeys` serves the objects of one text (a scanner of a text
// elsewhere starts it afresh).
template<class Meaning>
class KnownKeys {
private:
    friend class Scanner;
    struct Key {
        const char* token; // from the opening quotation mark through the colon
        uint32_t size;
        uint32_t mask; // the token's bytes among 32, or 0 for a longer one
        Meaning meaning;
    };
    static constexpr size_t capacity = 64;
    const char* m_text = nullptr;
    size_t m_count = 0;
    std::array<Key, capacity> m_keys {};
};

class Scanner {
public:
    // `scratch` holds the decoded strings that had escapes; the views handed out stay valid until
    // the scratch is given to the next scanner. With a `recording`, every string and number read
    // or skipped is noted in it. A string that would be decoded into the scratch is measured first
    // (see `Limits::max_string_bytes`): one that decodes to more than `max_string_bytes` is not
    // read, and the full reader, given the same limit, refuses the text.
    Scanner(std::string_view text, std::string& scratch, Recording* recording = nullptr,
        size_t max_string_bytes = SIZE_MAX)
        : m_text(text)
        , m_pos(text.data())
        , m_end(text.data() + text.size())
        , m_decoded(scratch)
        , m_recording(recording)
        , m_max_string_bytes(max_string_bytes)
    {
        m_decoded.clear();
    }

    // The members of the object at the cursor: `on_member(std::string_view key)` is called with
    // the cursor on each member's value, must read or skip it, and returns false to give up.
    template<class OnMember>
    bool object(OnMember&& on_member);
    // The same for an object among many written alike: `meaning(std::string_view key)` tells what
    // a key is to the reader, and is asked only for keys not found at the same place in the
    // previous object read with `known`; `on_member(const Meaning&)` reads or skips the value.
    template<class Meaning, class Lookup, class OnMember>
    bool object(KnownKeys<Meaning>& known, Lookup&& meaning, OnMember&& on_member);
    // The elements of the array at the cursor: `on_element()` reads or skips each one.
    template<class OnElement>
    bool array(OnElement&& on_element);

    // Inline for the usual string, plain text up to its closing quotation mark; the rest (escapes,
    // UTF-8 sequences, faults) are read by `string_token`.
    [[gnu::always_inline]] bool string(std::string_view& out)
    {
        skip_whitespace();
        return m_pos != m_end && *m_pos == '"' && quoted_string(out);
    }
    // The value at the cursor: a string into `out`, anything else skipped with `out` left empty.
    // For a reader that takes a member only when it is a string, with one look at the cursor.
    [[gnu::always_inline]] bool string_or_skip(std::optional<std::string_view>& out)
    {
        out.reset();
        skip_whitespace();
        if (m_pos == m_end || *m_pos != '"') return skip_value();
        std::string_view text;
        if (!quoted_string(text)) return false;
        out = text;
        return true;
    }
    // The strings of the array at the cursor, each to `on_string(std::string_view)`; any other
    // element is skipped.
    template<class OnString>
    bool strings(OnString&& on_string)
    {
        return array([&] {
            skip_whitespace();
            if (m_pos == m_end || *m_pos != '"') return skip_value();
            std::string_view text;
            if (!quoted_string(text)) return false;
            on_string(text);
            return true;
        });
    }
    // A non-negative integer without fraction or exponent, of at most 19 digits. Inline: a
    // layout's indexes and counts are read with it for every event.
    [[gnu::always_inline]] bool unsigned_integer(uint64_t& out)
    {
        skip_whitespace();
        const char* begin = m_pos;
        uint64_t value = 0;
        while (m_pos != m_end && static_cast<unsigned char>(*m_pos - '0') < 10)
            value = value * 10 + static_cast<uint64_t>(*m_pos++ - '0');
        const auto digits = static_cast<size_t>(m_pos - begin);
        if (digits == 0 || digits > 19 || (digits > 1 && *begin == '0')) return false;
        // A fraction or exponent makes it another kind of number.
        if (m_pos != m_end && (*m_pos == '.' || *m_pos == 'e' || *m_pos == 'E')) return false;
        out = value;
        if (m_recording) [[unlikely]]
            record(begin, Recording::Kind::Unsigned, {}, &out);
        return true;
    }
    bool boolean(bool& out);
    bool null();
    // Whether the value at the cursor is null, without moving past it.
    bool null_next()
    {
        skip_whitespace();
        return m_pos != m_end && *m_pos == 'n';
    }
    // The first byte of the value at the cursor ('\0' at the end), without moving past it: for a
    // reader that takes a member only as the kind of value it wants and skips any other.
    char next()
    {
        skip_whitespace();
        return m_pos != m_end ? *m_pos : '\0';
    }
    // The value at the cursor, checked as the reading functions would and not kept. The usual
    // member a reader skips, a plain string or a short integer, is taken inline.
    [[gnu::always_inline]] bool skip()
    {
        skip_whitespace();
        return (m_pos != m_end && skip_plain_scalar()) || skip_value();
    }
    // Whether the rest of the text is laid out as `layout`, its string slots read into `strings`
    // and its integer slots into `numbers`, each at the place the layout names. On false the
    // cursor is anywhere and some of those places may be filled: read the text again with a new
    // scanner.
    bool matches(const Layout& layout, std::string_view* strings, uint64_t* numbers);
    // Whether a key is `name`: with the name's length known here, a few loads and compares.
    template<size_t N>
    static bool is(std::string_view key, const char (&name)[N])
    {
        return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
    }
    // Only white space is left.
    bool finish()
    {
        skip_whitespace();
        return m_pos == m_end;
    }

private:
    static constexpr size_t max_nesting = 32; // deeper texts are left to the full reader

    // Called before every token, and most texts read here are written without white space: the
    // first test settles the usual case.
    [[gnu::always_inline]] void skip_whitespace()
    {
        if (m_pos != m_end && static_cast<unsigned char>(*m_pos) > ' ') [[likely]]
            return;
        while (m_pos != m_end && (*m_pos == ' ' || *m_pos == '\n' || *m_pos == '\r' || *m_pos == '\t'))
            ++m_pos;
    }
    [[gnu::always_inline]] bool expect(char c)
    {
        skip_whitespace();
        if (m_pos == m_end || *m_pos != c) return false;
        ++m_pos;
        return true;
    }
    // Keys with escapes or other bytes than printable ASCII are left to the full reader.
    [[gnu::always_inline]] bool key(std::string_view& out)
    {
        skip_whitespace();
        if (m_pos == m_end || *m_pos != '"') return false;
        const char* start = ++m_pos;
        m_pos += detail::plain_run(m_pos, m_end);
        if (m_pos == m_end || *m_pos != '"') return false;
        out = std::string_view(start, static_cast<size_t>(m_pos - start));
        ++m_pos;
        return true;
    }
    // The string whose opening quotation mark is at the cursor.
    [[gnu::always_inline]] bool quoted_string(std::string_view& out)
    {
        const char* begin = m_pos;
        const char* start = m_pos + 1;
        const char* end = start + detail::plain_run(start, m_end);
        if (end != m_end && *end == '"') {
            out = std::string_view(start, static_cast<size_t>(end - start));
            m_pos = end + 1;
        } else if (!string_token(out)) {
            return false;
        }
        if (m_recording) [[unlikely]]
            record(begin, Recording::Kind::String, out);
        return true;
    }
    // A key and its colon, skipped.
    [[gnu::always_inline]] bool skip_key()
    {
        std::string_view ignored;
        return key(ignored) && expect(':');
    }
    // Whether the text at the cursor begins with `token`, a piece of the text before it; `mask`
    // has a bit for each of its bytes when it is 32 bytes or shorter.
    [[gnu::always_inline]] bool at_bytes(const char* token, size_t size, uint32_t mask) const;
    enum class KnownRead : uint8_t { Other, Read, Refused };
    template<class Meaning, class OnMember>
    KnownRead known_member(KnownKeys<Meaning>& known, size_t member, OnMember& on_member);
    template<class Meaning, class Lookup, class OnMember>
    bool new_member(KnownKeys<Meaning>& known, size_t member, Lookup& meaning, OnMember& on_member);
    bool string_token(std::string_view& out);
    // A plain string or an integer of a few digits at the cursor, stepped over; false, with the
    // cursor where it was, for anything else, which `skip_value` takes or refuses. Nothing is
    // taken here while recording, which notes each skipped token.
    [[gnu::always_inline]] bool skip_plain_scalar()
    {
        if (m_recording) [[unlikely]]
            return false;
        const char c = *m_pos;
        if (c == '"') {
            const char* end = m_pos + 1 + detail::plain_run(m_pos + 1, m_end);
            if (end == m_end || *end != '"') return false;
            m_pos = end + 1;
            return true;
        }
        const auto is_digit = [](char d) { return static_cast<unsigned char>(d - '0') < 10; };
        if (!is_digit(c)) return false;
        const char* end = m_pos + 1;
        if (c != '0')
            while (end != m_end && is_digit(*end))
                ++end;
        // A leading zero before more digits is refused, and a fraction, an exponent or a long
        // number is `skip_number`'s to judge.
        if (end - m_pos > 19
            || (end != m_end && (is_digit(*end) || *end == '.' || *end == 'e' || *end == 'E')))
            return false;
        m_pos = end;
        return true;
    }
    bool skip_value();
    bool skip_string();
    bool skip_scalar();
    // A string in a layout's slot: most are plain text that ends within a step or a few of the
    // plain run, read here inline; the rest by `string_token`.
    [[gnu::always_inline]] bool slot_string(std::string_view& out)
    {
        skip_whitespace();
        if (m_pos == m_end || *m_pos != '"') return false;
        const char* start = m_pos + 1;
        const char* end = start + detail::plain_run(start, m_end);
        if (end == m_end || *end != '"') return string_token(out);
        out = std::string_view(start, static_cast<size_t>(end - start));
        m_pos = end + 1;
        return true;
    }
    bool unicode_escape();
    bool skip_number();
    void record(const char* begin, Recording::Kind kind, std::string_view string = {},
        const uint64_t* number = nullptr)
    {
        m_recording->add({begin, m_pos, kind, string, number});
    }

    std::string_view m_text;
    const char* m_pos;
    const char* m_end;
    std::string& m_decoded;
    Recording* m_recording;
    size_t m_max_string_bytes;
    size_t m_nesting = 0;
};

template<class OnMember>
bool Scanner::object(OnMember&& on_member)
{
    if (!expect('{') || ++m_nesting > max_nesting) return false;
    skip_whitespace();
    if (m_pos != m_end && *m_pos == '}') {
        ++m_pos;
        --m_nesting;
        return true;
    }
    for (;;) {
        std::string_view name;
        if (!key(name) || !expect(':') || !on_member(name)) return false;
        skip_whitespace();
        if (m_pos == m_end) return false;
        const char c = *m_pos++;
        if (c == '}') break;
        if (c != ',') return false;
    }
    --m_nesting;
    return true;
}

[[gnu::always_inline]] inline bool Scanner::at_bytes(const char* token, size_t size, uint32_t mask) const
{
    const auto left = static_cast<size_t>(m_end - m_pos);
#if defined(__SSE2__)
    if (mask != 0 && left >= 32) {
        const auto equal_mask = [](const char* a, const char* b) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        };
        // The token lies before the cursor, so the 32 bytes from its start are in the text too;
        // two compares beat a library call for a key of a few bytes.
        const uint32_t equal = equal_mask(m_pos, token) | equal_mask(m_pos + 16, token + 16) << 16;
        return (equal & mask) == mask;
    }
#endif
    if (left < size) return false;
    return std::memcmp(m_pos, token, size) == 0;
}

template<class Meaning, class Lookup, class OnMember>
bool Scanner::object(KnownKeys<Meaning>& known, Lookup&& meaning, OnMember&& on_member)
{
    if (!expect('{') || ++m_nesting > max_nesting) return false;
    if (known.m_text != m_text.data()) {
        known.m_count = 0;
        known.m_text = m_text.data();
    }
    skip_whitespace();
    if (m_pos != m_end && *m_pos == '}') {
        ++m_pos;
        --m_nesting;
        return true;
    }
    for (size_t member = 0;; ++member) {
        skip_whitespace();
        const KnownRead read = known_member(known, member, on_member);
        if (read == KnownRead::Refused
            || (read == KnownRead::Other && !new_member(known, member, meaning, on_member)))
            return false;
        skip_whitespace();
        if (m_pos == m_end) return false;
        const char c = *m_pos++;
        if (c == '}') break;
        if (c != ',') return false;
    }
    --m_nesting;
    return true;
}

// The member at the cursor when its key is the one at the same place in the previous object; the
// cursor stays where it was when the key is another.
template<class Meaning, class OnMember>
[[gnu::always_inline]] inline Scanner::KnownRead Scanner::known_member(
    KnownKeys<Meaning>& known, size_t member, OnMember& on_member)
{
    if (member >= known.m_count) return KnownRead::Other;
    const auto& key = known.m_keys[member];
    if (!at_bytes(key.token, key.size, key.mask)) {
        // Another layout from here on: its keys replace the rest of the previous one.
        known.m_count = member;
        return KnownRead::Other;
    }
    m_pos += key.size;
    return on_member(key.meaning) ? KnownRead::Read : KnownRead::Refused;
}

template<class Meaning, class Lookup, class OnMember>
bool Scanner::new_member(KnownKeys<Meaning>& known, size_t member, Lookup& meaning, OnMember& on_member)
{
    const char* start = m_pos;
    std::string_view name;
    if (!key(name) || !expect(':')) return false;
    const Meaning found = meaning(name);
    if (member < KnownKeys<Meaning>::capacity) {
        const auto size = static_cast<uint32_t>(m_pos - start);
        const uint32_t mask = size > 32 ? 0 : size == 32 ? ~0u : (1u << size) - 1;
        known.m_keys[member] = {start, size, mask, found};
        known.m_count = member + 1;
    }
    return on_member(found);
}

template<class OnElement>
bool Scanner::array(OnElement&& on_element)
{
    if (!expect('[') || ++m_nesting > max_nesting) return false;
    skip_whitespace();
    if (m_pos != m_end && *m_pos == ']') {
        ++m_pos;
        --m_nesting;
        return true;
    }
    for (;;) {
        if (!on_element()) return false;
        skip_whitespace();
        if (m_pos == m_end) return false;
        const char c = *m_pos++;
        if (c == ']') break;
        if (c != ',') return false;
    }
    --m_nesting;
    return true;
}

} // namespace json
