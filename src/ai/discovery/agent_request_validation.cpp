/*
 * Decides whether a motion agent request may run, returning at the first check that fails.
 * validate_agent_request fixes the order: message and attachments, skills and ids, history, then
 * the operation, its scope and the canvas edit. Small predicates for character sets, hashes and
 * number ranges are shared by the larger checks, which add the error texts. Later checks build on
 * earlier ones: the receipts are compared with the skills found active just before, and the canvas
 * edit is compared with the operation.
 */
#include "ai/discovery/agent_request_validation.h"

#include "ai/discovery/motion_skills.h"
#include "ai/providers/provider_state.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace ai {

namespace {

bool ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `min` to `max` bytes, each an ASCII letter or digit or one of `punctuation`. A byte outside ASCII
// is never in a set, so any non-ASCII character fails.
bool in_set(std::string_view text, size_t min, size_t max, std::string_view punctuation)
{
    // The bounds count bytes and are inclusive; a minimum of 1 is what makes the callers refuse an
    // empty id.
    if (text.size() < min || text.size() > max) return false;
    return std::all_of(text.begin(), text.end(),
        [&](char c) { return ascii_alnum(c) || punctuation.find(c) != std::string_view::npos; });
}

bool clip_id_ok(std::string_view id)
{
    return in_set(id, 1, 160, "-.:_");
}

bool code_hash_ok(std::string_view hash)
{
    // Exactly 64 hexadecimal digits, in upper or lower case.
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool within(double value, double limit)
{
    // The limit is inclusive on both sides, so -1000 and 1000 both pass a limit of 1000.
    return std::isfinite(value) && std::abs(value) <= limit;
}

// Finite, greater than 0 (NaN fails the comparison) and at most `limit`.
bool positive_within(double value, double limit)
{
    return std::isfinite(value) && value > 0 && value <= limit;
}

Result<void> check_skill_selection(const model::MotionAgentRequest& request)
{
    // A request without a selection passes; the limits below apply to the constraint skills only.
    if (!request.skill_selection) return {};
    const auto& ids = request.skill_selection->constraint_skill_ids;
    if (ids.size() > 4) return fail("A maximum of four enforcement skills can be active.");
    // The set drops repeats, so three ids with one repeated give a size of 2 against 3.
    if (std::set<std::string_view>(ids.begin(), ids.end()).size() != ids.size())
        return fail("Enforcement skills must not contain duplicates.");
    // These two ids are refused whenever they are selected. validate_agent_request has already
    // turned away website profiles and video references, so the attachment each one needs cannot
    // be present at this point.
    if (std::find(ids.begin(), ids.end(), "strict-website-theme") != ids.end())
        return fail("Strict Website Theme Lock requires an attached managed website profile.");
    if (std::find(ids.begin(), ids.end(), "strict-video-reference") != ids.end())
        return fail("Strict Video Reference Lock requires an attached managed video reference.");
    return {};
}

bool receipt_matches(const model::ResolvedMotionSkill& receipt, const BuiltinMotionSkill& skill)
{
    constexpr std::string_view sources[] = {"auto", "attachment", "manual"};
    // Id, name and category must equal the built-in skill's, while the version is compared with a
    // literal that has to change together with the receipts. The fingerprint only has to be
    // non-blank.
    return receipt.id == skill.id && receipt.name == skill.title && receipt.category == skill.category
        && receipt.version == "2.0.0"
        && std::find(std::begin(sources), std::end(sources), receipt.source) != std::end(sources)
        && !text::is_blank(receipt.content_fingerprint);
}

Result<void> check_receipts(
    const model::MotionAgentRequest& request, const std::vector<const BuiltinMotionSkill*>& active)
{
    const auto& receipts = request.resolved_skills;
    // Receipts are optional: a request that carries none passes, whatever skills are active.
    if (receipts.empty()) return {};
    // Equal sizes make active[i] valid in the loop below. Receipts are matched by position, so the
    // same skills in another order fail.
    if (receipts.size() != active.size())
        return fail("The resolved motion skill receipt does not match the desktop runtime.");
    for (size_t i = 0; i < receipts.size(); ++i)
        if (!receipt_matches(receipts[i], *active[i]))
            return fail("The resolved motion skill receipt is stale or invalid.");
    return {};
}

Result<void> check_operation(const model::AgentOperation& operation)
{
    if (const auto* create = std::get_if<model::AgentCreateOperation>(&operation.body)) {
        // The context scene is optional for a create operation, but a given id must be well
        // formed. Whether the scene exists is not looked up here.
        if (create->context_scene_id && !safe_scene_id(*create->context_scene_id))
            return fail("A create operation contains an invalid scene id.");
        return {};
    }
    // std::get throws when the body holds another alternative, so a new kind of operation needs
    // its own branch before this line.
    const auto& edit = std::get<model::AgentEditOperation>(operation.body);
    if (!safe_scene_id(edit.target_scene_id))
        return fail("An edit operation contains an invalid target scene id.");
    if (edit.expected_code_hash && !code_hash_ok(*edit.expected_code_hash))
        return fail("An edit operation contains an invalid code hash.");
    return {};
}

Result<void> check_scope(const std::optional<model::AgentRequestScope>& scope)
{
    if (!scope) return {};
    if (const auto* chat = std::get_if<model::AgentChatScope>(&scope->body)) {
        // Scene and clip are checked independently and either may be absent; the clip id has the
        // wider set, which also takes "." and ":".
        const bool scene_ok = !chat->selected_scene_id || safe_scene_id(*chat->selected_scene_id);
        const bool clip_ok = !chat->selected_clip_id || clip_id_ok(*chat->selected_clip_id);
        if (!scene_ok || !clip_ok) return fail("The chat selection scope is invalid.");
        return {};
    }
    // Everything but a chat scope is taken to be a locked edit; std::get would throw on a further
    // alternative.
    const auto& locked = std::get<model::AgentLockedEditScope>(scope->body);
    if (!safe_scene_id(locked.target_scene_id)
        || (locked.expected_code_hash && !code_hash_ok(*locked.expected_code_hash)))
        return fail("The locked edit scope is invalid.");
    return {};
}

bool point_ok(const std::optional<model::PixiCanvasEditPoint>& point)
{
    // An absent point passes; a present one needs both coordinates finite and within the limit,
    // and may be negative.
    return !point || (within(point->x, 10'000'000) && within(point->y, 10'000'000));
}

Result<void> check_object_edit(const model::PixiCanvasObjectEdit& edit)
{
    constexpr std::string_view kinds[] = {"text", "image", "shape", "group", "container"};
    // A handle takes letters, digits and "_" only, so "title_1" passes and "title-1" does not.
    if (!in_set(edit.selected_handle, 1, 80, "_")
        || std::find(std::begin(kinds), std::end(kinds), edit.selected_kind) == std::end(kinds))
        return fail("A visual edit contains an invalid selected object.");
    if (text::is_blank(edit.instruction) || edit.instruction.size() > 8'000)
        return fail("A visual edit object instruction is invalid.");
    // TRY passes on the rectangle's own error text, so the messages from here stay the same as
    // those of the public check.
    TRY(validate_canvas_edit_rect(edit.bounds_before));
    TRY(validate_canvas_edit_rect(edit.bounds_after));
    // Each rotation is optional and checked on its own, so an edit may carry just one of the two.
    for (const auto& rotation : {edit.rotation_before, edit.rotation_after})
        if (rotation && !within(*rotation, 1'000)) return fail("A visual edit contains an invalid rotation.");
    for (const auto* point : {&edit.local_position_before, &edit.local_position_after,
             &edit.local_scale_before, &edit.local_scale_after})
        if (!point_ok(*point)) return fail("A visual edit contains invalid local geometry.");
    // Pointers in the list avoid copying the texts. An absent or empty text passes, and the limit
    // counts bytes.
    for (const auto* value : {&edit.text_before, &edit.text_after})
        if (*value && (*value)->size() > 20'000) return fail("A visual edit contains too much text.");
    return {};
}

bool code_path_ok(std::string_view path)
{
    // Subfolders are allowed, as in "code/intro/a.js". Two dots in a row are refused wherever they
    // stand, even inside a name such as "code/a..b.js".
    return path.size() >= 5 && path.size() <= 240 && path.starts_with("code/") && path.ends_with(".js")
        && path.find("..") == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

Result<void> check_visual_edit(const model::MotionAgentRequest& request)
{
    // Null for a create operation, which the checks below rely on to tell the two kinds apart.
    const auto* edit = std::get_if<model::AgentEditOperation>(&request.operation.body);
    if (!request.visual_edit) {
        // A canvas edit and its payload must come together: this catches the operation without the
        // payload, and the checks further down catch the payload without the operation.
        if (edit && edit->source == model::AgentEditOperationSource::Canvas)
            return fail("A canvas edit operation requires a visual edit payload.");
        return {};
    }
    const auto& visual = *request.visual_edit;
    if (visual.kind != "pixiCanvas" || visual.selection_scope != "objects")
        return fail("The visual edit uses an unsupported contract.");
    if (!edit) return fail("A visual edit requires an edit operation.");
    // The operation's hash is optional, and an absent one never equals the payload's, so a canvas
    // edit must carry it in both places. The comparison is exact, so a difference in letter case
    // fails as well.
    if (edit->source != model::AgentEditOperationSource::Canvas || edit->target_scene_id != visual.scene_id
        || edit->expected_code_hash != visual.expected_code_hash)
        return fail("The visual edit operation does not match its target scene and code hash.");
    if (text::is_blank(visual.timeline_clip_id) || !clip_id_ok(visual.timeline_clip_id))
        return fail("The visual edit timeline clip id is invalid.");
    if (!positive_within(visual.canvas.width, 100'000) || !positive_within(visual.canvas.height, 100'000))
        return fail("The visual edit logical canvas is invalid.");
    // The bound is tighter than the 128 bytes of safe_scene_id: an id of 110 bytes passes
    // check_operation but stops here.
    if (!in_set(visual.scene_id, 1, 100, "-_")) return fail("The visual edit scene id is invalid.");
    if (!code_path_ok(visual.code_path)) return fail("The visual edit code path is invalid.");
    if (!code_hash_ok(visual.expected_code_hash)) return fail("The visual edit code hash is invalid.");
    if (text::is_blank(visual.summary) || visual.summary.size() > 1'000)
        return fail("The visual edit summary is invalid.");
    if (visual.object_edits.empty() || visual.object_edits.size() > 32)
        return fail("A visual edit must contain between 1 and 32 selected objects.");
    // The first bad object ends the check, and its error does not say which object it was.
    for (const auto& object : visual.object_edits)
        TRY(check_object_edit(object));
    return {};
}

} // namespace

bool safe_run_id(std::string_view id)
{
    return in_set(id, 1, 128, "-._");
}

bool safe_conversation_id(std::string_view id)
{
    return in_set(id, 1, 128, "-._");
}

bool safe_scene_id(std::string_view id)
{
    // Unlike run and conversation ids, a scene id may not contain a dot.
    return in_set(id, 1, 128, "-_");
}

Result<void> validate_canvas_edit_rect(const model::PixiCanvasEditRect& rect)
{
    // Positions may be negative, which lets an object lie partly off the canvas, but a width or
    // height of zero fails.
    if (!within(rect.x, 10'000'000) || !within(rect.y, 10'000'000) || !positive_within(rect.width, 10'000'000)
        || !positive_within(rect.height, 10'000'000))
        return fail("A visual edit contains invalid canvas geometry.");
    return {};
}

Result<void> validate_agent_request(const model::MotionAgentRequest& request)
{
    if (text::is_blank(request.message)) return fail("Enter a request for Kestrovan first.");
    if (request.message.size() > 50'000) return fail("The agent request is too long.");
    if (request.references.size() > 8)
        return fail("A maximum of eight visual references can be attached to one request.");
    // Website profiles and video references are refused before the skill selection is looked at,
    // so a request with an attachment gets the message about managed mode and not the one about a
    // missing attachment.
    if (request.website_profile_id)
        return fail("Website theme enforcement requires Kestrovan managed mode so the verified brand profile "
                    "can be hydrated.");
    for (const auto& reference : request.references)
        if (reference.type == "video")
            return fail("Video reference enforcement requires Kestrovan managed mode so the clip can be "
                        "analyzed into verified anchors.");
    TRY(check_skill_selection(request));
    if (!safe_run_id(request.run_id)) return fail("The agent run id contains unsupported characters.");
    if (request.conversation_id && !safe_conversation_id(*request.conversation_id))
        return fail("The agent conversation id contains unsupported characters.");
    if (!safe_model_id(request.model)) return fail("The model id contains unsupported characters.");
    // The active skills are worked out once, and a failure there ends the validation with its own
    // error. check_receipts then needs this list in its given order.
    const auto active = TRY(active_motion_skills(request));
    TRY(check_receipts(request, active));
    for (const auto& message : request.history)
        if (message.role != "user" && message.role != "assistant")
            return fail("Agent history contains an unsupported role.");
    // The operation comes before the canvas edit, so check_visual_edit compares against a target
    // id and hash whose form has already been checked.
    TRY(check_operation(request.operation));
    TRY(check_scope(request.request_scope));
    return check_visual_edit(request);
}

} // namespace ai
