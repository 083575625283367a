/*
 * A table of requests, each with the one text it should produce, checks the validation of agent
 * requests before a run. Nearly all cases start from a plain chat request or a complete canvas
 * edit, both valid, and change one detail, so a failure points at the rule concerned. A few break
 * two rules at once, or change two fields together, to pin which check comes first. A last test
 * compares the id checks directly.
 */
#include "ai/discovery/agent_request_validation.h"
#include "ai/discovery/motion_skills.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using Request = model::MotionAgentRequest;

const std::string hash_a(64, 'a');
// 32 letters and 32 digits make the required 64 characters, with the letters in upper case.
const std::string hash_upper = std::string(32, 'A') + std::string(32, '9');
// NaN makes each ordered comparison false, so a range check has to be written in a way that still
// refuses it.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The ids and the model use punctuation that is allowed for them: a dot in the conversation id, a
// slash and a colon in the model id. Cases with forbidden characters can then change just one
// field.
Request plain_request()
{
    Request request;
    request.run_id = "run-1";
    request.conversation_id = "conv.1";
    request.message = "Make the intro punchier";
    request.model = "anthropic/claude-sonnet:beta";
    request.operation.body = model::AgentCreateOperation {};
    return request;
}

// The bounds differ by 2 in x only. Optional parts such as rotation, local geometry and text stay
// unset, and an edit without them is valid.
model::PixiCanvasObjectEdit object_edit()
{
    return {.selected_handle = "title_1",
        .selected_kind = "text",
        .bounds_before = {10, 20, 300, 80},
        .bounds_after = {12, 20, 300, 80},
        .instruction = "Move it right"};
}

// A canvas edit that passes every check.
Request canvas_request()
{
    Request request = plain_request();
    // Source, scene id and hash have to agree with the visual edit below. A case that changes one
    // side only ends with the mismatch text and does not get to the later checks.
    request.operation.body = model::AgentEditOperation {.source = model::AgentEditOperationSource::Canvas,
        .target_scene_id = "intro",
        .expected_code_hash = hash_a};
    request.visual_edit = model::PixiCanvasVisualEditRequest {.kind = "pixiCanvas",
        .selection_scope = "objects",
        .timeline_clip_id = "clip:intro.1",
        .canvas = {1280, 720},
        .scene_id = "intro",
        .code_path = "code/intro.js",
        .expected_code_hash = hash_a,
        .summary = "Nudge the title",
        .object_edits = {object_edit()}};
    return request;
}

// Works only on a request that holds an edit operation; std::get throws for any other kind.
model::AgentEditOperation& edit_of(Request& request)
{
    return std::get<model::AgentEditOperation>(request.operation.body);
}

// Needs a visual edit with at least one object, as `canvas_request` provides; neither is checked
// here.
model::PixiCanvasObjectEdit& first_object(Request& request)
{
    return request.visual_edit->object_edits.front();
}

// Turns success into "ok", so accepted and refused requests can share one expected column.
std::string outcome(const Request& request)
{
    const auto result = ai::validate_agent_request(request);
    return result ? "ok" : result.error();
}

struct Case {
    std::string name;
    std::function<Request()> make;
    std::string expected;
};

// Keeps a function per case instead of a finished request, so each request is built anew when its
// case runs and no case sees another's changes.
std::vector<Case> cases()
{
    auto with = [](std::function<void(Request&)> change, std::function<Request()> base = plain_request) {
        // Captures by value, because `change` and `base` are parameters that are gone by the time
        // the case runs.
        return [=] {
            Request request = base();
            change(request);
            return request;
        };
    };
    // Referring to `with` is fine here, since `canvas` is called only inside this function; the
    // functions it returns hold their own copies.
    auto canvas = [&](std::function<void(Request&)> change) { return with(change, canvas_request); };
    // Each character takes three bytes in UTF-8, so the text has 20,000 characters but 60,000
    // bytes. Its refusal shows that the limit of 50,000 counts bytes.
    const std::string three_byte_chars = [] {
        std::string text;
        for (int i = 0; i < 20'000; ++i)
            text += "\u2014";
        return text;
    }();
    const model::MotionAgentReference image {
        .path = "a.png", .name = "a", .type = "image", .mime_type = "image/png"};
    // Sizes at a limit come in pairs, the last accepted and the first refused. For code paths,
    // "code/" has 5 bytes and ".js" has 3, so 232 letters give 240 bytes, which pass, and 233 give
    // 241, which do not.
    return {
        {"a plain chat request", plain_request, "ok"},
        {"a canvas edit", canvas_request, "ok"},
        {"blanks and line feeds", with([](Request& r) { r.message = " \n\t\n "; }),
            "Enter a request for Kestrovan first."},
        {"50,000 bytes", with([](Request& r) { r.message = std::string(50'000, 'x'); }), "ok"},
        {"50,001 bytes", with([](Request& r) { r.message = std::string(50'001, 'x'); }),
            "The agent request is too long."},
        {"20,000 three-byte characters", with([=](Request& r) { r.message = three_byte_chars; }),
            "The agent request is too long."},
        {"eight references", with([=](Request& r) { r.references.assign(8, image); }), "ok"},
        {"nine references", with([=](Request& r) { r.references.assign(9, image); }),
            "A maximum of eight visual references can be attached to one request."},
        {"nine references and a profile", with([=](Request& r) {
             // Breaks two rules at once; the expected text shows that the references are counted
             // before the profile is looked at.
             r.references.assign(9, image);
             r.website_profile_id = "p";
         }),
            "A maximum of eight visual references can be attached to one request."},
        {"a website profile", with([](Request& r) { r.website_profile_id = "p"; }),
            "Website theme enforcement requires Kestrovan managed mode so the verified brand profile can be "
            "hydrated."},
        {"a video reference", with([=](Request& r) {
             // Only the second reference is a video, so a check of the first one alone would miss
             // it.
             r.references = {image, image};
             r.references[1].type = "video";
         }),
            "Video reference enforcement requires Kestrovan managed mode so the clip can be analyzed into "
            "verified anchors."},
        {"a Video reference", with([=](Request& r) {
             // The type is matched exactly, so the capitalised word does not count as a video.
             r.references = {image};
             r.references[0].type = "Video";
         }),
            "ok"},
        {"five constraint ids", with([](Request& r) {
             // All five ids differ, so the refusal can only come from their number and not from
             // the rule on duplicates.
             r.skill_selection
                 = model::MotionSkillSelection {.constraint_skill_ids = {"a", "b", "c", "d", "e"}};
         }),
            "A maximum of four enforcement skills can be active."},
        {"two equal constraint ids", with([](Request& r) {
             r.skill_selection = model::MotionSkillSelection {.constraint_skill_ids = {"a", "a"}};
         }),
            "Enforcement skills must not contain duplicates."},
        {"the website lock", with([](Request& r) {
             // This lock needs a website profile, which the plain request does not have.
             r.skill_selection
                 = model::MotionSkillSelection {.constraint_skill_ids = {"strict-website-theme"}};
         }),
            "Strict Website Theme Lock requires an attached managed website profile."},
        {"the video lock", with([](Request& r) {
             r.skill_selection
                 = model::MotionSkillSelection {.constraint_skill_ids = {"strict-video-reference"}};
         }),
            "Strict Video Reference Lock requires an attached managed video reference."},
        {"a run id of 128 bytes", with([](Request& r) { r.run_id = std::string(128, 'r'); }), "ok"},
        {"a run id of 129 bytes", with([](Request& r) { r.run_id = std::string(129, 'r'); }),
            "The agent run id contains unsupported characters."},
        {"a run id with a blank", with([](Request& r) { r.run_id = "run 1"; }),
            "The agent run id contains unsupported characters."},
        {"a run id with a colon", with([](Request& r) { r.run_id = "run:1"; }),
            "The agent run id contains unsupported characters."},
        {"a run id with a non-ASCII letter", with([](Request& r) { r.run_id = "r\u00e9n"; }),
            "The agent run id contains unsupported characters."},
        {"an empty conversation id", with([](Request& r) { r.conversation_id = ""; }),
            "The agent conversation id contains unsupported characters."},
        {"a model id of 256 bytes", with([](Request& r) { r.model = std::string(256, 'm'); }), "ok"},
        {"a model id of 257 bytes", with([](Request& r) { r.model = std::string(257, 'm'); }),
            "The model id contains unsupported characters."},
        {"a model id with a scheme", with([](Request& r) { r.model = "http://evil/model"; }),
            "The model id contains unsupported characters."},
        {"a bad skill selection", with([](Request& r) {
             // Puts a skill of the style category in the domain slot. The error names both the
             // skill and the slot.
             r.skill_selection = model::MotionSkillSelection {
                 .mode = model::MotionSkillSelectionMode::Manual, .domain_skill_id = "swiss-kinetic"};
         }),
            "motion_skill_category_mismatch:swiss-kinetic:domain"},
        {"a matching receipt", with([](Request& r) {
             // The message is worded so that the runtime itself picks this skill; a receipt is
             // accepted only if it agrees with that choice.
             r.message = "a bold kinetic promo";
             r.resolved_skills = {{"swiss-kinetic", "Promo & Video Ads", "style", "2.0.0", "auto", "fp"}};
         }),
            "ok"},
        {"a receipt of another version", with([](Request& r) {
             // Differs from the accepted receipt only in the last digit of the version.
             r.message = "a bold kinetic promo";
             r.resolved_skills = {{"swiss-kinetic", "Promo & Video Ads", "style", "2.0.1", "auto", "fp"}};
         }),
            "The resolved motion skill receipt is stale or invalid."},
        {"a receipt from an unknown source", with([](Request& r) {
             r.message = "a bold kinetic promo";
             r.resolved_skills = {{"swiss-kinetic", "Promo & Video Ads", "style", "2.0.0", "guess", "fp"}};
         }),
            "The resolved motion skill receipt is stale or invalid."},
        {"a receipt with a blank fingerprint", with([](Request& r) {
             // A fingerprint of nothing but white space counts as missing.
             r.message = "a bold kinetic promo";
             r.resolved_skills = {{"swiss-kinetic", "Promo & Video Ads", "style", "2.0.0", "manual", " \n"}};
         }),
            "The resolved motion skill receipt is stale or invalid."},
        {"two receipts for one skill", with([](Request& r) {
             // Each receipt would pass on its own. The repeated one gets the text for a mismatch
             // with the runtime's choice, not the one for a stale receipt.
             r.message = "a bold kinetic promo";
             r.resolved_skills = {{"swiss-kinetic", "Promo & Video Ads", "style", "2.0.0", "auto", "fp"},
                 {"swiss-kinetic", "Promo & Video Ads", "style", "2.0.0", "auto", "fp"}};
         }),
            "The resolved motion skill receipt does not match the desktop runtime."},
        {"a third history role", with([](Request& r) {
             // The first entry is valid, so the check has to go past it to find the second.
             r.history = {{"user", "hi"}, {"system", "x"}};
         }),
            "Agent history contains an unsupported role."},
        {"a capitalised User", with([](Request& r) {
             r.history = {{"User", "hi"}};
         }),
            "Agent history contains an unsupported role."},
        {"a create with a bad context scene", with([](Request& r) {
             // The dot that run and conversation ids may contain is refused in a scene id.
             r.operation.body = model::AgentCreateOperation {.context_scene_id = "a.b"};
         }),
            "A create operation contains an invalid scene id."},
        {"an edit with a bad target",
            with([](Request& r) { r.operation.body = model::AgentEditOperation {.target_scene_id = ""}; }),
            "An edit operation contains an invalid target scene id."},
        {"an edit with a short hash", with([](Request& r) {
             r.operation.body
                 = model::AgentEditOperation {.target_scene_id = "s", .expected_code_hash = "abc"};
         }),
            "An edit operation contains an invalid code hash."},
        {"an edit with an upper-case hash", with([=](Request& r) {
             // Hex digits are accepted in either case, so a hash need not be converted to lower
             // case first.
             r.operation.body
                 = model::AgentEditOperation {.target_scene_id = "s", .expected_code_hash = hash_upper};
         }),
            "ok"},
        {"a chat scope with a clip id with a colon", with([](Request& r) {
             // A clip id may hold a colon, which the run id check refuses.
             r.request_scope = model::AgentRequestScope {
                 model::AgentChatScope {.selected_scene_id = "s", .selected_clip_id = "clip:1"}};
         }),
            "ok"},
        {"a chat scope with a clip id of 161 bytes", with([](Request& r) {
             r.request_scope = model::AgentRequestScope {
                 model::AgentChatScope {.selected_clip_id = std::string(161, 'c')}};
         }),
            "The chat selection scope is invalid."},
        {"a chat scope with a bad scene", with([](Request& r) {
             r.request_scope = model::AgentRequestScope {model::AgentChatScope {.selected_scene_id = "s.1"}};
         }),
            "The chat selection scope is invalid."},
        {"a locked edit with a bad hash", with([](Request& r) {
             // The length of 64 is right, but "g" is not a hex digit.
             r.request_scope = model::AgentRequestScope {model::AgentLockedEditScope {
                 .target_scene_id = "s", .expected_code_hash = std::string(64, 'g')}};
         }),
            "The locked edit scope is invalid."},
        {"a canvas edit without its payload", with([=](Request& r) {
             // The source alone decides that a payload is needed; the hash is left unset and is
             // not what gets reported.
             r.operation.body = model::AgentEditOperation {
                 .source = model::AgentEditOperationSource::Canvas, .target_scene_id = "s"};
         }),
            "A canvas edit operation requires a visual edit payload."},
        {"another contract", canvas([](Request& r) { r.visual_edit->selection_scope = "scene"; }),
            "The visual edit uses an unsupported contract."},
        {"a visual edit on a create",
            canvas([](Request& r) { r.operation.body = model::AgentCreateOperation {}; }),
            "A visual edit requires an edit operation."},
        {"an operation without a hash", canvas([](Request& r) { edit_of(r).expected_code_hash.reset(); }),
            "The visual edit operation does not match its target scene and code hash."},
        {"an operation on another scene", canvas([](Request& r) { edit_of(r).target_scene_id = "outro"; }),
            "The visual edit operation does not match its target scene and code hash."},
        {"an operation from the inspector",
            canvas([](Request& r) { edit_of(r).source = model::AgentEditOperationSource::SceneInspector; }),
            "The visual edit operation does not match its target scene and code hash."},
        {"a blank clip id", canvas([](Request& r) { r.visual_edit->timeline_clip_id = "  "; }),
            "The visual edit timeline clip id is invalid."},
        {"a canvas of width 0", canvas([](Request& r) { r.visual_edit->canvas.width = 0; }),
            "The visual edit logical canvas is invalid."},
        {"a canvas just over 100,000", canvas([](Request& r) { r.visual_edit->canvas.width = 100'000.01; }),
            "The visual edit logical canvas is invalid."},
        {"a canvas height of NaN", canvas([](Request& r) { r.visual_edit->canvas.height = nan_value; }),
            "The visual edit logical canvas is invalid."},
        {"a canvas of 100,000 square", canvas([](Request& r) {
             // The limit itself is allowed for both edges, while 100,000.01 in the case above is
             // refused.
             r.visual_edit->canvas = {100'000, 100'000};
         }),
            "ok"},
        {"a scene id of 101 bytes", canvas([](Request& r) {
             // Both sides get the same long id; otherwise the mismatch check would answer first.
             // The limit here is tighter than in `safe_scene_id`, which accepts 128 bytes.
             r.visual_edit->scene_id = std::string(101, 's');
             edit_of(r).target_scene_id = std::string(101, 's');
         }),
            "The visual edit scene id is invalid."},
        {"a code path with ..", canvas([](Request& r) { r.visual_edit->code_path = "code/../intro.js"; }),
            "The visual edit code path is invalid."},
        {"a code path with a backslash",
            canvas([](Request& r) { r.visual_edit->code_path = "code/a\\b.js"; }),
            "The visual edit code path is invalid."},
        {"a code path in another folder",
            canvas([](Request& r) { r.visual_edit->code_path = "scenes/intro.js"; }),
            "The visual edit code path is invalid."},
        {"a code path of another kind",
            canvas([](Request& r) { r.visual_edit->code_path = "code/intro.ts"; }),
            "The visual edit code path is invalid."},
        {"a code path of 240 bytes",
            canvas([](Request& r) { r.visual_edit->code_path = "code/" + std::string(232, 'a') + ".js"; }),
            "ok"},
        {"a code path of 241 bytes",
            canvas([](Request& r) { r.visual_edit->code_path = "code/" + std::string(233, 'a') + ".js"; }),
            "The visual edit code path is invalid."},
        {"a blank summary", canvas([](Request& r) { r.visual_edit->summary = "\n"; }),
            "The visual edit summary is invalid."},
        {"no object edits", canvas([](Request& r) { r.visual_edit->object_edits.clear(); }),
            "A visual edit must contain between 1 and 32 selected objects."},
        {"33 object edits", canvas([](Request& r) { r.visual_edit->object_edits.assign(33, object_edit()); }),
            "A visual edit must contain between 1 and 32 selected objects."},
        {"32 object edits", canvas([](Request& r) { r.visual_edit->object_edits.assign(32, object_edit()); }),
            "ok"},
        {"a handle with a dash", canvas([](Request& r) { first_object(r).selected_handle = "title-1"; }),
            "A visual edit contains an invalid selected object."},
        {"an unknown kind", canvas([](Request& r) { first_object(r).selected_kind = "sprite"; }),
            "A visual edit contains an invalid selected object."},
        {"a blank instruction", canvas([](Request& r) { first_object(r).instruction = " "; }),
            "A visual edit object instruction is invalid."},
        {"bounds of width 0", canvas([](Request& r) { first_object(r).bounds_after.width = 0; }),
            "A visual edit contains invalid canvas geometry."},
        {"bounds at x = -10,000,000",
            canvas([](Request& r) { first_object(r).bounds_before.x = -10'000'000; }), "ok"},
        {"bounds with an infinite y", canvas([](Request& r) { first_object(r).bounds_before.y = infinity; }),
            "A visual edit contains invalid canvas geometry."},
        {"a rotation of 1,000", canvas([](Request& r) { first_object(r).rotation_after = 1'000; }), "ok"},
        {"a rotation just over 1,000", canvas([](Request& r) { first_object(r).rotation_before = 1'000.5; }),
            "A visual edit contains an invalid rotation."},
        {"a local scale of 0 and below", canvas([](Request& r) {
             // Unlike the width of the bounds, a local scale may be zero or negative.
             first_object(r).local_scale_before = model::PixiCanvasEditPoint {0, -2};
         }),
            "ok"},
        {"a local position of NaN", canvas([](Request& r) {
             first_object(r).local_position_after = model::PixiCanvasEditPoint {nan_value, 0};
         }),
            "A visual edit contains invalid local geometry."},
        {"a text of 20,000 bytes",
            canvas([](Request& r) { first_object(r).text_after = std::string(20'000, 't'); }), "ok"},
        {"a text of 20,001 bytes",
            canvas([](Request& r) { first_object(r).text_after = std::string(20'001, 't'); }),
            "A visual edit contains too much text."},
    };
}

TEST(AgentRequestValidation, ChecksRunInTheirOrderAndTheFirstFailureWins)
{
    // The table is a temporary that the loop keeps alive to its end, and the case's name is
    // printed on failure because many cases share the same expected text.
    for (const auto& c : cases())
        EXPECT_EQ(outcome(c.make()), c.expected) << c.name;
}

TEST(AgentRequestValidation, IdentifierSetsDifferInTheirPunctuation)
{
    // One string goes through three checks: the dot is fine in run and conversation ids but not in
    // scene ids.
    EXPECT_TRUE(ai::safe_run_id("a-b.c_d"));
    EXPECT_TRUE(ai::safe_conversation_id("a-b.c_d"));
    EXPECT_FALSE(ai::safe_scene_id("a-b.c_d"));
    // Without the dot the length alone decides: 128 bytes pass, 129 do not, and an empty id is
    // refused as well.
    EXPECT_TRUE(ai::safe_scene_id(std::string(128, 's')));
    EXPECT_FALSE(ai::safe_scene_id(std::string(129, 's')));
    EXPECT_FALSE(ai::safe_scene_id(""));
}

} // namespace
