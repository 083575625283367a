/*
 * Turns agent operations and request scopes into JSON and back, and works out which scenes an
 * operation concerns. A field table describes the members of each variant alternative; the unions
 * pair those tables with tags for reading, and the writers pick the table by the alternative held.
 * The tables are initialised in the order written, so each must stay above the union that uses it.
 * The tag strings stand both in the unions and in the writers and must agree, or written text
 * would not read back.
 */
#include "model/agent_operation.h"

#include "platform/json/record.h"
#include "platform/json/tagged_writer.h"
#include "platform/text/text.h"

#include <algorithm>

namespace model {

namespace {

constexpr std::pair<std::string_view, AgentCreateOperationSource> create_source_names[] = {
    {"chat", AgentCreateOperationSource::Chat},
};
constexpr std::pair<std::string_view, AgentEditOperationSource> edit_source_names[] = {
    {"chat", AgentEditOperationSource::Chat},
    {"sceneInspector", AgentEditOperationSource::SceneInspector},
    {"canvas", AgentEditOperationSource::Canvas},
};
// There is no "chat" here, so a locked edit that names the chat as its source fails to read.
constexpr std::pair<std::string_view, AgentLockedEditSource> locked_source_names[] = {
    {"sceneInspector", AgentLockedEditSource::SceneInspector},
    {"canvas", AgentLockedEditSource::Canvas},
};

constexpr auto create_sources = json::variants(create_source_names);
constexpr auto edit_sources = json::variants(edit_source_names);
constexpr auto locked_sources = json::variants(locked_source_names);

// Every body field after the required ones may be cut off the end of the array form, so they are
// all defaulted.
using C = AgentCreateOperation;
const auto create_fields
    = json::record<C>("AgentCreateOperation", json::required("source", &C::source, create_sources),
        json::defaulted("contextSceneId", &C::context_scene_id))
          .array_form();

using E = AgentEditOperation;
// The order of the fields is their order in the array form: ["edit", "canvas", "s1"] sets the
// source and target_scene_id. An empty targetSceneIds is left out when written, which loses
// nothing because a missing one reads as empty.
const auto edit_fields = json::record<E>("AgentEditOperation",
    json::required("source", &E::source, edit_sources), json::defaulted("targetSceneId", &E::target_scene_id),
    json::defaulted("targetSceneIds", &E::target_scene_ids).omit_empty(),
    json::defaulted("expectedCodeHash", &E::expected_code_hash))
                             .array_form();

using Chat = AgentChatScope;
const auto chat_fields = json::record<Chat>("", json::required("source", &Chat::source, create_sources),
    json::defaulted("selectedSceneId", &Chat::selected_scene_id),
    json::defaulted("selectedClipId", &Chat::selected_clip_id))
                             .array_form()
                             .expecting("struct variant AgentRequestScope::Chat");

using Locked = AgentLockedEditScope;
// Unlike an edit operation, a locked edit must name its scene: ["lockedEdit", "canvas"] fails,
// while ["lockedEdit", "canvas", "s1"] reads with no expected hash.
const auto locked_fields = json::record<Locked>("", json::required("source", &Locked::source, locked_sources),
    json::required("targetSceneId", &Locked::target_scene_id),
    json::defaulted("expectedCodeHash", &Locked::expected_code_hash))
                               .array_form()
                               .expecting("struct variant AgentRequestScope::LockedEdit");

const auto operation_union = json::tagged<AgentOperation>("kind", "AgentOperation",
    json::alternative("create", create_fields), json::alternative("edit", edit_fields));

const auto scope_union = json::tagged<AgentRequestScope>("kind", "AgentRequestScope",
    json::alternative("chat", chat_fields), json::alternative("lockedEdit", locked_fields));

} // namespace

std::vector<std::string> AgentEditOperation::resolved_target_scene_ids() const
{
    std::vector<std::string> out;
    // Only an empty list falls back to the single target. A list holding nothing but blank entries
    // gives an empty result, even when target_scene_id is set.
    if (target_scene_ids.empty()) {
        if (!text::is_blank(target_scene_id)) out.push_back(target_scene_id);
        return out;
    }
    for (const std::string& id : target_scene_ids) {
        // Searching the output keeps the first of each repeat in its place: "s1", "", "s2", "s1"
        // gives "s1", "s2".
        if (text::is_blank(id) || std::ranges::find(out, id) != out.end()) continue;
        out.push_back(id);
    }
    return out;
}

std::optional<std::string_view> AgentOperation::selected_scene_id() const
{
    if (const auto* create = std::get_if<AgentCreateOperation>(&body)) {
        // The view points into this operation's own string, so it must not outlive the operation
        // or a change to its body.
        if (create->context_scene_id) return std::string_view(*create->context_scene_id);
        return std::nullopt;
    }
    const auto& edit = std::get<AgentEditOperation>(body);
    // The single target wins here, while resolved_target_scene_ids prefers the list: with target
    // "a" and list "b", this gives "a" and the other gives "b".
    if (!edit.target_scene_id.empty()) return std::string_view(edit.target_scene_id);
    if (!edit.target_scene_ids.empty()) return std::string_view(edit.target_scene_ids.front());
    return std::nullopt;
}

JSON_DEFINE_READ(AgentOperation, operation_union)
JSON_DEFINE_READ(AgentRequestScope, scope_union)

json::Value AgentOperation::to_json() const
{
    if (const auto* create = std::get_if<AgentCreateOperation>(&body))
        return json::write_tagged("kind", "create", create_fields, *create);
    // With two alternatives, std::get cannot miss after the test above; a third one would end up
    // here and throw.
    return json::write_tagged("kind", "edit", edit_fields, std::get<AgentEditOperation>(body));
}

json::Value AgentRequestScope::to_json() const
{
    if (const auto* chat = std::get_if<AgentChatScope>(&body))
        return json::write_tagged("kind", "chat", chat_fields, *chat);
    return json::write_tagged("kind", "lockedEdit", locked_fields, std::get<AgentLockedEditScope>(body));
}

void AgentOperation::write_text(json::Emitter& out) const
{
    // Uses the same tags and tables as to_json, so a new alternative has to be added to both.
    if (const auto* create = std::get_if<AgentCreateOperation>(&body))
        return json::write_tagged_text(out, "kind", "create", create_fields, *create);
    json::write_tagged_text(out, "kind", "edit", edit_fields, std::get<AgentEditOperation>(body));
}

void AgentRequestScope::write_text(json::Emitter& out) const
{
    if (const auto* chat = std::get_if<AgentChatScope>(&body))
        return json::write_tagged_text(out, "kind", "chat", chat_fields, *chat);
    json::write_tagged_text(out, "kind", "lockedEdit", locked_fields, std::get<AgentLockedEditScope>(body));
}

} // namespace model
