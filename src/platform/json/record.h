#pragma once

// Reading and writing records as JSON. A record is declared once as a table of its fields (key,
// member, presence, writing rule) plus a policy for keys outside the table; one generic reader
// applies the common reading rules to every form the JSON comes in (parsed value, buffered content,
// text), with the error texts the rest of the system quotes ("missing field `width`", "invalid
// type: null, expected a string at line 1 column 9", ...), and one generic writer emits the same
// keys in table order.
//
//     struct Canvas { uint32_t width = 0; std::string background; std::optional<uint32_t> fps;
//                     json::Extra extra; };
//     inline constexpr auto canvas_fields = json::record<Canvas>("CanvasSpec",
//         json::required("width", &Canvas::width), json::required("background", &Canvas::background),
//         json::optional("fps", &Canvas::fps)).keep_others(&Canvas::extra);
//     Result<Canvas> canvas = json::from_text(text, canvas_fields);
//     json::Value same = json::write(*canvas, canvas_fields);
//
// A record struct declares its members with JSON_RECORD_MEMBERS (platform/json/read_context.h) and
// its .cpp defines them from the table with JSON_DEFINE_RECORD.
//
// Rules that hold for every table:
// - members are visited in input order; an own key met twice is a duplicate (checked before its
//   value is read), a value of the wrong kind fails at once; only after the last member are the
//   absent fields settled, in table order, so a visiting error always beats a missing field;
// - presence: `required` (absent: missing field), `optional` (a std::optional member; null and
//   absent are the same), `defaulted` (absent, or cut off the end of the array form: the default);
//   whether null is accepted is the field type's business (std::optional and json::Value take it);
// - keys outside the table are skipped, kept in an `Extra` map, refused, or handed to an embedded
//   record (flattening);
// - the array form (values in field order) is opt-in and never offered by a record that keeps or
//   hands over other keys;
// - the first error ends reading and nothing partial is returned;
// - writing emits the object form: the own keys in table order, a std::optional member left out
//   when absent (or written as null, `null_when_absent`), a container left out when empty only
//   when the field says `omit_empty`; kept-aside members after the own keys in key order, an
//   embedded record's members before them (without the own keys). Writing cannot fail.
// Records must be default-constructible; they are filled field by field.

#include "platform/json/emitter.h"
#include "platform/json/read_context.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

// ---- Error texts -------------------------------------------------------------------------------
// Readers of their own (custom field readers) use these so every text follows the same rules.

// What a value is, as the error texts name it: null, boolean `true`, integer `5`,
// floating point `30.0`, string "30", sequence, map.
std::string describe_unexpected(const Value& found);
// A double in its shortest round-trip digits: "30.0", "0.00001", "1e16", "1.5e-7".
std::string float_text(double value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "invalid type: {found}, expected {expected}", positioned at the end of a scalar or the beginning
// of an array or object.
std::string invalid_type(const Value& found, std::string_view expected, const ReadContext& cx);
// "invalid value: {found}, expected {expected}", positioned at the end of the value.
std::string invalid_value(const Value& found, std::string_view expected, const ReadContext& cx);
// "missing field `{key}`", positioned at `end`, the end of the object (or array) that lacks it.
std::string missing_field(std::string_view key, uint32_t end, const ReadContext& cx);
// "duplicate field `{key}`", positioned at the end of the repeated key.
std::string duplicate_field(const Member& member, const ReadContext& cx);
// "unknown field `{key}`, expected ..." or "..., there are no fields", at the end of the key.
std::string unknown_field(
    const Member& member, std::span<const std::string_view> accepted, const ReadContext& cx);
// "unknown variant `{name}`, expected ..." or "..., there are no variants", at the end of the
// string that names it.
std::string unknown_variant(
    const Value& name, std::span<const std::string_view> accepted, const ReadContext& cx);
// "invalid length {length}, expected {expected}", positioned at `end`.
std::string invalid_length(size_t length, std::string_view expected, uint32_t end, const ReadContext& cx);
// An array with `elements` values where only `wanted` were read: "trailing characters" at the first
// extra element (text), "invalid length N, expected fewer elements in array" (parsed value) or
// "invalid length N, expected M elements in sequence" (buffered content).
std::string too_many_elements(std::span<const Value> elements, size_t wanted, const ReadContext& cx);

// ---- Value readers -----------------------------------------------------------------------------
// A reader is any object with
//     template <bool Take> Result<T> read_as(ValueRef<Take> value, const ReadContext& cx) const;
// where Take says the caller handed the value over, so strings and values may be moved out of it.

template<bool Take>
using ValueRef = std::conditional_t<Take, Value&, const Value&>;

template<class Reader>
using read_type = typename decltype(std::declval<const Reader&>().template read_as<false>(
    std::declval<const Value&>(), std::declval<const ReadContext&>()))::value_type;

// Types that read themselves: `static Result<T> read(const Value&, const ReadContext&)`, and
// optionally an overload taking `Value&&`.
template<class T>
concept SelfReading = requires(const Value& value, const ReadContext& cx)
{
    {
        T::read(value, cx)
        } -> std::same_as<Result<T>>;
};

// The reader chosen by a field's type.
template<class T>
struct Read {
    template<bool Take>
    Result<T> read_as(ValueRef<Take> value, const ReadContext& cx) const requires SelfReading<T>
    {
        if constexpr (Take && requires { T::read(std::move(value), cx); })
            return T::read(std::move(value), cx);
        else
            return T::read(std::as_const(value), cx);
    }
};

Result<bool> read_bool(const Value& value, const ReadContext& cx);
Result<std::string> read_string(const Value& value, const ReadContext& cx);
Result<std::string> take_string(Value& value, const ReadContext& cx);
Result<uint64_t> read_unsigned(
    const Value& value, uint64_t max, std::string_view expected, const ReadContext& cx);
Result<int64_t> read_signed(
    const Value& value, int64_t min, int64_t max, std::string_view expected, const ReadContext& cx);
Result<double> read_double(const Value& value, const ReadContext& cx);
Result<Extra> read_extra(const Value& value, const ReadContext& cx);
Result<Extra> take_extra(Value& value, const ReadContext& cx);

template<>
struct Read<bool> {
    template<bool Take>
    Result<bool> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        return read_bool(value, cx);
    }
};

template<>
struct Read<std::string> {
    template<bool Take>
    Result<std::string> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if constexpr (Take)
            return take_string(value, cx);
        else
            return read_string(value, cx);
    }
};

namespace detail {
template<class T>
constexpr std::string_view integer_name()
{
    if constexpr (std::is_same_v<T, uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, int32_t>)
        return "i32";
    else
        return "i64";
}

template<class T>
concept FixedInteger = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T,
    uint32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int8_t> || std::is_same_v<T,
    int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;
} // namespace detail

// Integers take JSON integers only, within the width of the type.
template<detail::FixedInteger T>
struct Read<T> {
    template<bool Take>
    Result<T> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if constexpr (std::is_unsigned_v<T>)
            return static_cast<T>(
                TRY(read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>(), cx)));
        else
            return static_cast<T>(TRY(read_signed(value, std::numeric_limits<T>::min(),
                std::numeric_limits<T>::max(), detail::integer_name<T>(), cx)));
    }
};

// Any number; integers are converted to the nearest double.
template<>
struct Read<double> {
    template<bool Take>
    Result<double> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        return read_double(value, cx);
    }
};

// Any JSON value, null included, kept as read (member order and repeats too).
template<>
struct Read<Value> {
    template<bool Take>
    Result<Value> read_as(ValueRef<Take> value, const ReadContext&) const
    {
        if constexpr (Take)
            return std::move(value);
        else
            return value;
    }
};

// An object as a map ordered by key; a later repeat of a key replaces the earlier value.
template<>
struct Read<Extra> {
    template<bool Take>
    Result<Extra> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if constexpr (Take)
            return take_extra(value, cx);
        else
            return read_extra(value, cx);
    }
};

// Null reads as absent; anything else goes to the inner reader.
template<class Inner>
struct OptionalOf {
    [[no_unique_address]] Inner inner;

    template<bool Take>
    Result<std::optional<read_type<Inner>>> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if (value.is_null()) return std::optional<read_type<Inner>>();
        return std::optional<read_type<Inner>>(TRY(inner.template read_as<Take>(value, cx)));
    }

    Value to_value(const std::optional<read_type<Inner>>& value) const;
};

// A JSON array, each element read by the inner reader.
template<class Inner>
struct ListOf {
    [[no_unique_address]] Inner inner;

    template<bool Take>
    Result<std::vector<read_type<Inner>>> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if (!value.is_array()) return fail(invalid_type(value, "a sequence", cx));
        auto& elements = value.as_array();
        std::vector<read_type<Inner>> out;
        out.reserve(elements.size());
        for (auto& element : elements)
            out.push_back(TRY(inner.template read_as<Take>(element, cx)));
        return out;
    }

    Value to_value(const std::vector<read_type<Inner>>& value) const;
};

template<class Reader>
constexpr OptionalOf<Reader> optional_of(Reader reader)
{
    return {std::move(reader)};
}

template<class Reader>
constexpr ListOf<Reader> list_of(Reader reader)
{
    return {std::move(reader)};
}

template<class T>
struct Read<std::optional<T>> : OptionalOf<Read<T>> {
};

template<class T>
struct Read<std::vector<T>> : ListOf<Read<T>> {
};

// An object as a map ordered by key, each value read by the value type's reader; a later repeat of
// a key replaces the earlier value.
template<class T>
struct Read<std::map<std::string, T, std::less<>>> {
    template<bool Take>
    Result<std::map<std::string, T, std::less<>>> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if (!value.is_object()) return fail(invalid_type(value, "a map", cx));
        std::map<std::string, T, std::less<>> out;
        for (auto& member : value.as_object())
            out.insert_or_assign(member.key, TRY(Read<T> {}.template read_as<Take>(member.value, cx)));
        return out;
    }
};

// A string naming one of a fixed set of values: `json::variants<Kind>({{"cut", Kind::Cut}, ...})`.
// Another string fails with "unknown variant"; another kind of value with an invalid type.
template<class E, size_t N>
class Variants {
public:
    constexpr Variants(const std::pair<std::string_view, E> (&list)[N], std::string_view expected)
        : m_expected(expected)
    {
        for (size_t i = 0; i < N; ++i) {
            m_names[i] = list[i].first;
            m_values[i] = list[i].second;
        }
    }

    template<bool Take>
    Result<E> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if (!value.is_string()) return fail(invalid_type(value, m_expected, cx));
        for (size_t i = 0; i < N; ++i)
            if (m_names[i] == value.as_string()) return m_values[i];
        return fail(unknown_variant(value, m_names, cx));
    }

    // The name of `value`; null for a value outside the list.
    Value to_value(E value) const
    {
        for (size_t i = 0; i < N; ++i)
            if (m_values[i] == value) return Value(m_names[i]);
        return Value();
    }

    std::span<const std::string_view> names() const { return m_names; }

private:
    std::array<std::string_view, N> m_names {};
    std::array<E, N> m_values {};
    std::string_view m_expected;
};

template<class E, size_t N>
constexpr Variants<E, N> variants(
    const std::pair<std::string_view, E> (&list)[N], std::string_view expected = "variant identifier")
{
    return Variants<E, N>(list, expected);
}

// ---- Value writers -----------------------------------------------------------------------------
// The JSON value of a member, chosen by its type: a record that writes itself (`to_json()`), a
// json::Value, bool, string, integers (a negative one as the signed kind, as json::Value does),
// double, std::optional (null when absent), std::vector (an array) and maps with string keys (an
// object in the map's order). A reader that can also write (`Value to_value(const T&) const`, as
// variants, nested tables and the adaptors here do) writes the fields it reads.

template<class T>
concept SelfWriting = requires(const T& record)
{
    {
        record.to_json()
        } -> std::same_as<Value>;
};

namespace detail {
template<class T>
struct IsOptional : std::false_type {
};
template<class T>
struct IsOptional<std::optional<T>> : std::true_type {
};
template<class T>
struct IsVector : std::false_type {
};
template<class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
};
template<class T>
struct IsStringMap : std::false_type {
};
template<class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {
};
template<class>
inline constexpr bool unwritable = false;
} // namespace detail

template<class T>
Value to_value(const T& value)
{
    if constexpr (SelfWriting<T>) {
        return value.to_json();
    } else if constexpr (
        std::is_same_v<T,
            Value> || std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
        return Value(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return Value(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return Value(static_cast<long long>(value));
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? json::to_value(*value) : Value();
    } else if constexpr (detail::IsVector<T>::value) {
        Array out;
        out.reserve(value.size());
        for (const auto& element : value)
            out.push_back(json::to_value(element));
        return out;
    } else if constexpr (detail::IsStringMap<T>::value) {
        Object out;
        out.reserve(value.size());
        for (const auto& [key, element] : value)
            out.push_back(key, json::to_value(element));
        return out;
    } else {
        static_assert(
            detail::unwritable<T>, "no JSON form for this type: give the field a reader that writes");
    }
}

// `value` written by `codec` when the codec writes, else by its type.
template<class Codec, class T>
Value write_with(const Codec& codec, const T& value)
{
    if constexpr (requires { codec.to_value(value); })
        return codec.to_value(value);
    else
        return json::to_value(value);
}

// A value held whole (a document inside a record, members kept aside) keeps each key once, as any
// parsed document does, or it would be written back with the key twice: a later value replaces the
// earlier one at the earlier one's place, at every depth.
void collapse_repeats(Value& value);
void collapse_repeats(Extra& extra);

// Reads with the inner reader, then collapses repeated keys when the input may hold them (text and
// buffered content). Values read from a parsed value are left as they are.
template<class Inner>
struct Collapsed {
    [[no_unique_address]] Inner inner;

    template<bool Take>
    Result<read_type<Inner>> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        auto out = TRY(inner.template read_as<Take>(value, cx));
        if (cx.may_repeat_keys()) collapse_repeats(out);
        return out;
    }

    Value to_value(const read_type<Inner>& value) const { return write_with(inner, value); }
};

// `json::collapsed()` for a json::Value, `json::collapsed<json::Extra>()` for a map.
template<class T = Value>
constexpr Collapsed<Read<T>> collapsed()
{
    return {};
}

template<class Inner>
Value OptionalOf<Inner>::to_value(const std::optional<read_type<Inner>>& value) const
{
    return value ? write_with(inner, *value) : Value();
}

template<class Inner>
Value ListOf<Inner>::to_value(const std::vector<read_type<Inner>>& value) const
{
    Array out;
    out.reserve(value.size());
    for (const auto& element : value)
        out.push_back(write_with(inner, element));
    return out;
}

// Calls a reader through the right overload: `Take` moves out of a value the caller handed over.
template<class Reader>
Result<read_type<Reader>> read(const Value& value, const ReadContext& cx, const Reader& reader)
{
    return reader.template read_as<false>(value, cx);
}

template<class Reader>
Result<read_type<Reader>> read(Value&& value, const ReadContext& cx, const Reader& reader)
{
    return reader.template read_as<true>(value, cx);
}

// ---- Field tables ------------------------------------------------------------------------------

namespace detail {

enum class Presence : uint8_t { Required, Optional, Defaulted };

struct NoFallback { };

// When the writer leaves a field out.
enum class Omit : uint8_t { Never, WhenAbsent, WhenEmpty, WhenDefault };

template<class M>
struct Fallback {
    M value;
};

template<class R, class M, class Reader, Presence P, class Default = NoFallback>
struct Field {
    static constexpr Presence presence = P;

    std::string_view key;
    M R::*member;
    [[no_unique_address]] Reader reader;
    [[no_unique_address]] Default fallback;
    Omit omit = IsOptional<M>::value ? Omit::WhenAbsent : Omit::Never;

    // Writing rule: an absent std::optional member is written as null instead of left out.
    constexpr Field null_when_absent() const requires IsOptional<M>::value
    {
        Field copy = *this;
        copy.omit = Omit::Never;
        return copy;
    }

    // Writing rule: an empty container (list, map, string) is left out.
    constexpr Field omit_empty() const requires requires(const M& value) { value.empty(); }
    {
        Field copy = *this;
        copy.omit = Omit::WhenEmpty;
        return copy;
    }

    // Writing rule: a value equal to the type's default (false, 0) is left out.
    constexpr Field omit_default() const requires std::is_scalar_v<M>
    {
        Field copy = *this;
        copy.omit = Omit::WhenDefault;
        return copy;
    }

    // Whether the writer emits this field for `record`.
    bool written(const R& record) const
    {
        // Scalars only: a container's == is declared even when its elements have none.
        if constexpr (std::is_scalar_v<M>)
            if (omit == Omit::WhenDefault) return !(record.*member == M {});
        if constexpr (IsOptional<M>::value)
            if (omit == Omit::WhenAbsent) return (record.*member).has_value();
        if constexpr (requires(const M& value) { value.empty(); })
            if (omit == Omit::WhenEmpty) return !(record.*member).empty();
        return true;
    }

    Value value_of(const R& record) const { return write_with(reader, record.*member); }

    template<bool Take>
    Result<void> read_into(R& out, ValueRef<Take> value, const ReadContext& cx) const
    {
        out.*member = TRY(reader.template read_as<Take>(value, cx));
        return {};
    }

    // What an absent field becomes; false when it cannot be absent.
    bool settle_absent(R& out) const
    {
        if constexpr (P == Presence::Defaulted) {
            if constexpr (std::is_same_v<Default, NoFallback>)
                out.*member = M {};
            else
                out.*member = fallback.value;
            return true;
        } else if constexpr (P == Presence::Optional) {
            out.*member = M {};
            return true;
        } else {
            return false;
        }
    }
};

} // namespace detail

// Absent: "missing field". Given: read by the type's reader (or the one named).
template<class R, class M>
constexpr auto required(std::string_view key, M R::*member)
{
    return detail::Field<R, M, Read<M>, detail::Presence::Required> {key, member, {}, {}};
}

template<class R, class M, class Reader>
constexpr auto required(std::string_view key, M R::*member, Reader reader)
{
    return detail::Field<R, M, Reader, detail::Presence::Required> {key, member, std::move(reader), {}};
}

// A std::optional member: absent and null both read as nothing. In the array form its position must
// still be given (as null). `reader`, when named, reads the inner value.
template<class R, class M>
requires detail::IsOptional<M>::value constexpr auto optional(std::string_view key, M R::*member)
{
    return detail::Field<R, M, Read<M>, detail::Presence::Optional> {key, member, {}, {}};
}

template<class R, class M, class Reader>
requires detail::IsOptional<M>::value constexpr auto optional(
    std::string_view key, M R::*member, Reader reader)
{
    return detail::Field<R, M, OptionalOf<Reader>, detail::Presence::Optional> {
        key, member, {std::move(reader)}, {}};
}

// Absent (or cut off the end of the array form): `M{}` or the given default. Null is refused unless
// the type takes it.
template<class R, class M>
constexpr auto defaulted(std::string_view key, M R::*member)
{
    return detail::Field<R, M, Read<M>, detail::Presence::Defaulted> {key, member, {}, {}};
}

template<class R, class M, class D>
requires std::convertible_to<D, M>
constexpr auto defaulted(std::string_view key, M R::*member, D fallback)
{
    return detail::Field<R, M, Read<M>, detail::Presence::Defaulted, detail::Fallback<M>> {
        key, member, {}, {M(std::move(fallback))}};
}

template<class R, class M, class D, class Reader>
requires std::convertible_to<D, M>
constexpr auto defaulted(std::string_view key, M R::*member, D fallback, Reader reader)
{
    return detail::Field<R, M, Reader, detail::Presence::Defaulted, detail::Fallback<M>> {
        key, member, std::move(reader), {M(std::move(fallback))}};
}

// ---- Policies for keys outside the table -------------------------------------------------------

// What becomes of repeated keys inside the values of members kept aside: kept as read, or
// collapsed as `collapse_repeats` does.
enum class Repeats : uint8_t { AsRead, Collapse };

namespace detail {

template<bool Take>
using MemberRef = std::conditional_t<Take, Member&, const Member&>;

struct SkipOthers {
    static constexpr bool allows_array = true;
    static constexpr bool hands_over = false;
};

struct RefuseOthers {
    static constexpr bool allows_array = true;
    static constexpr bool hands_over = false;
};

template<class R>
struct KeepOthers {
    static constexpr bool allows_array = false;
    static constexpr bool hands_over = false;
    Extra R::*member;
    bool collapse = false;
};

template<class R, class M, class Reader>
struct FlattenOthers {
    static constexpr bool allows_array = false;
    static constexpr bool hands_over = true;
    M R::*member;
    [[no_unique_address]] Reader reader;
};

} // namespace detail

// ---- Records -----------------------------------------------------------------------------------

template<class R, class Others, class... Fields>
class Record {
    static constexpr size_t field_count = sizeof...(Fields);
    static_assert(field_count <= 64, "a record reads at most 64 fields");
    static constexpr size_t not_found = SIZE_MAX;

public:
    using value_type = R;

    constexpr Record(std::string_view name, Others others, std::tuple<Fields...> fields)
        : m_name(name)
        , m_others(std::move(others))
        , m_fields(std::move(fields))
    {
        std::apply([this](const auto&... field) { m_keys = {field.key...}; }, m_fields);
    }

    // Accepts the array form: values in field order.
    constexpr Record array_form() const requires Others::allows_array
    {
        Record copy = *this;
        copy.m_array_form = true;
        return copy;
    }

    // The whole expected text instead of "struct {name}", e.g. "struct variant Event::Started".
    constexpr Record expecting(std::string_view text) const
    {
        Record copy = *this;
        copy.m_prefix = {};
        copy.m_name = text;
        return copy;
    }

    // An unknown key fails with "unknown field", listing the table's keys in order.
    constexpr Record<R, detail::RefuseOthers, Fields...> refuse_others() const
    {
        return with_others(detail::RefuseOthers {});
    }

    // Other members go to this map, values as read; a later repeat replaces. Objects only. Written
    // after the own keys, in key order.
    constexpr Record<R, detail::KeepOthers<R>, Fields...> keep_others(
        Extra R::*member, Repeats repeats = Repeats::AsRead) const
    {
        return with_others(detail::KeepOthers<R> {member, repeats == Repeats::Collapse});
    }

    // Other members, in input order and repeats included, form the object that `reader` reads into
    // `member` once the own fields are settled. Objects only. Written before the own keys: the
    // member's object (by `reader` when it writes, else by its type) without the own keys.
    template<class M, class Reader = Read<M>>
    constexpr Record<R, detail::FlattenOthers<R, M, Reader>, Fields...> flatten_others(
        M R::*member, Reader reader = {}) const
    {
        return with_others(detail::FlattenOthers<R, M, Reader> {member, std::move(reader)});
    }

    std::string expected_text() const
    {
        std::string text(m_prefix);
        text += m_name;
        return text;
    }

    std::span<const std::string_view> keys() const { return m_keys; }
    // The policy for keys outside the table (what the text writer needs of it).
    const Others& others() const { return m_others; }
    bool accepts_arrays() const { return m_array_form && Others::allows_array; }

    template<bool Take>
    Result<R> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if (value.is_object())
            return read_members<Take>(value.as_object().members(), value.span().end, not_found, cx);
        if (value.is_array() && accepts_arrays())
            return read_elements<Take>(std::span(value.as_array()), value.span().end, cx);
        return fail(invalid_type(value, expected_text(), cx));
    }

    // The object form over `members`, leaving out the one at `skip` (a tag read by the caller).
    // `end` is where the object ends in the text.
    template<bool Take>
    Result<R> read_members(std::conditional_t<Take, std::span<Member>, std::span<const Member>> members,
        uint32_t end, size_t skip, const ReadContext& cx) const
    {
        R out {};
        uint64_t seen = 0;
        [[maybe_unused]] Object handed_over;
        for (size_t i = 0; i < members.size(); ++i) {
            if (i == skip) continue;
            detail::MemberRef<Take> member = members[i];
            const size_t index = find(member.key);
            if (index == not_found) {
                TRY(other<Take>(out, member, handed_over, cx));
                continue;
            }
            const uint64_t bit = uint64_t(1) << index;
            if (seen & bit) return fail(duplicate_field(member, cx));
            seen |= bit;
            TRY(read_field<Take>(index, out, member.value, cx, std::index_sequence_for<Fields...> {}));
        }
        TRY(settle_absent(out, seen, end, cx, std::index_sequence_for<Fields...> {}));
        if constexpr (std::is_same_v<Others, detail::KeepOthers<R>>) {
            if (m_others.collapse && cx.may_repeat_keys()) collapse_repeats(out.*(m_others.member));
        }
        if constexpr (Others::hands_over) {
            Value rest(std::move(handed_over));
            rest.set_span({end, end});
            out.*(m_others.member) = TRY(m_others.reader.template read_as<true>(rest, cx.buffered_at(end)));
        }
        return out;
    }

    // The array form over `elements`; `end` is where the array ends in the text.
    template<bool Take>
    Result<R> read_elements(std::conditional_t<Take, std::span<Value>, std::span<const Value>> elements,
        uint32_t end, const ReadContext& cx) const
    {
        R out {};
        TRY(read_positions<Take>(out, elements, end, cx, std::index_sequence_for<Fields...> {}));
        if (elements.size() > field_count) return fail(too_many_elements(elements, field_count, cx));
        return out;
    }

    // The object form of `record`: see the writing rules at the top of this file.
    Value write(const R& record) const
    {
        Object out;
        if constexpr (Others::hands_over) {
            Value embedded = write_with(m_others.reader, record.*(m_others.member));
            if (embedded.is_object()) {
                out = std::move(embedded.as_object());
                std::erase_if(
                    out.members(), [this](const Member& member) { return find(member.key) != not_found; });
            }
        }
        size_t count = out.size() + field_count;
        if constexpr (std::is_same_v<Others, detail::KeepOthers<R>>)
            count += (record.*(m_others.member)).size();
        out.reserve(count);
        for_each_written(record, [&out](std::string_view key, const auto& field, const R& from) {
            out.push_back(std::string(key), field.value_of(from));
        });
        if constexpr (std::is_same_v<Others, detail::KeepOthers<R>>) {
            for (const auto& [key, value] : record.*(m_others.member))
                out.push_back(key, value);
        }
        return out;
    }

    // A table nested as a field's reader writes that field too.
    Value to_value(const R& record) const { return write(record); }

    // Calls `visit(key, field, record)` for each own field the writer emits, in table order; a
    // writer to another target (text straight into a buffer) walks the table through this.
    template<class Visit>
    void for_each_written(const R& record, Visit&& visit) const
    {
        std::apply(
            [&](const auto&... field) {
                ((field.written(record) ? visit(field.key, field, record) : void()), ...);
            },
            m_fields);
    }

private:
    template<class, class, class...>
    friend class Record;

    template<class NewOthers>
    constexpr Record<R, NewOthers, Fields...> with_others(NewOthers others) const
    {
        Record<R, NewOthers, Fields...> copy(m_name, std::move(others), m_fields);
        copy.m_prefix = m_prefix;
        copy.m_array_form = m_array_form && NewOthers::allows_array;
        return copy;
    }

    size_t find(std::string_view key) const
    {
        for (size_t i = 0; i < field_count; ++i)
            if (m_keys[i] == key) return i;
        return not_found;
    }

    template<bool Take>
    Result<void> other(
        R& out, detail::MemberRef<Take> member, Object& handed_over, const ReadContext& cx) const
    {
        if constexpr (std::is_same_v<Others, detail::RefuseOthers>) {
            return fail(unknown_field(member, m_keys, cx));
        } else if constexpr (std::is_same_v<Others, detail::KeepOthers<R>>) {
            Extra& extra = out.*(m_others.member);
            if constexpr (Take)
                extra.insert_or_assign(std::move(member.key), std::move(member.value));
            else
                extra.insert_or_assign(member.key, member.value);
        } else if constexpr (Others::hands_over) {
            if constexpr (Take)
                handed_over.push_back(std::move(member.key), std::move(member.value), member.key_end);
            else
                handed_over.push_back(member.key, member.value, member.key_end);
        }
        (void)out;
        (void)handed_over;
        (void)cx;
        return {};
    }

    template<bool Take, size_t... I>
    Result<void> read_field(
        size_t index, R& out, ValueRef<Take> value, const ReadContext& cx, std::index_sequence<I...>) const
    {
        Result<void> result;
        (void)((index == I && (result = std::get<I>(m_fields).template read_into<Take>(out, value, cx), true))
            || ...);
        return result;
    }

    template<size_t... I>
    Result<void> settle_absent(R& out, uint64_t seen, [[maybe_unused]] uint32_t end, const ReadContext& cx,
        std::index_sequence<I...>) const
    {
        Result<void> result;
        (void)((((seen >> I) & 1) || std::get<I>(m_fields).settle_absent(out)
                   || (result = fail(missing_field(std::get<I>(m_fields).key, end, cx)), false))
            && ...);
        return result;
    }

    template<bool Take, class Elements, size_t... I>
    Result<void> read_positions(
        R& out, Elements elements, uint32_t end, const ReadContext& cx, std::index_sequence<I...>) const
    {
        Result<void> result;
        [[maybe_unused]] auto one = [&]<size_t Index>(std::integral_constant<size_t, Index>) {
            const auto& field = std::get<Index>(m_fields);
            if (Index < elements.size()) {
                result = field.template read_into<Take>(out, elements[Index], cx);
                return result.has_value();
            }
            if (field.presence == detail::Presence::Defaulted && field.settle_absent(out)) return true;
            result = fail(invalid_length(Index, length_text(), end, cx));
            return false;
        };
        (void)(one(std::integral_constant<size_t, I> {}) && ...);
        return result;
    }

    std::string length_text() const
    {
        std::string text = expected_text();
        text += " with ";
        text += std::to_string(field_count);
        text += field_count == 1 ? " element" : " elements";
        return text;
    }

    std::string_view m_prefix = "struct ";
    std::string_view m_name;
    bool m_array_form = false;
    [[no_unique_address]] Others m_others;
    std::tuple<Fields...> m_fields;
    std::array<std::string_view, field_count> m_keys {};
};

// A record named `name` (errors expect "struct {name}"), other keys skipped until a policy is chosen.
template<class R, class... Fields>
constexpr Record<R, detail::SkipOthers, Fields...> record(std::string_view name, Fields... fields)
{
    return Record<R, detail::SkipOthers, Fields...>(name, {}, std::tuple<Fields...>(std::move(fields)...));
}

// ---- Tagged unions -----------------------------------------------------------------------------

template<class Reader>
struct Alternative {
    std::string_view tag;
    Reader reader;
};

// One variant of a tagged union: the tag's value and the record table that reads the rest.
template<class Reader>
constexpr Alternative<Reader> alternative(std::string_view tag, Reader reader)
{
    return {tag, std::move(reader)};
}

// A union whose variant is named by a tag member ("type", "kind", ...) standing anywhere in the
// object, or by the first element of the array form. The chosen variant's table reads the other
// members (or elements) as content set aside, so its errors stand at the end of the union's value.
// Errors: "missing field `type`", "duplicate field `type`", "unknown variant `x`, expected ...",
// a tag that is not a string "invalid type: ..., expected variant identifier", and any value that
// is neither object nor array "invalid type: ..., expected internally tagged enum {name}".
template<class V, class... Alternatives>
class Tagged {
    static constexpr size_t count = sizeof...(Alternatives);
    static constexpr size_t not_found = SIZE_MAX;

public:
    using value_type = V;

    constexpr Tagged(std::string_view tag, std::string_view name, Alternatives... alternatives)
        : m_tag(tag)
        , m_name(name)
        , m_alternatives(std::move(alternatives)...)
    {
        std::apply([this](const auto&... alternative) { m_tags = {alternative.tag...}; }, m_alternatives);
    }

    std::span<const std::string_view> tags() const { return m_tags; }

    template<bool Take>
    Result<V> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        const uint32_t end = value.span().end;
        if (value.is_object()) {
            auto& members = value.as_object().members();
            size_t tag_at = not_found;
            size_t chosen = 0;
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].key != m_tag) continue;
                if (tag_at != not_found) return fail(duplicate_field(members[i], cx));
                tag_at = i;
                chosen = TRY(variant_index(members[i].value, cx));
            }
            if (tag_at == not_found) return fail(missing_field(m_tag, end, cx));
            return dispatch<Take>(chosen, [&](const auto& table) {
                return table.template read_members<Take>(
                    std::span(members), end, tag_at, cx.buffered_at(end));
            });
        }
        if (value.is_array()) {
            auto& elements = value.as_array();
            if (elements.empty()) return fail(missing_field(m_tag, end, cx));
            const size_t chosen = TRY(variant_index(elements[0], cx));
            return dispatch<Take>(chosen,
                [&](const auto& table) -> Result<typename std::remove_cvref_t<decltype(table)>::value_type> {
                    const ReadContext body = cx.buffered_at(end);
                    if (!table.accepts_arrays())
                        return fail(invalid_type(Value(Array()), table.expected_text(), body));
                    return table.template read_elements<Take>(std::span(elements).subspan(1), end, body);
                });
        }
        std::string expected = "internally tagged enum ";
        expected += m_name;
        return fail(invalid_type(value, expected, cx));
    }

private:
    Result<size_t> variant_index(const Value& tag, const ReadContext& cx) const
    {
        if (!tag.is_string()) return fail(invalid_type(tag, "variant identifier", cx));
        for (size_t i = 0; i < count; ++i)
            if (m_tags[i] == tag.as_string()) return i;
        return fail(unknown_variant(tag, m_tags, cx));
    }

    template<bool Take, class Body>
    Result<V> dispatch(size_t chosen, Body&& body) const
    {
        return dispatch_at<Take>(chosen, body, std::index_sequence_for<Alternatives...> {});
    }

    template<bool Take, class Body, size_t... I>
    Result<V> dispatch_at(size_t chosen, Body& body, std::index_sequence<I...>) const
    {
        Result<V> result = fail(std::string());
        auto one = [&](const auto& alternative) {
            auto record = body(alternative.reader);
            // Braces: clang 14, which builds the fuzz targets, has no parenthesized aggregate init.
            if (record)
                result = V {std::move(*record)};
            else
                result = fail(std::move(record).error());
        };
        (void)((chosen == I && (one(std::get<I>(m_alternatives)), true)) || ...);
        return result;
    }

    std::string_view m_tag;
    std::string_view m_name;
    std::tuple<Alternatives...> m_alternatives;
    std::array<std::string_view, count> m_tags {};
};

template<class V, class... Alternatives>
constexpr Tagged<V, Alternatives...> tagged(
    std::string_view tag, std::string_view name, Alternatives... alternatives)
{
    return Tagged<V, Alternatives...>(tag, name, std::move(alternatives)...);
}

// ---- Text writing ------------------------------------------------------------------------------
// The same keys, order and omission rules as `write`, written straight into an emitter: a record
// reaches the text without a tree being built for it. Values without a text writer of their own
// (names of enumerations, members kept aside) go through their JSON value.

template<class T>
concept TextWriting = requires(const T& record, Emitter& out)
{
    record.write_text(out);
};

template<class T>
void emit_value(Emitter& out, const T& value);

namespace detail {
template<class T>
struct IsRecord : std::false_type {
};
template<class R, class Others, class... Fields>
struct IsRecord<Record<R, Others, Fields...>> : std::true_type {
};
template<class T>
struct IsOptionalOf : std::false_type {
};
template<class Inner>
struct IsOptionalOf<OptionalOf<Inner>> : std::true_type {
};
template<class T>
struct IsListOf : std::false_type {
};
template<class Inner>
struct IsListOf<ListOf<Inner>> : std::true_type {
};
template<class T>
struct IsCollapsed : std::false_type {
};
template<class Inner>
struct IsCollapsed<Collapsed<Inner>> : std::true_type {
};
} // namespace detail

template<class R, class Others, class... Fields>
void emit_members(Emitter& out, const R& record, const Record<R, Others, Fields...>& table,
    std::span<const std::string_view> except = {});

// `value` as `codec` writes it: a nested table, an adaptor around another reader, a reader that
// writes (through its value), or by the value's type.
template<class Codec, class T>
void emit_with(Emitter& out, const Codec& codec, const T& value)
{
    if constexpr (detail::IsRecord<Codec>::value) {
        out.begin_object();
        emit_members(out, value, codec);
        out.end_object();
    } else if constexpr (detail::IsOptionalOf<Codec>::value) {
        if (value)
            emit_with(out, codec.inner, *value);
        else
            out.null();
    } else if constexpr (detail::IsListOf<Codec>::value) {
        out.begin_array();
        for (const auto& element : value)
            emit_with(out, codec.inner, element);
        out.end_array();
    } else if constexpr (detail::IsCollapsed<Codec>::value) {
        emit_with(out, codec.inner, value);
    } else if constexpr (std::is_same_v<Codec, Read<T>>) {
        emit_value(out, value);
    } else if constexpr (requires { codec.to_value(value); }) {
        out.value(codec.to_value(value));
    } else {
        emit_value(out, value);
    }
}

// By the value's type, as `to_value` chooses.
template<class T>
void emit_value(Emitter& out, const T& value)
{
    if constexpr (TextWriting<T>) {
        value.write_text(out);
    } else if constexpr (SelfWriting<T>) {
        out.value(value.to_json());
    } else if constexpr (std::is_same_v<T, Value>) {
        out.value(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.boolean(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out.string(value);
    } else if constexpr (std::is_same_v<T, double>) {
        out.number(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        out.number(static_cast<uint64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        out.number(static_cast<int64_t>(value));
    } else if constexpr (detail::IsOptional<T>::value) {
        if (value)
            emit_value(out, *value);
        else
            out.null();
    } else if constexpr (detail::IsVector<T>::value) {
        out.begin_array();
        for (const auto& element : value)
            emit_value(out, element);
        out.end_array();
    } else if constexpr (detail::IsStringMap<T>::value) {
        out.begin_object();
        for (const auto& [key, element] : value) {
            out.key(key);
            emit_value(out, element);
        }
        out.end_object();
    } else {
        static_assert(
            detail::unwritable<T>, "no JSON form for this type: give the field a reader that writes");
    }
}

// A record whose members can be written into an object another record has opened (declared with
// JSON_RECORD_MEMBER_WRITER): a record that takes its members in saves building them as a value.
template<class T>
concept MemberWriting = requires(const T& record, Emitter& out, std::span<const std::string_view> except)
{
    record.write_members(out, except);
};

namespace detail {
inline bool is_one_of(std::span<const std::string_view> keys, std::string_view key)
{
    for (const std::string_view candidate : keys) {
        if (candidate == key) return true;
    }
    return false;
}
} // namespace detail

// The members `write` puts into the record's object, in the same order, into an object the caller
// has opened (so a union can write its tag first), but those named in `except`.
template<class R, class Others, class... Fields>
void emit_members(Emitter& out, const R& record, const Record<R, Others, Fields...>& table,
    std::span<const std::string_view> except)
{
    if constexpr (Others::hands_over) {
        const auto own = table.keys();
        const auto& taken = record.*(table.others().member);
        using Taken = std::remove_cvref_t<decltype(taken)>;
        using Reader = std::remove_cvref_t<decltype(table.others().reader)>;
        if constexpr (MemberWriting<Taken> && std::is_same_v<Reader, Read<Taken>>) {
            if (except.empty()) {
                taken.write_members(out, own);
            } else {
                std::vector<std::string_view> skipped(own.begin(), own.end());
                skipped.insert(skipped.end(), except.begin(), except.end());
                taken.write_members(out, skipped);
            }
        } else {
            const Value embedded = write_with(table.others().reader, taken);
            if (embedded.is_object()) {
                for (const Member& member : embedded.as_object()) {
                    if (detail::is_one_of(own, member.key) || detail::is_one_of(except, member.key)) continue;
                    out.key(member.key);
                    out.value(member.value);
                }
            }
        }
    }
    table.for_each_written(record, [&out, except](std::string_view key, const auto& field, const R& from) {
        if (!except.empty() && detail::is_one_of(except, key)) return;
        out.key(key);
        emit_with(out, field.reader, from.*(field.member));
    });
    if constexpr (std::is_same_v<Others, detail::KeepOthers<R>>) {
        for (const auto& [key, value] : record.*(table.others().member)) {
            if (!except.empty() && detail::is_one_of(except, key)) continue;
            out.key(key);
            out.value(value);
        }
    }
}

template<class R, class Others, class... Fields>
void emit_record(Emitter& out, const R& record, const Record<R, Others, Fields...>& table)
{
    out.begin_object();
    emit_members(out, record, table);
    out.end_object();
}

// ---- Entry points ------------------------------------------------------------------------------

// The object form of `record` by its table.
template<class R, class Others, class... Fields>
Value write(const R& record, const Record<R, Others, Fields...>& table)
{
    return table.write(record);
}

// Parses `text` keeping repeated keys (so a repeated own key is seen) and reads it with positions;
// a text from outside with `limits` on what its reading may build.
template<class Reader>
Result<read_type<Reader>> from_text(std::string_view text, const Reader& reader, Limits limits = {})
{
    Value value = TRY(parse(text, Duplicates::Keep, limits));
    return read(std::move(value), ReadContext::of_text(text), reader);
}

template<class T>
Result<T> from_text(std::string_view text)
{
    return from_text(text, Read<T> {});
}

template<class T>
Result<T> from_text(std::string_view text, Limits limits)
{
    return from_text(text, Read<T> {}, limits);
}

// A parsed value, borrowed or handed over.
template<class Reader>
Result<read_type<Reader>> from_value(const Value& value, const Reader& reader)
{
    return read(value, ReadContext::of_value(), reader);
}

template<class Reader>
Result<read_type<Reader>> from_value(Value&& value, const Reader& reader)
{
    return read(std::move(value), ReadContext::of_value(), reader);
}

template<class T>
Result<T> from_value(const Value& value)
{
    return from_value(value, Read<T> {});
}

template<class T>
Result<T> from_value(Value&& value)
{
    return from_value(std::move(value), Read<T> {});
}

// Buffered content: a tree parsed with Duplicates::Keep, no longer tied to its text.
template<class Reader>
Result<read_type<Reader>> from_buffered(const Value& value, const Reader& reader)
{
    return read(value, ReadContext::of_buffered(), reader);
}

template<class Reader>
Result<read_type<Reader>> from_buffered(Value&& value, const Reader& reader)
{
    return read(std::move(value), ReadContext::of_buffered(), reader);
}

template<class T>
Result<T> from_buffered(const Value& value)
{
    return from_buffered(value, Read<T> {});
}

template<class T>
Result<T> from_buffered(Value&& value)
{
    return from_buffered(std::move(value), Read<T> {});
}

} // namespace json

// The members declared by JSON_READ_MEMBERS and JSON_RECORD_MEMBERS, defined from a field table.
// Used inside the record's namespace.
#define JSON_DEFINE_READ(Type, table)                                                                        \
    Result<Type> Type::read(const json::Value& value, const json::ReadContext& cx)                           \
    {                                                                                                        \
        return json::read(value, cx, table);                                                                 \
    }                                                                                                        \
    Result<Type> Type::read(json::Value&& value, const json::ReadContext& cx)                                \
    {                                                                                                        \
        return json::read(std::move(value), cx, table);                                                      \
    }

#define JSON_DEFINE_RECORD(Type, table)                                                                      \
    JSON_DEFINE_READ(Type, table)                                                                            \
    json::Value Type::to_json() const                                                                        \
    {                                                                                                        \
        return json::write(*this, table);                                                                    \
    }                                                                                                        \
    void Type::write_text(json::Emitter& out) const                                                          \
    {                                                                                                        \
        json::emit_record(out, *this, table);                                                                \
    }

// The member writer a record declared with JSON_RECORD_MEMBER_WRITER, from its field table.
#define JSON_DEFINE_MEMBER_WRITER(Type, table)                                                               \
    void Type::write_members(json::Emitter& out, std::span<const std::string_view> except) const             \
    {                                                                                                        \
        json::emit_members(out, *this, table, except);                                                       \
    }
