/*
 * Collapses repeated keys inside JSON values that are held whole, leaving one member per key with
 * the last value given. The public overloads first check the read context's form and do nothing
 * for Form::Value; otherwise they walk the value recursively and rebuild an object's member list
 * only where a repeat was found.
 */
#include "model/json_support.h"

#include <unordered_map>

namespace model::detail {

namespace {

// Objects are small as a rule; past this many members a hash table beats comparing every pair.
constexpr size_t linear_limit = 16;

bool has_repeat(const std::vector<json::Member>& members)
{
    // At 16 members the pairwise scan makes at most 120 comparisons, and it allocates nothing.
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

void merge_repeats(std::vector<json::Member>& members)
{
    // Reserved up front: the views below point into the keys of `kept`, which must not move.
    std::vector<json::Member> kept;
    kept.reserve(members.size());
    std::unordered_map<std::string_view, size_t> place;
    place.reserve(members.size());
    for (auto& member : members) {
        auto found = place.find(member.key);
        if (found != place.end()) {
            // The first occurrence keeps its position and takes the later value:
            // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
            kept[found->second].value = std::move(member.value);
            kept[found->second].key_end = member.key_end;
            continue;
        }
        kept.push_back(std::move(member));
        // The view must come from the key in `kept`, since the move above has emptied or changed
        // the one in `member`.
        place.emplace(kept.back().key, kept.size() - 1);
    }
    members = std::move(kept);
}

void settle(json::Value& value)
{
    if (value.is_array()) {
        for (auto& element : value.as_array())
            settle(element);
    } else if (value.is_object()) {
        auto& members = value.as_object().members();
        for (auto& member : members)
            settle(member.value);
        if (has_repeat(members)) merge_repeats(members);
    }
}

bool may_repeat(const json::ReadContext& cx)
{
    return cx.form() != json::ReadContext::Form::Value;
}

} // namespace

void settle_repeats(json::Value& value, const json::ReadContext& cx)
{
    if (may_repeat(cx)) settle(value);
}

void settle_repeats(std::optional<json::Value>& value, const json::ReadContext& cx)
{
    if (value && may_repeat(cx)) settle(*value);
}

void settle_repeats(json::Extra& extra, const json::ReadContext& cx)
{
    if (!may_repeat(cx)) return;
    // The keys of a map are already unique, so only the values can hold repeats.
    for (auto& [key, value] : extra)
        settle(value);
}

} // namespace model::detail
