#pragma once

// The JSON value of the core. Objects keep their members in the order they were read or added;
// numbers keep their kind (unsigned, negative signed, double) from reading to writing, because
// files, hashes and messages depend on the exact number text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

class Value;
struct Member;
using Array = std::vector<Value>;

// Byte offsets into the JSON text a value was read from; both zero for values built in memory.
// `begin` is where the value starts, `end` one past its last byte.
struct Span {
    uint32_t begin = 0;
    uint32_t end = 0;
};

// An object: members in insertion order. Objects read as "buffered content" may hold a key more
// than once (every occurrence, in input order); everything else holds each key once.
class Object {
public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    // Every member that touches the vector is defined after Member: std::vector's members are
    // constexpr, and clang instantiates them where they are first used, which needs Member complete.
    Object();
    Object(std::initializer_list<Member> members);
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    ~Object();

    size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const Member& operator[](size_t index) const;
    Member& operator[](size_t index);

    // The first member with this key, or null.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Replaces the value of an existing member in place, or appends a new member at the end.
    Value& set(std::string key, Value value);
    // Appends without looking for an earlier member of the same key (the reader's buffered form).
    Value& push_back(std::string key, Value value, uint32_t key_end = 0);
    // Removes the first member with this key by moving the last member into its slot.
    // Returns the removed value, or nothing when the key is absent.
    std::optional<Value> swap_remove(std::string_view key);
    void swap_remove_at(size_t index);

    void reserve(size_t count);
    void clear();
    std::vector<Member>& members() { return m_members; }
    const std::vector<Member>& members() const { return m_members; }

    // Member-by-member equality, order included.
    friend bool operator==(const Object&, const Object&);

private:
    std::vector<Member> m_members;
};

class Value {
public:
    enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) { }
    Value(bool value)
        : m_meta(static_cast<uint32_t>(Kind::Bool))
    {
        m_payload.boolean = value;
    }
    // Integers: a non-negative value is always the unsigned kind, a negative one the signed kind.
    Value(int value)
        : Value(static_cast<long long>(value))
    {
    }
    Value(long value)
        : Value(static_cast<long long>(value))
    {
    }
    Value(long long value)
    {
        if (value < 0) {
            m_meta = static_cast<uint32_t>(Kind::Signed);
            m_payload.signed_ = value;
        } else {
            m_meta = static_cast<uint32_t>(Kind::Unsigned);
            m_payload.unsigned_ = static_cast<uint64_t>(value);
        }
    }
    Value(unsigned value)
        : Value(static_cast<unsigned long long>(value))
    {
    }
    Value(unsigned long value)
        : Value(static_cast<unsigned long long>(value))
    {
    }
    Value(unsigned long long value)
        : m_meta(static_cast<uint32_t>(Kind::Unsigned))
    {
        m_payload.unsigned_ = value;
    }
    Value(double value)
        : m_meta(static_cast<uint32_t>(Kind::Double))
    {
        m_payload.double_ = value;
    }
    Value(std::string value);
    Value(std::string_view value);
    Value(const char* value)
        : Value(std::string_view(value))
    {
    }
    Value(Array value);
    Value(Object value);

    Value(const Value& other)
        : m_payload(other.m_payload)
        , m_begin(other.m_begin)
        , m_meta(other.m_meta)
    {
        if (other.owns_memory()) copy_owned(other);
    }
    // The value moved from keeps its kind and span, empty, as a moved-from standard container would.
    Value(Value&& other) noexcept
        : m_payload(other.m_payload)
        , m_begin(other.m_begin)
        , m_meta(other.m_meta)
    {
        if (other.owns_memory()) other.leave_moved_from();
    }
    // Through a temporary, so assigning a value from inside this one's own tree is safe.
    Value& operator=(const Value& other)
    {
        Value copy(other);
        swap(copy);
        return *this;
    }
    Value& operator=(Value&& other) noexcept
    {
        Value taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~Value()
    {
        // A pointer, or a box, that is null owns nothing: the common case of a value moved from.
        if (owns_memory() && m_payload.string) release();
    }
    void swap(Value& other) noexcept
    {
        std::swap(m_payload, other.m_payload);
        std::swap(m_begin, other.m_begin);
        std::swap(m_meta, other.m_meta);
    }

    Kind kind() const { return static_cast<Kind>(m_meta & kind_mask); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_unsigned() const { return kind() == Kind::Unsigned; }
    bool is_signed() const { return kind() == Kind::Signed; }
    bool is_double() const { return kind() == Kind::Double; }
    bool is_integer() const { return is_unsigned() || is_signed(); }
    bool is_number() const { return is_integer() || is_double(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors require the matching kind (std::bad_variant_access otherwise).
    bool as_bool() const { return payload(Kind::Bool).boolean; }
    uint64_t as_unsigned() const { return payload(Kind::Unsigned).unsigned_; }
    int64_t as_signed() const { return payload(Kind::Signed).signed_; }
    double as_double() const { return payload(Kind::Double).double_; }
    // Any number as a double (integers converted to the nearest double).
    double to_double() const;
    const std::string& as_string() const;
    std::string& as_string();
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Object shortcuts: null when this is not an object or has no such member.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    // Where this value stood in the text it was read from.
    Span span() const
    {
        if (m_meta & spilled_bit) return {m_begin, spilled_end()};
        return {m_begin, m_begin + (m_meta >> length_shift)};
    }
    void set_span(Span span)
    {
        if (span.end >= span.begin && span.end - span.begin <= max_inline_length && !(m_meta & spilled_bit)) {
            m_begin = span.begin;
            m_meta = (m_meta & kind_mask) | ((span.end - span.begin) << length_shift);
            return;
        }
        set_span_slow(span);
    }

    // Deep equality; numbers compare by kind and value, objects member by member in order.
    friend bool operator==(const Value&, const Value&);

private:
    // Sixteen bytes a value: a parsed document is mostly small numbers and short arrays, so the
    // size of a value decides the memory of reading one. Strings, arrays and objects live behind a
    // pointer to a block of the node pool, null when empty or moved from (a non-const accessor
    // then allocates afresh, so a value that threads share never allocates on access). The span is a start
    // and a length; a span that does not fit (longer than 256 MiB, or built in memory backwards) moves the
    // payload into a small box beside its end.
    struct Spill;
    union Payload {
        bool boolean;
        uint64_t unsigned_;
        int64_t signed_;
        double double_;
        std::string* string;
        Array* array;
        Object* object;
        Spill* spill;
    };

    static constexpr uint32_t kind_mask = 0x7;
    static constexpr uint32_t spilled_bit = 0x8;
    static constexpr uint32_t length_shift = 4;
    static constexpr uint32_t max_inline_length = UINT32_MAX >> length_shift;

    // Whether the destructor has work: a kind that lives behind a pointer, or a spilled span.
    bool owns_memory() const
    {
        return (m_meta & (kind_mask | spilled_bit)) >= static_cast<uint32_t>(Kind::String);
    }
    const Payload& payload() const { return m_meta & spilled_bit ? spilled_payload() : m_payload; }
    Payload& payload() { return const_cast<Payload&>(std::as_const(*this).payload()); }
    const Payload& payload(Kind wanted) const
    {
        if (kind() != wanted) throw_wrong_kind();
        if (m_meta & spilled_bit) return spilled_payload();
        return m_payload;
    }
    const Payload& spilled_payload() const;
    uint32_t spilled_end() const;
    [[noreturn]] static void throw_wrong_kind();
    static const std::string& empty_string();
    static const Array& empty_array();
    static const Object& empty_object();
    static std::string* fresh_string();
    static Array* fresh_array();
    static Object* fresh_object();
    void copy_owned(const Value& other);
    void leave_moved_from() noexcept
    {
        if (m_meta & spilled_bit)
            leave_spilled_moved_from();
        else if (kind() >= Kind::String)
            m_payload.string = nullptr;
    }
    void leave_spilled_moved_from() noexcept;
    void release() noexcept;
    void set_span_slow(Span span);

    Payload m_payload {.unsigned_ = 0};
    uint32_t m_begin = 0;
    // Bits 0-2 the kind, bit 3 whether the span is spilled, bits 4-31 the span's length.
    uint32_t m_meta = 0;
};

struct Member {
    std::string key;
    Value value;
    // One past the key's closing quotation mark in the source text; 0 when built in memory.
    uint32_t key_end = 0;

    friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline const std::string& Value::as_string() const
{
    const std::string* string = payload(Kind::String).string;
    return string ? *string : empty_string();
}

inline const Array& Value::as_array() const
{
    const Array* array = payload(Kind::Array).array;
    return array ? *array : empty_array();
}

inline const Object& Value::as_object() const
{
    const Object* object = payload(Kind::Object).object;
    return object ? *object : empty_object();
}

// A value moved from, or empty, gets a fresh empty payload on its first non-const access.
inline std::string& Value::as_string()
{
    std::string*& string = const_cast<Payload&>(payload(Kind::String)).string;
    if (!string) string = fresh_string();
    return *string;
}

inline Array& Value::as_array()
{
    Array*& array = const_cast<Payload&>(payload(Kind::Array)).array;
    if (!array) array = fresh_array();
    return *array;
}

inline Object& Value::as_object()
{
    Object*& object = const_cast<Payload&>(payload(Kind::Object)).object;
    if (!object) object = fresh_object();
    return *object;
}

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline size_t Object::size() const
{
    return m_members.size();
}
inline bool Object::empty() const
{
    return m_members.empty();
}
inline Object::iterator Object::begin()
{
    return m_members.begin();
}
inline Object::iterator Object::end()
{
    return m_members.end();
}
inline Object::const_iterator Object::begin() const
{
    return m_members.begin();
}
inline Object::const_iterator Object::end() const
{
    return m_members.end();
}
inline const Member& Object::operator[](size_t index) const
{
    return m_members[index];
}
inline Member& Object::operator[](size_t index)
{
    return m_members[index];
}
inline void Object::reserve(size_t count)
{
    m_members.reserve(count);
}
inline void Object::clear()
{
    m_members.clear();
}

} // namespace json
