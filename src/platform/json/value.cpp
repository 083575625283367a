#include "platform/json/value.h"

#include <algorithm>

namespace json {

Object::Object(std::initializer_list<Member> members)
    : m_members(members)
{
}

const Value* Object::find(std::string_view key) const
{
    auto it = std::find_if(m_members.begin(), m_members.end(), [&](const Member& m) { return m.key == key; });
    return it == m_members.end() ? nullptr : &it->value;
}

Value* Object::find(std::string_view key)
{
    return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Object::set(std::string key, Value value)
{
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return m_members.emplace_back(Member { std::move(key), std::move(value), 0 }).value;
}

Value& Object::push_back(std::string key, Value value, uint32_t key_end)
{
    return m_members.emplace_back(Member { std::move(key), std::move(value), key_end }).value;
}

std::optional<Value> Object::swap_remove(std::string_view key)
{
    auto it = std::find_if(m_members.begin(), m_members.end(), [&](const Member& m) { return m.key == key; });
    if (it == m_members.end())
        return std::nullopt;
    Value removed = std::move(it->value);
    swap_remove_at(static_cast<size_t>(it - m_members.begin()));
    return removed;
}

void Object::swap_remove_at(size_t index)
{
    if (index + 1 != m_members.size())
        m_members[index] = std::move(m_members.back());
    m_members.pop_back();
}

bool operator==(const Object& a, const Object& b)
{
    return a.m_members == b.m_members;
}

Value::Value(long long value)
{
    if (value < 0)
        m_data = static_cast<int64_t>(value);
    else
        m_data = static_cast<uint64_t>(value);
}

double Value::to_double() const
{
    switch (kind()) {
    case Kind::Unsigned:
        return static_cast<double>(as_unsigned());
    case Kind::Signed:
        return static_cast<double>(as_signed());
    default:
        return as_double();
    }
}

const Value* Value::find(std::string_view key) const
{
    return is_object() ? as_object().find(key) : nullptr;
}

Value* Value::find(std::string_view key)
{
    return is_object() ? as_object().find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b)
{
    return a.m_data == b.m_data;
}

}
