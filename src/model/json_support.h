#pragma once

// A reader that the record tables of this module share. Not part of the module's interface.

#include "platform/json/record.h"
#include "platform/json/value.h"

#include <map>
#include <string>

namespace model::detail {

using StringMap = std::map<std::string, std::string, std::less<>>;

// An object whose values are strings, as a map ordered by key; a later repeat of a key replaces the
// earlier value. Another kind of value fails with "expected a map", a value that is not a string
// with "expected a string". Written as an object in key order (the toolkit's map writer).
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
