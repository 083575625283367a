#pragma once

// The JSON writers. One number formatter and one string formatter serve compact, pretty and
// canonical text, so files, hashes and messages always agree on the bytes of a value.

#include "platform/json/value.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json {

// The output buffer seen as a cursor into room already allocated: the string is grown ahead of
// the writer and trimmed to what was written when the sink goes away. Each token then costs one
// bounds check and a copy, instead of a call into std::string per piece. A writer that emits many
// pieces keeps one sink for all of them; the string holds the text only once the sink is gone.
class Sink {
public:
    explicit Sink(std::string& out)
        : m_out(out)
        , m_written(out.size())
    {
    }
    ~Sink() { m_out.resize(m_written); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // At least `count` writable bytes at the cursor; commit what was used with `advance`.
    char* room(size_t count)
    {
        if (m_out.size() - m_written < count) [[unlikely]]
            grow(count);
        return m_out.data() + m_written;
    }
    void advance(size_t count) { m_written += count; }
    // The room as above when the buffer has it already, else null: for a quick path that leaves
    // growing to its slower one.
    char* room_at_hand(size_t count)
    {
        return m_out.size() - m_written < count ? nullptr : m_out.data() + m_written;
    }

    void put(char c)
    {
        *room(1) = c;
        ++m_written;
    }
    void put(const char* text, size_t count)
    {
        std::memcpy(room(count), text, count);
        m_written += count;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }

private:
    // The room past the cursor is left as it is: every byte of it is either written before it is
    // committed or cut off by the destructor, so filling it with zeros first would only touch
    // pages (a large text's buffer is new memory) that the writer may never reach.
    // Room the string already has is used up before it is regrown: a caller that reserved what it
    // will write then gets no copy of the text written so far, nor room twice that size.
    [[gnu::noinline]] void grow(size_t count)
    {
        const size_t needed = m_written + count;
        const size_t size
            = needed <= m_out.capacity() ? m_out.capacity() : std::max(needed, 2 * m_out.size() + 256);
        m_out.resize_and_overwrite(size, [](char*, size_t size) { return size; });
    }

    std::string& m_out;
    size_t m_written;
};

// {"a":1,"b":[true,null]}
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

// Two-space indentation, ": " after keys, "[]" and "{}" for empties, members in their own order,
// no line feed after the value (files add their own).
void write_pretty(const Value& value, std::string& out);
std::string to_pretty(const Value& value);

// The same into a sink kept across writes; `depth` is the nesting level of `value`, whose
// members are indented one level deeper.
void write_compact(const Value& value, Sink& sink);
void write_pretty(const Value& value, size_t depth, Sink& sink);

// The pretty layout with object members sorted by the bytes of their keys at every level.
// `depth` is the nesting level of `value` (0 for a whole document); no line feed after the value.
void write_canonical(const Value& value, size_t depth, std::string& out);

// Unsigned and signed integers as plain digits; doubles in their shortest round-trip digits,
// positional from 1e-5 up to below 1e16 ("1.0", "0.00001", "1000000000000000.0"), scientific
// otherwise ("1e-6", "1e+16", "1.8446744073709552e+19"); non-finite doubles as null.
// Tests check the number texts through it; the writers share them.
void write_number(const Value& number, std::string& out);
void write_double(double value, std::string& out);

// A JSON string: escapes only for the quotation mark, the backslash and control characters
// (\b \t \n \f \r, others as \u00XX in lower case); every other byte as it is.
void write_string(std::string_view text, std::string& out);
std::string quote_json(std::string_view text);

// The pieces the writers above are made of, for writers that emit text without a tree.
void put_string(std::string_view text, Sink& sink);
// `"key":` in the compact form, after a comma when it follows another member.
void put_key(std::string_view key, bool after_member, Sink& sink);
void put_double(double value, Sink& sink);
void put_unsigned(uint64_t value, Sink& sink);
void put_signed(int64_t value, Sink& sink);
// A line feed and two spaces per level.
void put_line_start(size_t level, Sink& sink);

} // namespace json
