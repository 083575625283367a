#include "project/canonical_json.h"

#include "platform/json/writer.h"

#include <vector>

namespace project_format {

void without_updated_at(json::Value& value)
{
    if (value.is_array()) {
        for (json::Value& element : value.as_array())
            without_updated_at(element);
        return;
    }
    if (!value.is_object()) return;
    // An erase rather than swap-removes: buffered content may hold the key more than once, and
    // keeping the order of the rest leaves the value as close to its file as possible.
    std::vector<json::Member>& members = value.as_object().members();
    std::erase_if(members, [](const json::Member& member) { return member.key == "updatedAt"; });
    for (json::Member& member : members)
        without_updated_at(member.value);
}

void write_canonical_json(const json::Value& value, size_t depth, std::string& out)
{
    json::write_canonical(value, depth, out);
}

} // namespace project_format
