#pragma once

// The JSON value of the core. Objects keep their members in the order they were read or added;
// numbers keep their kind (unsigned, negative signed, double) from reading to writing, because
// files, hashes and messages depend on the exact number text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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
        : m_data(value)
    {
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
    Value(long long value);
    Value(unsigned value)
        : m_data(static_cast<uint64_t>(value))
    {
    }
    Value(unsigned long value)
        : m_data(static_cast<uint64_t>(value))
    {
    }
    Value(unsigned long long value)
        : m_data(static_cast<uint64_t>(value))
    {
    }
    Value(double value)
        : m_data(value)
    {
    }
    Value(std::string value)
        : m_data(std::move(value))
    {
    }
    Value(std::string_view value)
        : m_data(std::string(value))
    {
    }
    Value(const char* value)
        : m_data(std::string(value))
    {
    }
    Value(Array value)
        : m_data(std::move(value))
    {
    }
    Value(Object value)
        : m_data(std::move(value))
    {
    }

    Kind kind() const { return static_cast<Kind>(m_data.index()); }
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

    // Accessors require the matching kind.
    bool as_bool() const { return std::get<bool>(m_data); }
    uint64_t as_unsigned() const { return std::get<uint64_t>(m_data); }
    int64_t as_signed() const { return std::get<int64_t>(m_data); }
    double as_double() const { return std::get<double>(m_data); }
    // Any number as a double (integers converted to the nearest double).
    double to_double() const;
    const std::string& as_string() const { return std::get<std::string>(m_data); }
    std::string& as_string() { return std::get<std::string>(m_data); }
    const Array& as_array() const { return std::get<Array>(m_data); }
    Array& as_array() { return std::get<Array>(m_data); }
    const Object& as_object() const { return std::get<Object>(m_data); }
    Object& as_object() { return std::get<Object>(m_data); }

    // Object shortcuts: null when this is not an object or has no such member.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    // Where this value stood in the text it was read from.
    Span span() const { return m_span; }
    void set_span(Span span) { m_span = span; }

    // Deep equality; numbers compare by kind and value, objects member by member in order.
    friend bool operator==(const Value&, const Value&);

private:
    // Alternative order matches Kind.
    std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> m_data;
    Span m_span;
};

struct Member {
    std::string key;
    Value value;
    // One past the key's closing quotation mark in the source text; 0 when built in memory.
    uint32_t key_end = 0;

    friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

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
