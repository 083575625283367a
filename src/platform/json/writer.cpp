#include "platform/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

#if !defined(__SSE2__)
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
#endif

// The escape of `byte` at `out`; gives the end.
char* write_escape(unsigned char byte, char* out)
{
    const char letter = escape_table[byte];
    out[0] = '\\';
    if (letter != 'u') {
        out[1] = letter;
        return out + 2;
    }
    constexpr char hex[] = "0123456789abcdef";
    const char sequence[5] = {'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
    std::memcpy(out + 1, sequence, 5);
    return out + 6;
}

#if defined(__SSE2__)
// The `count` (1 to 15) bytes at `p` at the start of `block`, plain bytes after them. Copies of a
// fixed size that may overlap, as a call to copy a few bytes costs more than they do.
void fill_block(const char* p, size_t count, char* block)
{
    std::memset(block, 'k', 16);
    if (count >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, p, 8);
        std::memcpy(&tail, p + count - 8, 8);
        std::memcpy(block, &head, 8);
        std::memcpy(block + count - 8, &tail, 8);
    } else if (count >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + count - 4, 4);
        std::memcpy(block, &head, 4);
        std::memcpy(block + count - 4, &tail, 4);
    } else {
        block[0] = p[0];
        block[count / 2] = p[count / 2];
        block[count - 1] = p[count - 1];
    }
}

// Sixteen bytes from `p`, when they all lie in the page `p` lies in. Memory is mapped whole pages at
// a time, so reading past the end of a text within its page cannot fault; the bytes past the end
// are never used. The address sanitizer knows nothing of pages and would report the read, and the
// thread sanitizer would take another thread's write to a neighbouring object for a race.
constexpr uintptr_t page_bytes = 4096;

// g++ says it builds with a sanitizer by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVAN_MEMORY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVAN_MEMORY_SANITIZER 1
#endif
#endif

bool block_within_page(const char* p)
{
    return (reinterpret_cast<uintptr_t>(p) & (page_bytes - 1)) <= page_bytes - 16;
}

#if defined(KESTROVAN_MEMORY_SANITIZER)
[[gnu::no_sanitize_address, gnu::no_sanitize_thread, gnu::noinline]]
#endif
__m128i
load_within_page(const char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One bit per byte of `bytes` that needs an escape: below 0x20, a quotation mark or a backslash.
unsigned escape_mask(__m128i bytes)
{
    // A byte is at most 0x1F exactly when the unsigned minimum with 0x1F is the byte itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    const __m128i special
        = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
}
#endif

// The bytes of [p, end) with their escapes at `out`, which has room for six bytes per byte plus
// 16; gives the end. Blocks are copied whole before they are looked at, and the cursor then
// moves only over their clean start, so a line of scene code costs a few block copies and one
// escape rather than a look at every byte.
[[gnu::noinline]] char* put_escaped_blocks(const char* p, const char* const end, char* out)
{
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        const unsigned mask = escape_mask(bytes);
        if (mask == 0) {
            p += 16;
            out += 16;
            continue;
        }
        const auto clean = static_cast<size_t>(__builtin_ctz(mask));
        out = write_escape(static_cast<unsigned char>(p[clean]), out + clean);
        p += clean + 1;
    }
    // The last bytes, most of a short text (a key, a name, an id), are looked at as one block too:
    // read past the end when the page allows (else copied into a block first), of which only the
    // text's bytes count.
    while (p != end) {
        const auto count = static_cast<size_t>(end - p);
        __m128i bytes;
        if (block_within_page(p)) [[likely]] {
            bytes = load_within_page(p);
        } else {
            alignas(16) char block[16];
            fill_block(p, count, block);
            bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        const unsigned mask = escape_mask(bytes) & ((1u << count) - 1);
        if (mask == 0) return out + count;
        const auto clean = static_cast<size_t>(__builtin_ctz(mask));
        out = write_escape(static_cast<unsigned char>(p[clean]), out + clean);
        p += clean + 1;
    }
    return out;
#else
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (any_to_escape(word)) break;
        std::memcpy(out, &word, 8);
        p += 8;
        out += 8;
    }
    for (; p != end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (escape_table[byte] == 0)
            *out++ = *p;
        else
            out = write_escape(byte, out);
    }
    return out;
#endif
}

// As put_escaped_blocks. Most texts are short and need no escape (keys, names, ids): those are
// settled with one look, without a call.
char* put_escaped(const char* p, const char* const end, char* out)
{
#if defined(__SSE2__)
    const auto count = static_cast<size_t>(end - p);
    if (count - 1 < 16 && block_within_page(p)) {
        const __m128i bytes = load_within_page(p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        if ((escape_mask(bytes) & ((1u << count) - 1)) == 0) return out + count;
    }
#endif
    return put_escaped_blocks(p, end, out);
}

constexpr size_t short_text = 64;

// `"text"` for a short text, with `before` ahead of it and `after` behind it when they are not 0,
// in one write into room for the worst case.
void put_short_string(std::string_view text, Sink& sink, char before, char after)
{
    char* const start = sink.room(6 * text.size() + 19);
    char* out = start;
    if (before) *out++ = before;
    *out++ = '"';
    out = put_escaped(text.data(), text.data() + text.size(), out);
    *out++ = '"';
    if (after) *out++ = after;
    sink.advance(static_cast<size_t>(out - start));
}

// `"text"`, with `before` ahead of it and `after` behind it when they are not 0, for a text of one
// to 32 bytes that needs no escape (one of up to 16 only when its page lets it be read as one block);
// false, with nothing written, for any other. Most keys and many values (names, ids, dates) are
// such texts, and they are done here without a call.
bool put_plain_short(std::string_view text, Sink& sink, char before, char after)
{
#if defined(__SSE2__)
    const size_t count = text.size();
    char* const out = sink.room_at_hand(36);
    if (!out || count - 1 >= 32) return false;
    const size_t lead = before != 0;
    if (count <= 16) {
        if (!block_within_page(text.data())) return false;
        const __m128i bytes = load_within_page(text.data());
        if ((escape_mask(bytes) & ((1u << count) - 1)) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lead + 1), bytes);
    } else {
        // Two blocks that overlap in the middle cover the text without reading past it.
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + count - 16));
        if ((escape_mask(head) | escape_mask(tail)) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lead + 1), head);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lead + 1 + count - 16), tail);
    }
    out[0] = before;
    out[lead] = '"';
    out[lead + 1 + count] = '"';
    out[lead + 2 + count] = after;
    sink.advance(lead + count + 2 + (after != 0));
    return true;
#else
    (void)text, (void)sink, (void)before, (void)after;
    return false;
#endif
}

[[gnu::noinline]] void put_any_string(std::string_view text, Sink& sink)
{
    // A short text gets room for its worst case (six bytes per byte). For a longer one the room
    // asked for, a stretch at a time, is what the stretch needs when few of its bytes are escaped,
    // as in scene code, and it is escaped in pieces whose worst case still fits in what is left of
    // that room: asking for the worst case would make the buffer grow far past what it will hold,
    // copying everything written before each time. A stretch stays well under the room a caller
    // that reserved for its text leaves for the writer to look ahead.
    if (text.size() <= short_text) {
        put_short_string(text, sink, 0, 0);
        return;
    }
    constexpr size_t least_piece = 16;
    constexpr size_t stretch = 16 * 1024;
    const char* p = text.data();
    const char* const end = p + text.size();
    sink.put('"');
    while (p != end) {
        const size_t rest = std::min(static_cast<size_t>(end - p), stretch);
        const size_t asked = rest <= short_text ? 6 * rest + 16 : rest + rest / 8 + 6 * least_piece + 16;
        char* const start = sink.room(asked);
        char* out = start;
        for (;;) {
            // At least 16 bytes are always left: a piece never takes more than the worst case.
            const size_t left = asked - static_cast<size_t>(out - start);
            const size_t piece = std::min(static_cast<size_t>(end - p), (left - 16) / 6);
            out = put_escaped(p, p + piece, out);
            p += piece;
            if (p == end || piece < least_piece) break;
        }
        sink.advance(static_cast<size_t>(out - start));
    }
    sink.put('"');
}

[[gnu::noinline]] void put_any_key(std::string_view key, bool after_member, Sink& sink)
{
    if (key.size() <= short_text) {
        put_short_string(key, sink, after_member ? ',' : 0, ':');
        return;
    }
    if (after_member) sink.put(',');
    put_any_string(key, sink);
    sink.put(':');
}

} // namespace

void put_string(std::string_view text, Sink& sink)
{
    if (!put_plain_short(text, sink, 0, 0)) put_any_string(text, sink);
}

void put_key(std::string_view key, bool after_member, Sink& sink)
{
    if (!put_plain_short(key, sink, after_member ? ',' : 0, ':')) put_any_key(key, after_member, sink);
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

    void write_member(const Member& member, bool after_member, size_t depth)
    {
        if constexpr (layout == Layout::Compact) {
            put_key(member.key, after_member, m_sink);
        } else {
            if (after_member) m_sink.put(',');
            put_line_start(depth + 1, m_sink);
            put_string(member.key, m_sink);
            m_sink.put(": ", 2);
        }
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
        bool after_member = false;
        for (const Member& member : object) {
            write_member(member, after_member, depth);
            after_member = true;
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
        for (size_t i = first; i < last; ++i)
            write_member(*m_order[i], i != first, depth);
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
