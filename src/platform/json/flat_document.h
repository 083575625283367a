#pragma once

// Reads a JSON text without building a value tree. A model reply is hundreds of thousands of
// small events, each read for a few members, and a model list is one large reply read for a few
// members of each model; building and freeing a tree for them cost more than receiving the bytes.
// The document keeps a flat table of the text's values, whose strings view the text itself (or a
// buffer of decoded escapes), and is reused for the next text, so reading allocates nothing once
// it has warmed up.
//
// It accepts exactly what `json::parse` accepts, with the same texts for what it refuses and the
// same answers for a repeated key (the last one counts); doubtful cases are left to that reader.

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class FlatValue;

// The members a selective read keeps of each object it meets; an array hands its selection on to
// its elements, and a member without an inner selection is kept whole. What is not kept is still
// read, and the text refused when any of it is not valid JSON, but it takes no room in the table.
struct Selection {
    struct Member {
        std::string_view key;
        const Selection* inner = nullptr;
    };
    std::span<const Member> members;
};

class FlatDocument {
public:
    FlatDocument() = default;
    // A document whose readings keep no more than `limits.max_values` values and keys: a text that
    // would keep more fails with `json::parse`'s text for it (`is_too_many_values`). What a
    // selective read leaves out is not counted. Strings are views of the text, but those with
    // escapes or other than ASCII bytes are built: one that would decode to more than
    // `limits.max_string_bytes` fails the reading with `parse`'s text for it (`is_too_long_string`)
    // before any of it is built.
    explicit FlatDocument(Limits limits)
        : m_limits(limits)
    {
    }
    // The limits of the readings from the next one on.
    void set_limits(Limits limits) { m_limits = limits; }

    // Reads a JSON text; fails with `json::parse`'s text when it is not valid JSON. The text must
    // outlive the values read from it.
    Result<FlatValue> read(std::string_view text);
    // The same, keeping of the objects only the members `keep` names (see `Selection`).
    Result<FlatValue> read(std::string_view text, const Selection& keep);

private:
    friend class FlatValue;
    // Numbers by the kind `json::parse` gives them: unsigned, signed (negative) or double.
    enum class Kind : uint8_t { Null, False, True, Unsigned, Signed, Double, String, Key, Object, Array };
    struct Entry {
        Kind kind = Kind::Null;
        uint32_t next = 0; // the index after this value and everything kept inside it
        uint32_t begin = 0; // the value's bytes in the text
        uint32_t end = 0;
        std::string_view string {}; // a string's or key's decoded text
    };

    // What a value being read keeps: nothing but its validity (`skipped`), everything (null), or
    // the members a selection names.
    static constexpr Selection skipped {};

    Result<FlatValue> read_selected(std::string_view text, const Selection* keep);
    bool read_text(std::string_view text, const Selection* keep);
    bool read_value(size_t depth, const Selection* keep);
    bool read_container(Kind kind, size_t depth, const Selection* keep);
    static const Selection* selected(std::string_view key, const Selection& keep);
    bool skip_value(size_t depth);
    bool skip_key();
    bool skip_string();
    bool read_string(std::string_view& out);
    bool string_within_limit(const char* open);
    bool read_string_elsewhere(const char* open, std::string_view* out);
    bool read_number(bool kept);
    bool read_literal(std::string_view literal, Kind kind, bool kept);
    static Kind number_kind(const char* begin, const char* integer_end, const char* end);
    void skip_whitespace()
    {
        // Compact text has none: one comparison tells most bytes apart.
        while (m_pos != m_end && static_cast<unsigned char>(*m_pos) <= ' '
            && (*m_pos == ' ' || *m_pos == '\n' || *m_pos == '\r' || *m_pos == '\t')) {
            ++m_pos;
            m_spaced = true;
        }
    }
    // Whether one more entry, the value or key at `begin`, is within the limit; the first that is
    // not ends the reading.
    bool room(const char* begin)
    {
        if (m_entries.size() < m_limits.max_values) return true;
        if (!m_over_limit) m_over_limit_at = static_cast<size_t>(begin - m_text.data()) + 1;
        m_over_limit = true;
        return false;
    }
    bool push(Kind kind, const char* begin, std::string_view string = {});

    Limits m_limits {};
    bool m_over_limit = false;
    size_t m_over_limit_at = 0; // the column of the value that passed the limit
    bool m_string_too_long = false;
    size_t m_string_too_long_at = 0; // the column of that string's opening quotation mark
    std::string_view m_text;
    const char* m_pos = nullptr;
    const char* m_end = nullptr;
    std::vector<Entry> m_entries;
    std::string m_decoded; // decoded strings with escapes; reserved so views into it stay put
    std::string m_normalized; // the writer's form of a text this reader left to `json::parse`
    bool m_spaced = false; // white space stood between tokens somewhere in the text
};

// A value of a read document, or nothing (a member that is not there or not kept). Valid until
// the document reads its next text.
class FlatValue {
public:
    class Elements;

    FlatValue() = default;

    explicit operator bool() const { return m_document != nullptr; }
    bool is_null() const { return kind_is(FlatDocument::Kind::Null); }
    bool is_bool() const { return kind_is(FlatDocument::Kind::True) || kind_is(FlatDocument::Kind::False); }
    bool is_string() const { return kind_is(FlatDocument::Kind::String); }
    bool is_object() const { return kind_is(FlatDocument::Kind::Object); }
    bool is_array() const { return kind_is(FlatDocument::Kind::Array); }
    // A number `json::parse` reads as unsigned: an integer from 0 to 2^64 - 1 without fraction or exponent.
    bool is_unsigned() const { return kind_is(FlatDocument::Kind::Unsigned); }
    // A number `json::parse` reads as a double: fraction, exponent, -0 or an integer out of range.
    bool is_double() const { return kind_is(FlatDocument::Kind::Double); }

    bool as_bool() const { return kind_is(FlatDocument::Kind::True); }
    std::string_view as_string() const { return is_string() ? entry().string : std::string_view(); }
    uint64_t as_unsigned() const; // 0 unless `is_unsigned()`
    double as_double() const; // 0 unless `is_double()`

    // The member with this key (the last, when repeated), or nothing.
    FlatValue find(std::string_view key) const
    {
        if (!is_object()) return {};
        const auto& entries = m_document->m_entries;
        FlatValue found;
        // Keys are told apart by length and first byte before their bytes are compared.
        for (uint32_t at = m_index + 1; at < entry().next; at = entries[at + 1].next) {
            const std::string_view name = entries[at].string;
            if (name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key)
                found = FlatValue(m_document, at + 1);
        }
        return found;
    }
    // The elements of an array, in order; none for anything else.
    Elements elements() const;
    // The same value as `json::parse` makes of its text (a selective read's too: every member).
    json::Value to_value() const;
    // The same, built within `limits` (the document's own do not apply): fails with `parse`'s text
    // for the limit the value would pass, before building what passes it.
    Result<json::Value> to_value_within(Limits limits) const;
    // The value's own JSON text, as read (a selective read's too: every member); empty for nothing.
    std::string_view raw() const;
    // Whether `raw()` is a compact text of the value: no white space between its tokens (escapes
    // and numbers stay as the text wrote them). White space anywhere in the document says no.
    bool raw_is_compact() const { return m_document && !m_document->m_spaced; }

private:
    friend class FlatDocument;
    FlatValue(const FlatDocument* document, uint32_t index)
        : m_document(document)
        , m_index(index)
    {
    }
    const FlatDocument::Entry& entry() const { return m_document->m_entries[m_index]; }
    bool kind_is(FlatDocument::Kind kind) const { return m_document && entry().kind == kind; }

    const FlatDocument* m_document = nullptr;
    uint32_t m_index = 0;
};

class FlatValue::Elements {
public:
    class Iterator {
    public:
        FlatValue operator*() const { return FlatValue(m_document, m_index); }
        Iterator& operator++()
        {
            m_index = m_document->m_entries[m_index].next;
            return *this;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        friend class Elements;
        Iterator(const FlatDocument* document, uint32_t index)
            : m_document(document)
            , m_index(index)
        {
        }
        const FlatDocument* m_document;
        uint32_t m_index;
    };

    Iterator begin() const { return {m_document, m_first}; }
    Iterator end() const { return {m_document, m_last}; }
    bool empty() const { return m_first == m_last; }

private:
    friend class FlatValue;
    Elements(const FlatDocument* document, uint32_t first, uint32_t last)
        : m_document(document)
        , m_first(first)
        , m_last(last)
    {
    }
    const FlatDocument* m_document;
    uint32_t m_first;
    uint32_t m_last;
};

// The string member `key`, or empty; the unsigned (or positive double) member `key`, or 0.
inline std::string_view string_at(FlatValue value, std::string_view key)
{
    return value.find(key).as_string();
}
uint64_t unsigned_at(FlatValue value, std::string_view key);

} // namespace json
