#pragma once

// Small pieces that the record readers of this module share (the writers' are in json_writing.h). Not part of
// the module's interface.

#include "platform/json/record.h"
#include "platform/json/value.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace model::detail {

// Text and buffered content keep every occurrence of a repeated key; a value held whole (a motion
// document, a member kept in `extra`) must hold each key once, as any parsed document does, or it
// would be written back with the key twice. The later value replaces the earlier one at the earlier
// one's place, at every depth. Values read from a parsed value are left as they are.
void settle_repeats(json::Value& value, const json::ReadContext& cx);
void settle_repeats(std::optional<json::Value>& value, const json::ReadContext& cx);
void settle_repeats(json::Extra& extra, const json::ReadContext& cx);

using StringMap = std::map<std::string, std::string, std::less<>>;

// An object whose values are strings, as a map ordered by key; a later repeat of a key replaces the
// earlier value. Another kind of value fails with "expected a map", a value that is not a string
// with "expected a string".
struct StringMapReader {
    template<bool Take>
    Result<StringMap> read_as(json::ValueRef<Take> value, const json::ReadContext& cx) const
    {
        if (!value.is_object()) return fail(json::invalid_type(value, "a map", cx));
        StringMap out;
        for (auto& member : value.as_object())
            out.insert_or_assign(member.key, TRY(json::Read<std::string> {}.read_as<Take>(member.value, cx)));
        return out;
    }
};

} // namespace model::detail
