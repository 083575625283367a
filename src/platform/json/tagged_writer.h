#pragma once

// The object form of one variant of a tagged union read with json::tagged: the tag member first,
// then the variant's own keys in its table's order.

#include "platform/json/emitter.h"
#include "platform/json/record.h"

#include <string>
#include <string_view>

namespace json {

template<class Table, class Body>
Value write_tagged(std::string_view tag_key, std::string_view tag, const Table& table, const Body& body)
{
    Object out;
    out.push_back(std::string(tag_key), Value(tag));
    table.for_each_written(body, [&out](std::string_view key, const auto& field, const Body& from) {
        out.push_back(std::string(key), field.value_of(from));
    });
    return out;
}

// The same members straight into text.
template<class Table, class Body>
void write_tagged_text(
    Emitter& out, std::string_view tag_key, std::string_view tag, const Table& table, const Body& body)
{
    out.begin_object();
    out.key(tag_key);
    out.string(tag);
    emit_members(out, body, table);
    out.end_object();
}

} // namespace json
