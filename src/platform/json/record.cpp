/*
 * Turns parsed JSON values into plain C++ values and words the errors for those that do not fit. A
 * reader checks the kind of the value first; on a mismatch it builds a message from the value's
 * description and passes it through the ReadContext, which alone decides whether a line and column
 * follow. The take_ readers move out of the value they are given, while the read_ ones leave it
 * whole. Separately, collapse_repeats brings a tree that kept repeated keys to the form a
 * collapsing parse gives, so anything that must see the repeats has to run before it.
 */
#include "platform/json/record.h"

#include "platform/json/writer.h"
#include "platform/text/text.h"

#include <fmt/format.h>
#include <unordered_map>

namespace json {

// The new context shares the text and differs in form and pin. Called on an unpinned Text context
// with offset 40, it pins errors to 40; a further call on that result with offset 25 still yields
// 40. From an unpinned context of another form the result stays unpinned, and its errors carry no
// position.
ReadContext ReadContext::buffered_at(uint32_t offset) const
{
    ReadContext buffered(Form::Buffered, m_text);
    // Content nested in content stays pinned where the outermost set-aside value ends: that is as
    // far as the text was read when its errors come to light.
    buffered.m_pinned = m_pinned || m_form == Form::Text;
    buffered.m_pin = m_pinned ? m_pin : offset;
    return buffered;
}

// The pin wins over the caller's offset. With neither a pin nor Text form the message goes out
// unchanged, so callers in the other forms may pass an offset that means nothing.
std::string ReadContext::locate(std::string message, size_t offset) const
{
    if (m_pinned)
        message += at_position(m_text, m_pin);
    else if (m_form == Form::Text)
        message += at_position(m_text, offset);
    return message;
}

std::string float_text(double value)
{
    // The writer's shortest round-trip layout; the reader's messages leave the "+" out of exponents.
    std::string text;
    write_double(value, text);
    // A plus sign can only stand in an exponent here, so erasing each one is enough: "e+30"
    // becomes "e30".
    std::erase(text, '+');
    return text;
}

// Three names give "one of `a`, `b`, `c`". An empty list has no sensible wording, so unknown_field
// and unknown_variant handle it before calling.
std::string one_of(std::span<const std::string_view> names)
{
    std::string out;
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

std::string describe_unexpected(const Value& found)
{
    switch (found.kind()) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Bool:
        return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned:
        return fmt::format("integer `{}`", found.as_unsigned());
    case Value::Kind::Signed:
        return fmt::format("integer `{}`", found.as_signed());
    case Value::Kind::Double:
        return fmt::format("floating point `{}`", float_text(found.as_double()));
    case Value::Kind::String:
        return "string " + text::quote_debug(found.as_string());
    case Value::Kind::Array:
        return "sequence";
    case Value::Kind::Object:
        return "map";
    }
    return {};
}

std::string invalid_type(const Value& found, std::string_view expected, const ReadContext& cx)
{
    // A scalar has been read to its end when its kind shows; an array or object is refused at its
    // opening bracket.
    const bool container = found.is_array() || found.is_object();
    return cx.locate(fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected),
        container ? found.span().begin : found.span().end);
}

std::string invalid_value(const Value& found, std::string_view expected, const ReadContext& cx)
{
    return cx.locate(fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected),
        found.span().end);
}

// An absent key has no span of its own, so the caller supplies the offset to report.
std::string missing_field(std::string_view key, uint32_t end, const ReadContext& cx)
{
    return cx.locate(fmt::format("missing field `{}`", key), end);
}

std::string duplicate_field(const Member& member, const ReadContext& cx)
{
    return cx.locate(fmt::format("duplicate field `{}`", member.key), member.key_end);
}

std::string unknown_field(
    const Member& member, std::span<const std::string_view> accepted, const ReadContext& cx)
{
    if (accepted.empty())
        return cx.locate(fmt::format("unknown field `{}`, there are no fields", member.key), member.key_end);
    return cx.locate(
        fmt::format("unknown field `{}`, expected {}", member.key, one_of(accepted)), member.key_end);
}

// `name` must already be known to be a string, as its text is taken without a check.
std::string unknown_variant(
    const Value& name, std::span<const std::string_view> accepted, const ReadContext& cx)
{
    const std::string_view text = name.as_string();
    if (accepted.empty())
        return cx.locate(fmt::format("unknown variant `{}`, there are no variants", text), name.span().end);
    return cx.locate(
        fmt::format("unknown variant `{}`, expected {}", text, one_of(accepted)), name.span().end);
}

std::string invalid_length(size_t length, std::string_view expected, uint32_t end, const ReadContext& cx)
{
    return cx.locate(fmt::format("invalid length {}, expected {}", length, expected), end);
}

// Needs more than `wanted` elements, since the Text case indexes the first surplus one. For
// "[1,2,3]" with two wanted, that element begins at offset 5, and the error names column 6.
std::string too_many_elements(std::span<const Value> elements, size_t wanted, const ReadContext& cx)
{
    switch (cx.form()) {
    case ReadContext::Form::Text:
        // The text reader stops at the first element it has no place for; the column counts it.
        return cx.locate("trailing characters", elements[wanted].span().begin + 1);
    case ReadContext::Form::Value:
        return cx.locate(
            fmt::format("invalid length {}, expected fewer elements in array", elements.size()), 0);
    case ReadContext::Form::Buffered:
        break;
    }
    // The 0 is a placeholder: locate uses its offset only in Text form, and a pinned context
    // reports its pin.
    return cx.locate(fmt::format("invalid length {}, expected {} element{} in sequence", elements.size(),
                         wanted, wanted == 1 ? "" : "s"),
        0);
}

Result<bool> read_bool(const Value& value, const ReadContext& cx)
{
    if (!value.is_bool()) return fail(invalid_type(value, "a boolean", cx));
    return value.as_bool();
}

Result<std::string> read_string(const Value& value, const ReadContext& cx)
{
    if (!value.is_string()) return fail(invalid_type(value, "a string", cx));
    return value.as_string();
}

// On success the value remains a string, but its content has been moved away and must not be
// relied on; on a mismatch it is untouched.
Result<std::string> take_string(Value& value, const ReadContext& cx)
{
    if (!value.is_string()) return fail(invalid_type(value, "a string", cx));
    return std::move(value.as_string());
}

Result<uint64_t> read_unsigned(
    const Value& value, uint64_t max, std::string_view expected, const ReadContext& cx)
{
    if (value.is_unsigned() && value.as_unsigned() <= max) return value.as_unsigned();
    // An integer that fails the range is an invalid value, any other kind an invalid type. With a
    // maximum of 255, both 300 and -1 end here, while a string falls through to the next line.
    if (value.is_integer()) return fail(invalid_value(value, expected, cx));
    return fail(invalid_type(value, expected, cx));
}

// `max` must not be negative: the cast to unsigned would turn it into a huge bound.
Result<int64_t> read_signed(
    const Value& value, int64_t min, int64_t max, std::string_view expected, const ReadContext& cx)
{
    if (value.is_unsigned()) {
        // Compared as unsigned, so a number above the int64_t range is refused before the cast
        // could change it.
        if (value.as_unsigned() <= static_cast<uint64_t>(max))
            return static_cast<int64_t>(value.as_unsigned());
        return fail(invalid_value(value, expected, cx));
    }
    if (value.is_signed()) {
        if (value.as_signed() >= min) return value.as_signed();
        return fail(invalid_value(value, expected, cx));
    }
    return fail(invalid_type(value, expected, cx));
}

Result<double> read_double(const Value& value, const ReadContext& cx)
{
    if (!value.is_number()) return fail(invalid_type(value, "f64", cx));
    return value.to_double();
}

// Copies the members. For a repeated key the last value wins; repeats inside the values stay until
// collapse_repeats runs on them.
Result<Extra> read_extra(const Value& value, const ReadContext& cx)
{
    if (!value.is_object()) return fail(invalid_type(value, "a map", cx));
    Extra out;
    for (const Member& member : value.as_object())
        out.insert_or_assign(member.key, member.value);
    return out;
}

Result<Extra> take_extra(Value& value, const ReadContext& cx)
{
    if (!value.is_object()) return fail(invalid_type(value, "a map", cx));
    Extra out;
    for (Member& member : value.as_object())
        out.insert_or_assign(std::move(member.key), std::move(member.value));
    return out;
}

namespace {

// Objects are small as a rule; past this many members a hash table beats comparing every pair.
constexpr size_t linear_limit = 16;

// At the limit of 16 members the pairwise scan makes at most 120 comparisons and allocates
// nothing. The views in the hash table point into `members`, which does not change meanwhile.
bool has_repeat(const std::vector<Member>& members)
{
    if (members.size() <= linear_limit) {
        for (size_t i = 1; i < members.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (members[i].key == members[j].key) return true;
        return false;
    }
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(members.size());
    for (const auto& member : members)
        if (!seen.emplace(member.key, 0).second) return true;
    return false;
}

// The first occurrence fixes the place and the last gives the value and key end: a:1, b:2, a:3
// becomes a:3, b:2.
void merge_repeats(std::vector<Member>& members)
{
    // Reserved up front: the views below point into the keys of `kept`, which must not move.
    std::vector<Member> kept;
    kept.reserve(members.size());
    std::unordered_map<std::string_view, size_t> place;
    place.reserve(members.size());
    for (auto& member : members) {
        auto found = place.find(member.key);
        if (found != place.end()) {
            kept[found->second].value = std::move(member.value);
            kept[found->second].key_end = member.key_end;
            continue;
        }
        kept.push_back(std::move(member));
        // The view is taken from the stored key, because the key of `member` has just been moved
        // from.
        place.emplace(kept.back().key, kept.size() - 1);
    }
    members = std::move(kept);
}

} // namespace

// Works on the children first, then on the object's own members, and rebuilds the list only when a
// key does repeat. The recursion goes as deep as the value nests.
void collapse_repeats(Value& value)
{
    if (value.is_array()) {
        for (auto& element : value.as_array())
            collapse_repeats(element);
    } else if (value.is_object()) {
        auto& members = value.as_object().members();
        for (auto& member : members)
            collapse_repeats(member.value);
        if (has_repeat(members)) merge_repeats(members);
    }
}

void collapse_repeats(Extra& extra)
{
    for (auto& [key, value] : extra)
        collapse_repeats(value);
}

} // namespace json
