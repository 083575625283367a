/*
 * Checks the built-in table of motion skills and the functions that pick from it and turn the
 * picks into prompt text. Lookup by id comes first, then the scoring that chooses a skill from the
 * words of a message, then active_motion_skills, which combines a user's selection, the automatic
 * choice and the constraints brought in by references. The last tests cover the blocks added to
 * role instructions and the ids read back from contracts. Table order matters throughout, because
 * equal scores go to the earlier row. The scoring is also compared with a plain search written out
 * here.
 */
#include "ai/discovery/motion_skills.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <set>

namespace {

using ai::BuiltinMotionSkill;

// Leaves selection, website profile and references unset, so by itself such a request gets the
// automatic choice made from its message.
model::MotionAgentRequest request_with(std::string message)
{
    model::MotionAgentRequest request;
    request.run_id = "run-1";
    request.message = std::move(message);
    request.model = "vendor/model";
    return request;
}

// Copies the ids into strings so that they can be joined and compared as text; the order of the
// skills is kept.
std::vector<std::string> ids_of(const std::vector<const BuiltinMotionSkill*>& skills)
{
    std::vector<std::string> ids;
    for (const auto* skill : skills)
        ids.emplace_back(skill->id);
    return ids;
}

TEST(BuiltinMotionSkills, TheTableHoldsTwentyOneWellFormedRowsInItsOrder)
{
    const auto skills = ai::builtin_motion_skills();
    ASSERT_EQ(skills.size(), 21u);
    // The order is part of the check because the automatic choice settles equal scores by it.
    const std::vector<std::string> expected = {"saas-website-ads", "vox-editorial", "swiss-kinetic",
        "linear-dark-spatial", "sys-architecture-flow", "math-manim-precision", "corporate-safety-compliance",
        "kids-playful-storybook", "mixed-media-collage", "neo-brutalist-pop", "isometric-infra-grid",
        "cyber-crt-glitch", "acid-y2k-chrome", "risograph-print-motion", "tactile-clay-3d",
        "rubber-hose-cartoon", "psychedelic-liquid-groove", "memphis-geometric-pop", "anime-action-impact",
        "strict-website-theme", "strict-video-reference"};
    std::vector<std::string> ids;
    for (const auto& skill : skills) {
        ids.emplace_back(skill.id);
        // These three are the whole set of categories. No row is a "format", which matters for the
        // selection tests below.
        EXPECT_TRUE(
            skill.category == "style" || skill.category == "domain" || skill.category == "constraint");
        EXPECT_FALSE(skill.keywords.empty()) << skill.id;
        EXPECT_FALSE(skill.direction.empty()) << skill.id;
        EXPECT_FALSE(skill.visual.empty()) << skill.id;
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(ai::builtin_motion_skill("vox-editorial")->title, "Documentary Explainer");
    EXPECT_EQ(ai::builtin_motion_skill("sys-architecture-flow")->category, "domain");
    // Ids are matched with their case, and an unknown id gives a null pointer instead of an error.
    EXPECT_EQ(ai::builtin_motion_skill("Vox-Editorial"), nullptr);
}

// The texts are the skills' contract with the models; a digest over every id, title, category and
// both texts catches a changed byte anywhere, and two texts are spelled out as a readable sample.
TEST(BuiltinMotionSkills, TheTextsAreByteExact)
{
    // The dash between 8 and 12 is U+2013, three bytes in UTF-8, so an edit that swaps in a plain
    // hyphen changes both size and digest.
    EXPECT_EQ(ai::builtin_motion_skill("risograph-print-motion")->visual,
        "Use translucent spot-color containers, paper grain, bounded halftone grids, single-ink small text, "
        "and "
        "8\u201312fps stepped plate motion. Avoid gradients, glass, and glow.");
    EXPECT_EQ(ai::builtin_motion_skill("swiss-kinetic")->direction,
        "Use a bold Swiss grid, oversized kinetic type, sharp hierarchy, rhythmic reveals, and concise ad "
        "pacing.");
    std::string all;
    for (const auto& skill : ai::builtin_motion_skills()) {
        // A line feed after each part keeps the borders visible to the digest, so text moved from
        // one field to the next is noticed. Keywords are not part of it.
        for (const auto part : {skill.id, skill.title, skill.category, skill.direction, skill.visual}) {
            all += part;
            all += '\n';
        }
    }
    // The 8176 bytes include 105 line feeds, five for each of 21 rows. Checked apart from the
    // digest, the size tells whether a change altered the length.
    EXPECT_EQ(all.size(), 8176u);
    EXPECT_EQ(crypto::sha256_hex(all), "137508cd8a0c185aa49c568a5b346ea586f4fcfe627cd0945d78866b6148a34f");
}

TEST(BuiltinMotionSkills, CheckedLookupNamesTheUnknownIdOrTheExpectedCategory)
{
    EXPECT_EQ(ai::checked_motion_skill("swiss-kinetic", "style").value()->id, "swiss-kinetic");
    EXPECT_EQ(
        ai::checked_motion_skill("no-such-skill", "style").error(), "motion_skill_unknown:no-such-skill");
    // The last part of the message is the category that was asked for; the row itself is a style.
    EXPECT_EQ(ai::checked_motion_skill("swiss-kinetic", "domain").error(),
        "motion_skill_category_mismatch:swiss-kinetic:domain");
}

TEST(BuiltinMotionSkills, TheSearchFormKeepsAsciiLettersAndDigitsAsLowerCaseWords)
{
    // Anything other than an ASCII letter or digit separates words, and a run of such characters
    // leaves one space, or none at the ends. The accented letter in the third row is dropped this
    // way, so "Café Y2K" becomes "caf y2k".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Launch-ready SaaS ads!", "launch ready saas ads"},
        {"  --  ", ""},
        {"Caf\u00e9 Y2K", "caf y2k"},
        {"deep-dive", "deep dive"},
        {"Math & Science Proofs", "math science proofs"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(ai::normalized_motion_skill_search(input), expected) << input;
}

TEST(BuiltinMotionSkills, TheAutomaticChoiceScoresIdsTitlesAndKeywordsInTableOrder)
{
    struct Case {
        std::string message;
        std::string expected; // empty: no skill
    };
    const std::vector<Case> cases = {
        {"Math & Science Proofs", "math-manim-precision"},
        {"make it beautiful", ""},
        // The first, second and fourth rows score 10 each ("saas", "explainer"): the first wins.
        {"A saas explainer for investors", "saas-website-ads"},
        {"an explainer about saas", "saas-website-ads"},
        {"saas", "saas-website-ads"},
        // A keyword of several words counts 18, a single word 10.
        {"a deep-dive into the product", "vox-editorial"},
        {"a documentary about the product", "saas-website-ads"},
        // Constraint rows never win, however well their keywords match.
        {"brand lock shot match reference lock", ""},
        {"use the swiss kinetic look", "swiss-kinetic"},
        {"Tactile Clay & Squishy 3D", "tactile-clay-3d"},
    };
    for (const auto& c : cases) {
        const auto* chosen = ai::auto_motion_skill(c.message);
        // A null result means no skill scored, shown as the empty string the table uses for it.
        EXPECT_EQ(chosen ? std::string(chosen->id) : std::string(), c.expected) << c.message;
    }
}

// The choice as first written: each skill's padded terms searched for in the padded request.
const BuiltinMotionSkill* chosen_by_searching(std::string_view message)
{
    const std::string request = ai::normalized_motion_skill_search(message);
    // The spaces around request and term make a term match whole words: "saas" is found in " a
    // saas ad " but not in " saasy ad ".
    const std::string padded = " " + request + " ";
    const auto found = [&](std::string_view text) {
        return padded.find(" " + ai::normalized_motion_skill_search(text) + " ") != std::string::npos;
    };
    const BuiltinMotionSkill* best = nullptr;
    // Starting at zero with a strict comparison below gives two rules: a skill without a match is
    // never chosen, and a tie stays with the earlier row.
    uint32_t best_score = 0;
    for (const auto& skill : ai::builtin_motion_skills()) {
        if (skill.category == "constraint") continue;
        const std::string id = ai::normalized_motion_skill_search(skill.id);
        const std::string title = ai::normalized_motion_skill_search(skill.title);
        // The bonus is for a request that consists of nothing but the id or title, and it adds to
        // the points below: "swiss kinetic" gets 100 here and 40 for containing the id, 140 before
        // title and keywords.
        uint32_t score = request == id || request == title ? 100 : 0;
        if (found(skill.id)) score += 40;
        // An empty title would pad to two spaces, which is also what an empty request pads to, so
        // without this test it would count as found.
        if (!title.empty() && found(skill.title)) score += 35;
        for (const auto keyword : skill.keywords) {
            const std::string words = ai::normalized_motion_skill_search(keyword);
            // A space left after normalizing marks a keyword of several words, so "deep-dive"
            // counts as two. A keyword scores once however often the request repeats it.
            if (!words.empty() && found(keyword)) score += words.find(' ') != std::string::npos ? 18 : 10;
        }
        if (score > best_score) {
            best = &skill;
            best_score = score;
        }
    }
    return best;
}

TEST(BuiltinMotionSkills, TheAutomaticChoiceIsTheOneThatSearchingEveryTermInTheRequestGives)
{
    // Every term alone, in a sentence, twice, run into its neighbours, and next to every other
    // skill's terms, plus some messages of no term at all.
    std::vector<std::string> terms;
    for (const auto& skill : ai::builtin_motion_skills()) {
        terms.emplace_back(skill.id);
        terms.emplace_back(skill.title);
        for (const auto keyword : skill.keywords)
            terms.emplace_back(keyword);
    }
    // The first three normalize to nothing, which tries the empty request against every term.
    std::vector<std::string> messages {"", " ", "!!", "make it beautiful", "a b c d e f g h"};
    for (size_t i = 0; i < terms.size(); ++i) {
        const std::string& term = terms[i];
        // Stepping by seven picks a partner from elsewhere in the list instead of a neighbour:
        // term 0 is paired with 3, term 1 with 10. The remainder keeps the index in range.
        const std::string& other = terms[(i * 7 + 3) % terms.size()];
        messages.push_back(term);
        messages.push_back("Please make a " + term + " video.");
        messages.push_back(term + ", " + term + "!");
        // Without a space the last word of one term and the first of the other merge, so a match
        // that ignored word borders would show up here.
        messages.push_back(term + other);
        messages.push_back(other + " then " + term + " and " + terms[(i + 1) % terms.size()]);
    }
    for (const auto& message : messages) {
        const auto* chosen = ai::auto_motion_skill(message);
        const auto* expected = chosen_by_searching(message);
        // Both sides point into the same table or are null, so comparing ids is enough and gives a
        // readable failure.
        EXPECT_EQ(chosen ? chosen->id : "(none)", expected ? expected->id : "(none)") << message;
    }
}

TEST(BuiltinMotionSkills, ActiveSkillsFollowTheSelectionAndTheAttachedReferences)
{
    using Mode = model::MotionSkillSelectionMode;
    // A row holds what differs between requests; the message is the same for all of them and leads
    // to swiss-kinetic when the choice is automatic.
    struct Case {
        std::string name;
        std::optional<model::MotionSkillSelection> selection;
        bool website_profile = false;
        std::vector<std::string> reference_types {};
        std::string expected; // ids joined by ",", or "!" + error
    };
    const std::string long_id(81, 'a');
    // After the mode a selection lists a domain id, a style id, a format id and the constraint
    // ids. No row has the category format, so a known id given there is a mismatch. Auto mode does
    // not look its primary ids up, yet still refuses two of them. Constraint ids are checked in
    // that mode too, first for their characters and length, then in the table. A constraint named
    // twice, or both named and implied, appears once.
    const std::vector<Case> cases = {
        {"no selection takes the automatic choice", std::nullopt, false, {}, "swiss-kinetic"},
        {"manual mode looks the primary up",
            model::MotionSkillSelection {Mode::Manual, "sys-architecture-flow"}, false, {},
            "sys-architecture-flow"},
        {"manual mode with two primaries",
            model::MotionSkillSelection {Mode::Manual, "sys-architecture-flow", "swiss-kinetic"}, false, {},
            "!Select only one primary motion skill per run."},
        {"a primary of the wrong category", model::MotionSkillSelection {Mode::Manual, "swiss-kinetic"},
            false, {}, "!motion_skill_category_mismatch:swiss-kinetic:domain"},
        {"a format id never resolves",
            model::MotionSkillSelection {Mode::Manual, std::nullopt, std::nullopt, "swiss-kinetic"}, false,
            {}, "!motion_skill_category_mismatch:swiss-kinetic:format"},
        {"auto mode with two primaries",
            model::MotionSkillSelection {Mode::Auto, "sys-architecture-flow", "swiss-kinetic"}, false, {},
            "!Select only one primary motion skill per run."},
        {"auto mode ignores its primary ids", model::MotionSkillSelection {Mode::Auto, "no-such-skill"},
            false, {}, "swiss-kinetic"},
        {"a constraint id in capitals",
            model::MotionSkillSelection {Mode::Auto, {}, {}, {}, {"Strict-Website-Theme"}}, false, {},
            "!A motion skill id contains unsupported characters."},
        {"a constraint id of 81 characters", model::MotionSkillSelection {Mode::Auto, {}, {}, {}, {long_id}},
            false, {}, "!A motion skill id contains unsupported characters."},
        {"an unknown constraint", model::MotionSkillSelection {Mode::Auto, {}, {}, {}, {"no-such-lock"}},
            false, {}, "!motion_skill_unknown:no-such-lock"},
        {"a style as a constraint", model::MotionSkillSelection {Mode::Auto, {}, {}, {}, {"swiss-kinetic"}},
            false, {}, "!motion_skill_category_mismatch:swiss-kinetic:constraint"},
        {"a website profile and the same constraint give it once",
            model::MotionSkillSelection {Mode::Auto, {}, {}, {}, {"strict-website-theme"}}, true, {},
            "swiss-kinetic,strict-website-theme"},
        {"video references add their lock once", std::nullopt, false, {"video", "image", "video"},
            "swiss-kinetic,strict-video-reference"},
        {"a capitalised video type adds nothing", std::nullopt, false, {"Video"}, "swiss-kinetic"},
    };
    for (const auto& c : cases) {
        auto request = request_with("a bold kinetic promo");
        request.skill_selection = c.selection;
        // Having a profile id is what brings in the website constraint; the message does not
        // mention it.
        if (c.website_profile) request.website_profile_id = "profile-1";
        // The MIME type is the same for every reference, so only the type field can decide whether
        // the video lock is added, and "Video" with a capital does not count.
        for (const auto& type : c.reference_types)
            request.references.push_back(
                {.path = "refs/a", .name = "a", .type = type, .mime_type = "video/mp4"});
        const auto active = ai::active_motion_skills(request);
        std::string got;
        if (!active) {
            got = "!" + active.error();
        } else {
            // Joined in the order returned, so a row also checks that the primary skill comes
            // before the constraints.
            for (const auto& id : ids_of(*active))
                got += (got.empty() ? "" : ",") + id;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(BuiltinMotionSkills, AMessageWithoutAnyKnownWordHasNoActiveSkill)
{
    auto active = ai::active_motion_skills(request_with("hello there"));
    // Finding no skill is a success with an empty list and not an error.
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->empty());
}

TEST(BuiltinMotionSkills, RoleInstructionsAppendOneTrustedBlockPerKnownSkill)
{
    // The middle id is unknown and must vanish without leaving an empty block or a second blank
    // line between its neighbours.
    const std::vector<std::string> ids = {"swiss-kinetic", "no-such-skill", "strict-video-reference"};
    const std::string swiss = "[Active style skill: Promo & Video Ads (swiss-kinetic)]\n";
    const std::string video
        = "[Active constraint skill: Strict Video Reference Lock (strict-video-reference)]\n";
    const auto* swiss_row = ai::builtin_motion_skill("swiss-kinetic");
    const auto* video_row = ai::builtin_motion_skill("strict-video-reference");
    // The role "writer" gets the visual text of a skill. The closing line for the whole section
    // follows the last block directly, while blocks are a blank line apart.
    EXPECT_EQ(ai::role_instructions_with_motion_skills("Be a writer.", ids, "writer"),
        "Be a writer.\n\n[Trusted Active Motion Skills]\n" + swiss + std::string(swiss_row->visual)
            + "\n[End active style skill]\n\n" + video + std::string(video_row->visual)
            + "\n[End active constraint skill]\n[End Trusted Active Motion Skills]");
    // Other roles get the direction text. The comparison keeps case, so "Writer" with a capital
    // falls in this group.
    for (const std::string role : {"Writer", "director"})
        EXPECT_EQ(ai::role_instructions_with_motion_skills("P", ids, role),
            "P\n\n[Trusted Active Motion Skills]\n" + swiss + std::string(swiss_row->direction)
                + "\n[End active style skill]\n\n" + video + std::string(video_row->direction)
                + "\n[End active constraint skill]\n[End Trusted Active Motion Skills]")
            << role;
    // When no id is known the instructions come back unchanged, without an empty section around
    // nothing.
    const std::vector<std::string> unknown = {"nothing", "Swiss-Kinetic"};
    EXPECT_EQ(ai::role_instructions_with_motion_skills("P", unknown, "writer"), "P");
    EXPECT_EQ(ai::role_instructions_with_motion_skills("P", {}, "writer"), "P");
}

TEST(BuiltinMotionSkills, ContractSkillIdsKeepKnownStringIdsInArrayOrder)
{
    // An entry counts if it is an object whose id is a string naming a known skill. The number,
    // the missing id, the unknown name and the bare string are skipped. Repeats are kept, so
    // swiss-kinetic comes out twice.
    const json::Value skills = json::Array {json::Object {{"id", "swiss-kinetic"}}, json::Object {{"id", 5}},
        json::Object {{"name", "x"}}, json::Object {{"id", "unknown"}}, "vox-editorial",
        json::Object {{"id", "vox-editorial"}}, json::Object {{"id", "swiss-kinetic"}}};
    EXPECT_EQ(ai::motion_skill_ids_from_contracts(skills),
        (std::vector<std::string> {"swiss-kinetic", "vox-editorial", "swiss-kinetic"}));
    // A null value in place of the array gives an empty list.
    EXPECT_TRUE(ai::motion_skill_ids_from_contracts(json::Value()).empty());
}

} // namespace
