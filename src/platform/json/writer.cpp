#include "platform/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace json {

namespace {

// For each byte: 0 when it is written as it is, otherwise the letter after the backslash
// ('u' for the \u00XX form). Built once at compile time so the scan is one load per byte.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> table {};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// Whether any of eight bytes needs an escape: a byte below 0x20, a quotation mark or a backslash.
// Each test is exact about presence (a borrow only starts at a byte that really matches).
bool any_to_escape(uint64_t word)
{
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highs = 0x8080808080808080;
    const auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
    const uint64_t control = (word - 0x20 * ones) & ~word & highs;
    return (control | has_zero(word ^ ('"' * ones)) | has_zero(word ^ ('\\' * ones))) != 0;
}

void put_escape(unsigned char byte, Sink& sink)
{
    const char letter = escape_table[byte];
    if (letter != 'u') {
        const char pair[2] = {'\\', letter};
        sink.put(pair, 2);
        return;
    }
    constexpr char hex[] = "0123456789abcdef";
    const char sequence[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
    sink.put(sequence, 6);
}

} // namespace

void put_string(std::string_view text, Sink& sink)
{
    const size_t size = text.size();
    const char* const source = text.data();
    char* const target = sink.room(size + 2);
    target[0] = '"';
    // Most strings need no escape: copy them eight bytes at a time while checking.
    size_t done = 0;
    for (; done + 8 <= size; done += 8) {
        uint64_t word;
        std::memcpy(&word, source + done, 8);
        if (any_to_escape(word)) break;
        std::memcpy(target + 1 + done, &word, 8);
    }
    for (; done < size; ++done) {
        const char c = source[done];
        if (escape_table[static_cast<unsigned char>(c)] != 0) break;
        target[1 + done] = c;
    }
    if (done == size) {
        target[1 + size] = '"';
        sink.advance(size + 2);
        return;
    }
    sink.advance(1 + done);
    const char* run = source + done;
    const char* const end = source + size;
    const char* p = run;
    while (p != end) {
        // Text between escapes (scene code has a line feed every line) is passed over eight bytes
        // at a time too; only the eight bytes that hold an escape are looked at one by one.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if (any_to_escape(word)) break;
            p += 8;
        }
        for (const char* const stop = std::min(p + 8, end); p != stop; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            if (escape_table[byte] == 0) continue;
            sink.put(run, static_cast<size_t>(p - run));
            put_escape(byte, sink);
            run = p + 1;
        }
    }
    sink.put(run, static_cast<size_t>(end - run));
    sink.put('"');
}

namespace {

template<class Integer>
void put_integer(Integer value, Sink& sink)
{
    char* const target = sink.room(24);
    sink.advance(static_cast<size_t>(std::to_chars(target, target + 24, value).ptr - target));
}

} // namespace

void put_double(double value, Sink& sink)
{
    if (!std::isfinite(value)) {
        sink.put("null", 4);
        return;
    }
    if (value == 0) {
        if (std::signbit(value))
            sink.put("-0.0", 4);
        else
            sink.put("0.0", 3);
        return;
    }
    if (value < 0) {
        sink.put('-');
        value = -value;
    }

    // The scientific form without a precision gives the shortest digits that read back as this
    // double (the nearest such string on a tie), as "d[.ddd]e±XX"; we only lay them out anew.
    char scientific[32];
    const char* const end
        = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    const char* const e = std::find(static_cast<const char*>(scientific), end, 'e');
    char digits[20];
    int count = 0;
    for (const char* p = scientific; p != e; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    std::from_chars(e + 2, end, exponent);
    if (e[1] == '-') exponent = -exponent;

    // The longest layouts ("0.0000" and 17 digits; 17 digits, "e-" and three more) stay under
    // 32 bytes.
    char* const target = sink.room(32);
    char* p = target;
    const auto copy = [&p](const char* from, int length) {
        std::memcpy(p, from, static_cast<size_t>(length));
        p += length;
    };
    const auto zeros = [&p](int length) {
        std::memset(p, '0', static_cast<size_t>(length));
        p += length;
    };
    if (exponent < -5 || exponent > 15) {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            copy(digits + 1, count - 1);
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        p = std::to_chars(p, p + 4, exponent < 0 ? -exponent : exponent).ptr;
    } else if (exponent >= count - 1) {
        copy(digits, count);
        zeros(exponent - count + 1);
        copy(".0", 2);
    } else if (exponent >= 0) {
        copy(digits, exponent + 1);
        *p++ = '.';
        copy(digits + exponent + 1, count - exponent - 1);
    } else {
        copy("0.", 2);
        zeros(-exponent - 1);
        copy(digits, count);
    }
    sink.advance(static_cast<size_t>(p - target));
}

namespace {

// A line feed and the indentation of 64 levels, padded so it can be copied in whole blocks.
constexpr size_t indent_levels = 64;
constexpr size_t block = 16;
constexpr size_t line_start_size = (1 + 2 * indent_levels + block - 1) / block * block;
constexpr auto line_start = [] {
    std::array<char, line_start_size> text {};
    text[0] = '\n';
    for (size_t i = 1; i < text.size(); ++i)
        text[i] = ' ';
    return text;
}();

} // namespace

void put_line_start(size_t level, Sink& sink)
{
    const size_t length = 1 + 2 * level;
    if (level > indent_levels) [[unlikely]] {
        sink.put('\n');
        std::memset(sink.room(length - 1), ' ', length - 1);
        sink.advance(length - 1);
        return;
    }
    // Fixed-size blocks compile to a few vector stores; a variable-length copy of a few dozen
    // bytes would go through a slow string instruction or a library call. The overshoot lands
    // in room the sink already has and is overwritten by what follows.
    char* const target = sink.room(line_start_size);
    for (size_t offset = 0; offset < length; offset += block)
        std::memcpy(target + offset, line_start.data() + offset, block);
    sink.advance(length);
}

namespace {

enum class Layout { Compact, Pretty, Canonical };

template<Layout layout>
class Writer {
public:
    explicit Writer(Sink& sink)
        : m_sink(sink)
    {
    }

    void write(const Value& value, size_t depth)
    {
        switch (value.kind()) {
        case Value::Kind::Null:
            m_sink.put("null", 4);
            return;
        case Value::Kind::Bool:
            if (value.as_bool())
                m_sink.put("true", 4);
            else
                m_sink.put("false", 5);
            return;
        case Value::Kind::Unsigned:
            put_integer(value.as_unsigned(), m_sink);
            return;
        case Value::Kind::Signed:
            put_integer(value.as_signed(), m_sink);
            return;
        case Value::Kind::Double:
            put_double(value.as_double(), m_sink);
            return;
        case Value::Kind::String:
            put_string(value.as_string(), m_sink);
            return;
        case Value::Kind::Array:
            write_array(value.as_array(), depth);
            return;
        case Value::Kind::Object:
            write_object(value.as_object(), depth);
            return;
        }
    }

private:
    void write_array(const Array& array, size_t depth)
    {
        if (array.empty()) {
            m_sink.put("[]", 2);
            return;
        }
        m_sink.put('[');
        bool first = true;
        for (const Value& element : array) {
            if (!first) m_sink.put(',');
            first = false;
            if constexpr (layout != Layout::Compact) put_line_start(depth + 1, m_sink);
            write(element, depth + 1);
        }
        if constexpr (layout != Layout::Compact) put_line_start(depth, m_sink);
        m_sink.put(']');
    }

    void write_member(const Member& member, size_t depth)
    {
        if constexpr (layout != Layout::Compact) put_line_start(depth + 1, m_sink);
        put_string(member.key, m_sink);
        if constexpr (layout == Layout::Compact)
            m_sink.put(':');
        else
            m_sink.put(": ", 2);
        write(member.value, depth + 1);
    }

    void write_object(const Object& object, size_t depth)
    {
        if (object.empty()) {
            m_sink.put("{}", 2);
            return;
        }
        m_sink.put('{');
        if constexpr (layout == Layout::Canonical)
            write_sorted_members(object, depth);
        else
            write_members_in_order(object, depth);
        if constexpr (layout != Layout::Compact) put_line_start(depth, m_sink);
        m_sink.put('}');
    }

    void write_members_in_order(const Object& object, size_t depth)
    {
        bool first = true;
        for (const Member& member : object) {
            if (!first) m_sink.put(',');
            first = false;
            write_member(member, depth);
        }
    }

    // Every object sorts its own slice of one shared list of member pointers, so the members
    // never move and a whole document costs one growing allocation. Slices are addressed by
    // index because nested objects may grow (and reallocate) the list while we walk ours.
    void write_sorted_members(const Object& object, size_t depth)
    {
        const size_t first = m_order.size();
        for (const Member& member : object)
            m_order.push_back(&member);
        // Keys compare as unsigned bytes (std::char_traits<char> is specified that way), a prefix
        // first. Equal keys only occur in buffered content; they keep their input order.
        std::sort(m_order.begin() + static_cast<std::ptrdiff_t>(first), m_order.end(),
            [](const Member* a, const Member* b) {
                const int order = a->key.compare(b->key);
                return order < 0 || (order == 0 && std::less<const Member*>()(a, b));
            });
        const size_t last = m_order.size();
        for (size_t i = first; i < last; ++i) {
            if (i != first) m_sink.put(',');
            write_member(*m_order[i], depth);
        }
        m_order.resize(first);
    }

    Sink& m_sink;
    std::vector<const Member*> m_order;
};

} // namespace

void write_compact(const Value& value, std::string& out)
{
    Sink sink(out);
    Writer<Layout::Compact>(sink).write(value, 0);
}

void write_compact(const Value& value, Sink& sink)
{
    Writer<Layout::Compact>(sink).write(value, 0);
}

std::string to_compact(const Value& value)
{
    std::string out;
    write_compact(value, out);
    return out;
}

void write_pretty(const Value& value, std::string& out)
{
    Sink sink(out);
    Writer<Layout::Pretty>(sink).write(value, 0);
}

void write_pretty(const Value& value, size_t depth, Sink& sink)
{
    Writer<Layout::Pretty>(sink).write(value, depth);
}

std::string to_pretty(const Value& value)
{
    std::string out;
    write_pretty(value, out);
    return out;
}

void write_canonical(const Value& value, size_t depth, std::string& out)
{
    Sink sink(out);
    Writer<Layout::Canonical>(sink).write(value, depth);
}

void write_number(const Value& number, std::string& out)
{
    if (!number.is_number()) {
        write_compact(number, out);
        return;
    }
    Sink sink(out);
    Writer<Layout::Compact>(sink).write(number, 0);
}

void put_unsigned(uint64_t value, Sink& sink)
{
    put_integer(value, sink);
}

void put_signed(int64_t value, Sink& sink)
{
    put_integer(value, sink);
}

void write_double(double value, std::string& out)
{
    Sink sink(out);
    put_double(value, sink);
}

void write_string(std::string_view text, std::string& out)
{
    Sink sink(out);
    put_string(text, sink);
}

std::string quote_json(std::string_view text)
{
    std::string out;
    write_string(text, out);
    return out;
}

} // namespace json
