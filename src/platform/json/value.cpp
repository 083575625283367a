#include "platform/json/value.h"

#include "platform/json/node_pool.h"

#include <algorithm>
#include <memory>
#include <variant>

namespace json {

static_assert(sizeof(Value) == 16, "a value is a payload word, a span start and a kind-and-length word");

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
    return m_members.emplace_back(Member {std::move(key), std::move(value), 0}).value;
}

Value& Object::push_back(std::string key, Value value, uint32_t key_end)
{
    return m_members.emplace_back(Member {std::move(key), std::move(value), key_end}).value;
}

std::optional<Value> Object::swap_remove(std::string_view key)
{
    auto it = std::find_if(m_members.begin(), m_members.end(), [&](const Member& m) { return m.key == key; });
    if (it == m_members.end()) return std::nullopt;
    Value removed = std::move(it->value);
    swap_remove_at(static_cast<size_t>(it - m_members.begin()));
    return removed;
}

void Object::swap_remove_at(size_t index)
{
    if (index + 1 != m_members.size()) m_members[index] = std::move(m_members.back());
    m_members.pop_back();
}

bool operator==(const Object& a, const Object& b)
{
    return a.m_members == b.m_members;
}

// The payload and the end of a span that does not fit beside the start.
struct Value::Spill {
    Payload payload;
    uint32_t end;
};

// What a moved-from payload reads as. Local statics, so a value read during another file's static
// initialisation still finds them constructed.
const std::string& Value::empty_string()
{
    static const std::string empty;
    return empty;
}

const Array& Value::empty_array()
{
    static const Array empty;
    return empty;
}

const Object& Value::empty_object()
{
    static const Object empty;
    return empty;
}

// Empty strings, arrays and objects take no block: a null pointer reads as empty.
Value::Value(std::string value)
    : m_meta(static_cast<uint32_t>(Kind::String))
{
    m_payload.string = value.empty() ? nullptr : make_node<std::string>(std::move(value));
}

Value::Value(std::string_view value)
    : m_meta(static_cast<uint32_t>(Kind::String))
{
    m_payload.string = value.empty() ? nullptr : make_node<std::string>(value);
}

Value::Value(Array value)
    : m_meta(static_cast<uint32_t>(Kind::Array))
{
    m_payload.array = value.empty() ? nullptr : make_node<Array>(std::move(value));
}

Value::Value(Object value)
    : m_meta(static_cast<uint32_t>(Kind::Object))
{
    m_payload.object = value.empty() ? nullptr : make_node<Object>(std::move(value));
}

std::string* Value::fresh_string()
{
    return make_node<std::string>();
}

Array* Value::fresh_array()
{
    return make_node<Array>();
}

Object* Value::fresh_object()
{
    return make_node<Object>();
}

void Value::throw_wrong_kind()
{
    throw std::bad_variant_access();
}

const Value::Payload& Value::spilled_payload() const
{
    return m_payload.spill->payload;
}

uint32_t Value::spilled_end() const
{
    return m_payload.spill->end;
}

namespace {

// A copy of the heap part of a payload of this kind; nothing to copy for the inline kinds.
template<class Payload>
Payload clone(Value::Kind kind, const Payload& payload)
{
    Payload copy = payload;
    switch (kind) {
    case Value::Kind::String:
        if (payload.string) copy.string = make_node<std::string>(*payload.string);
        break;
    case Value::Kind::Array:
        if (payload.array) copy.array = make_node<Array>(*payload.array);
        break;
    case Value::Kind::Object:
        if (payload.object) copy.object = make_node<Object>(*payload.object);
        break;
    default:
        break;
    }
    return copy;
}

template<class Payload>
void destroy(Value::Kind kind, const Payload& payload) noexcept
{
    switch (kind) {
    case Value::Kind::String:
        if (payload.string) destroy_node(payload.string);
        break;
    case Value::Kind::Array:
        if (payload.array) destroy_node(payload.array);
        break;
    case Value::Kind::Object:
        if (payload.object) destroy_node(payload.object);
        break;
    default:
        break;
    }
}

} // namespace

// On entry the members are a bitwise copy of `other`'s; nothing is owned until this returns.
void Value::copy_owned(const Value& other)
{
    // Most values behind a pointer are strings held beside their span: no switch, no box.
    if ((m_meta & (kind_mask | spilled_bit)) == static_cast<uint32_t>(Kind::String)) {
        if (other.m_payload.string) m_payload.string = make_node<std::string>(*other.m_payload.string);
        return;
    }
    const Payload copy = clone(kind(), other.payload());
    if (!(m_meta & spilled_bit)) {
        m_payload = copy;
        return;
    }
    try {
        m_payload.spill = make_node<Spill>(Spill {copy, other.m_payload.spill->end});
    } catch (...) {
        destroy(kind(), copy);
        throw;
    }
}

// On entry this value's heap parts and box have been handed to another value, so it keeps only the
// start of its span.
void Value::leave_spilled_moved_from() noexcept
{
    m_payload = m_payload.spill->payload;
    m_meta = m_meta & kind_mask;
    if (kind() >= Kind::String) m_payload.string = nullptr;
}

// Called only for a value that owns memory and whose pointer is not null.
void Value::release() noexcept
{
    // Most of what a document owns is strings held beside their span: no switch for those.
    if ((m_meta & (kind_mask | spilled_bit)) == static_cast<uint32_t>(Kind::String)) {
        destroy_node(m_payload.string);
        return;
    }
    destroy(kind(), payload());
    if (m_meta & spilled_bit) destroy_node(m_payload.spill);
}

void Value::set_span_slow(Span span)
{
    const bool fits = span.end >= span.begin && span.end - span.begin <= max_inline_length;
    if (m_meta & spilled_bit) {
        if (fits) {
            Spill* spill = m_payload.spill;
            m_payload = spill->payload;
            destroy_node(spill);
            m_meta = (m_meta & kind_mask) | ((span.end - span.begin) << length_shift);
        } else {
            m_payload.spill->end = span.end;
        }
    } else {
        m_payload.spill = make_node<Spill>(Spill {m_payload, span.end});
        m_meta = (m_meta & kind_mask) | spilled_bit;
    }
    m_begin = span.begin;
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
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Value::Kind::Null:
        return true;
    case Value::Kind::Bool:
        return a.as_bool() == b.as_bool();
    case Value::Kind::Unsigned:
        return a.as_unsigned() == b.as_unsigned();
    case Value::Kind::Signed:
        return a.as_signed() == b.as_signed();
    case Value::Kind::Double:
        return a.as_double() == b.as_double();
    case Value::Kind::String:
        return a.as_string() == b.as_string();
    case Value::Kind::Array:
        return a.as_array() == b.as_array();
    case Value::Kind::Object:
        return a.as_object() == b.as_object();
    }
    return false;
}

} // namespace json
