#include "platform/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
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

void append_escape(unsigned char byte, std::string& out)
{
    const char letter = escape_table[byte];
    if (letter != 'u') {
        const char pair[2] = {'\\', letter};
        out.append(pair, 2);
        return;
    }
    constexpr char hex[] = "0123456789abcdef";
    const char sequence[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
    out.append(sequence, 6);
}

template<class Integer>
void append_integer(Integer value, std::string& out)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// A line feed followed by room for 64 levels of indentation, so most line starts are one append.
constexpr size_t indent_levels = 64;
constexpr auto line_start = [] {
    std::array<char, 1 + 2 * indent_levels> text {};
    text[0] = '\n';
    for (size_t i = 1; i < text.size(); ++i)
        text[i] = ' ';
    return text;
}();

void append_line_start(size_t level, std::string& out)
{
    if (level <= indent_levels) {
        out.append(line_start.data(), 1 + 2 * level);
        return;
    }
    out.push_back('\n');
    out.append(2 * level, ' ');
}

enum class Layout { Compact, Pretty, Canonical };

template<Layout layout>
class Writer {
public:
    explicit Writer(std::string& out)
        : m_out(out)
    {
    }

    void write(const Value& value, size_t depth)
    {
        switch (value.kind()) {
        case Value::Kind::Null:
            m_out.append("null", 4);
            return;
        case Value::Kind::Bool:
            if (value.as_bool())
                m_out.append("true", 4);
            else
                m_out.append("false", 5);
            return;
        case Value::Kind::Unsigned:
            append_integer(value.as_unsigned(), m_out);
            return;
        case Value::Kind::Signed:
            append_integer(value.as_signed(), m_out);
            return;
        case Value::Kind::Double:
            write_double(value.as_double(), m_out);
            return;
        case Value::Kind::String:
            write_string(value.as_string(), m_out);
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
            m_out.append("[]", 2);
            return;
        }
        m_out.push_back('[');
        bool first = true;
        for (const Value& element : array) {
            if (!first) m_out.push_back(',');
            first = false;
            if constexpr (layout != Layout::Compact) append_line_start(depth + 1, m_out);
            write(element, depth + 1);
        }
        if constexpr (layout != Layout::Compact) append_line_start(depth, m_out);
        m_out.push_back(']');
    }

    void write_member(const Member& member, size_t depth)
    {
        if constexpr (layout != Layout::Compact) append_line_start(depth + 1, m_out);
        write_string(member.key, m_out);
        if constexpr (layout == Layout::Compact)
            m_out.push_back(':');
        else
            m_out.append(": ", 2);
        write(member.value, depth + 1);
    }

    void write_object(const Object& object, size_t depth)
    {
        if (object.empty()) {
            m_out.append("{}", 2);
            return;
        }
        m_out.push_back('{');
        if constexpr (layout == Layout::Canonical)
            write_sorted_members(object, depth);
        else
            write_members_in_order(object, depth);
        if constexpr (layout != Layout::Compact) append_line_start(depth, m_out);
        m_out.push_back('}');
    }

    void write_members_in_order(const Object& object, size_t depth)
    {
        bool first = true;
        for (const Member& member : object) {
            if (!first) m_out.push_back(',');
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
            if (i != first) m_out.push_back(',');
            write_member(*m_order[i], depth);
        }
        m_order.resize(first);
    }

    std::string& m_out;
    std::vector<const Member*> m_order;
};

} // namespace

void write_compact(const Value& value, std::string& out)
{
    Writer<Layout::Compact>(out).write(value, 0);
}

std::string to_compact(const Value& value)
{
    std::string out;
    write_compact(value, out);
    return out;
}

void write_pretty(const Value& value, std::string& out)
{
    Writer<Layout::Pretty>(out).write(value, 0);
}

std::string to_pretty(const Value& value)
{
    std::string out;
    write_pretty(value, out);
    return out;
}

void write_canonical(const Value& value, size_t depth, std::string& out)
{
    Writer<Layout::Canonical>(out).write(value, depth);
}

void write_number(const Value& number, std::string& out)
{
    switch (number.kind()) {
    case Value::Kind::Unsigned:
        append_integer(number.as_unsigned(), out);
        return;
    case Value::Kind::Signed:
        append_integer(number.as_signed(), out);
        return;
    case Value::Kind::Double:
        write_double(number.as_double(), out);
        return;
    default:
        write_compact(number, out);
        return;
    }
}

void write_double(double value, std::string& out)
{
    if (!std::isfinite(value)) {
        out.append("null", 4);
        return;
    }
    if (value == 0) {
        if (std::signbit(value))
            out.append("-0.0", 4);
        else
            out.append("0.0", 3);
        return;
    }
    if (value < 0) {
        out.push_back('-');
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

    if (exponent < -5 || exponent > 15) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<size_t>(count - 1));
        }
        out.append(exponent < 0 ? "e-" : "e+", 2);
        append_integer(exponent < 0 ? -exponent : exponent, out);
    } else if (exponent >= count - 1) {
        out.append(digits, static_cast<size_t>(count));
        out.append(static_cast<size_t>(exponent - count + 1), '0');
        out.append(".0", 2);
    } else if (exponent >= 0) {
        out.append(digits, static_cast<size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits + exponent + 1, static_cast<size_t>(count - exponent - 1));
    } else {
        out.append("0.", 2);
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<size_t>(count));
    }
}

void write_string(std::string_view text, std::string& out)
{
    out.push_back('"');
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p != end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (escape_table[byte] == 0) continue;
        out.append(run, p);
        append_escape(byte, out);
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

std::string quote_json(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    write_string(text, out);
    return out;
}

} // namespace json
