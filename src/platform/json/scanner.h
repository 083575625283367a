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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// One fixed layout of a JSON text: its bytes as they stand, but '$' for a string that is kept, '?'
// for one that is not, and '#' for an unsigned integer. Vendors write their frequent events in one
// layout, and comparing bytes with it costs less than reading member by member. The layout must be
// valid JSON with distinct keys (with the slots filled), so a text that matches it is too.
class Layout {
public:
    explicit Layout(std::string_view text)
    {
        for (;;) {
            const size_t slot = text.find_first_of("$?#");
            m_pieces.push_back({text.substr(0, slot), slot == std::string_view::npos ? '\0' : text[slot]});
            if (slot == std::string_view::npos) return;
            text.remove_prefix(slot + 1);
        }
    }

private:
    friend class Scanner;
    struct Piece {
        std::string_view literal; // up to the slot
        char slot; // '$', '?', '#', or 0 after the last literal
    };
    std::vector<Piece> m_pieces;
};

class Scanner {
public:
    // `scratch` holds the decoded strings that had escapes; the views handed out stay valid until
    // the scratch is given to the next scanner.
    Scanner(std::string_view text, std::string& scratch)
        : m_text(text)
        , m_pos(text.data())
        , m_end(text.data() + text.size())
        , m_decoded(scratch)
    {
        m_decoded.clear();
    }

    // The members of the object at the cursor: `on_member(std::string_view key)` is called with
    // the cursor on each member's value, must read or skip it, and returns false to give up.
    template<class OnMember>
    bool object(OnMember&& on_member);
    // The elements of the array at the cursor: `on_element()` reads or skips each one.
    template<class OnElement>
    bool array(OnElement&& on_element);

    bool string(std::string_view& out);
    // A non-negative integer without fraction or exponent, of at most 19 digits.
    bool unsigned_integer(uint64_t& out);
    bool boolean(bool& out);
    bool null();
    // Whether the value at the cursor is null, without moving past it.
    bool null_next()
    {
        skip_whitespace();
        return m_pos != m_end && *m_pos == 'n';
    }
    bool skip();
    // Whether the rest of the text is laid out exactly as `layout` (see `Layout`), its strings read
    // into `strings` and its integers into `numbers`, in order. On false the cursor is anywhere:
    // read the text again with a new scanner.
    bool matches(const Layout& layout, std::string_view* strings, uint64_t* numbers = nullptr);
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

    [[gnu::always_inline]] void skip_whitespace()
    {
        while (m_pos != m_end && static_cast<unsigned char>(*m_pos) <= ' '
            && (*m_pos == ' ' || *m_pos == '\n' || *m_pos == '\r' || *m_pos == '\t'))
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
    bool unicode_escape();
    bool skip_number();

    std::string_view m_text;
    const char* m_pos;
    const char* m_end;
    std::string& m_decoded;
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
