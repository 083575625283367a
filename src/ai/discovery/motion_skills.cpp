/*
 * Picks the motion skills that apply to a request and turns skills into prompt text. A search
 * index built from the constant table lets auto_motion_skill score a message by the ids, titles
 * and keywords it contains; message and terms must pass through the same normalization to match.
 * active_motion_skills combines that choice or a manual selection with constraint skills and
 * returns pointers into the table. role_instructions_with_motion_skills starts from ids instead,
 * looks them up and appends one text of each skill to a preamble, and
 * motion_skill_ids_from_contracts recovers such ids from JSON.
 */
#include "ai/discovery/motion_skills.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ai {

namespace {

// Keywords that name companies, products or people are left out: they only widen the automatic
// choice, and a shipped list of trademarks would need care of its own.
constexpr std::string_view k_saas_website_ads[] = {"saas", "website", "landing-page", "product", "marketing",
    "launch", "conversion", "b2b", "features", "cta", "software", "startup", "app"};
// Keywords match whole words only: "maps" counts in "old maps", but "map" earns nothing.
// "deep-dive" is normalized to two words and earns 18 points where "news" earns 10.
constexpr std::string_view k_vox_editorial[] = {"documentary", "explainer", "journalism", "news", "maps",
    "paper", "editorial", "history", "deep-dive", "investigative", "geopolitics"};
// Shares "launch" with the saas-website-ads list, and a tie goes to the earlier skill. "launch"
// alone therefore picks saas-website-ads, while "bold launch" gives this skill 20 points against
// 10.
constexpr std::string_view k_swiss_kinetic[] = {"ads", "promo", "advertising", "hype", "launch", "bold",
    "fast", "stomp", "kinetic", "swiss", "social", "typography", "streetwear"};
// "saas", "product", "software" and "app" also stand in the saas-website-ads list, so "software
// app" ties at 20 and goes to that earlier skill. "dark software app" gives this one 30 and wins.
constexpr std::string_view k_linear_dark_spatial[] = {"tech", "saas", "product", "software", "dark",
    "devtool", "app", "dashboard", "developer", "glassmorphism", "telemetry"};
constexpr std::string_view k_sys_architecture_flow[] = {"architecture", "system", "cloud", "diagram",
    "backend", "flowchart", "infrastructure", "devops", "microservices", "database"};
// A phrase and a word inside it both count: "data science" earns 18 for the phrase and 10 for
// "science", 28 in all, against 10 for the "data" of isometric-infra-grid.
constexpr std::string_view k_math_manim_precision[] = {"math", "science", "physics", "geometry", "calculus",
    "formula", "coordinates", "stem", "academic", "education", "linear-algebra", "data-science"};
constexpr std::string_view k_corporate_safety_compliance[]
    = {"safety", "training", "workplace", "compliance", "hr", "osha", "iso", "corporate", "hazard",
        "onboarding", "protocol", "health-and-safety", "incident-prevention"};
// "education" also belongs to math-manim-precision, which stands earlier, so that word alone does
// not pick this skill; "kids education" does, with 20 points to 10.
constexpr std::string_view k_kids_playful_storybook[] = {"kids", "children", "preschool", "education",
    "playful", "bouncy", "storybook", "learning", "elementary", "cartoon", "kindergarten"};
// "gen-z" matches both "Gen Z" and "gen-z", since the hyphen is normalized to a space, but not
// "genz".
constexpr std::string_view k_mixed_media_collage[] = {"collage", "scrapbook", "mixed-media", "paper",
    "stop-motion", "gen-z", "social", "creator", "analog", "indie", "cutout"};
constexpr std::string_view k_neo_brutalist_pop[] = {"brutalist", "neo-brutalism", "pop", "ads", "promo",
    "high-contrast", "stickers", "retro-pop", "creator", "bold"};
// "3d" alone also scores for tactile-clay-3d; this skill stands first and wins the tie, while
// "clay 3d" goes to the other with 20 to 10.
constexpr std::string_view k_isometric_infra_grid[] = {"isometric", "infrastructure", "cloud", "3d",
    "faux-3d", "vector", "data", "servers", "crypto", "blockchain", "network", "devops", "pipeline"};
constexpr std::string_view k_cyber_crt_glitch[] = {"cyber", "terminal", "crt", "glitch", "hud", "retro",
    "matrix", "hacker", "cybersecurity", "developer", "ai-agent", "devops", "synthwave"};
// "cyber pop" earns 18 here, and only 10 each for the single words "cyber" and "pop" in two other
// lists, so the phrase decides.
constexpr std::string_view k_acid_y2k_chrome[] = {"acid", "y2k", "chrome", "cyber-pop", "rave", "iridescent",
    "holographic", "liquid-metal", "streetwear", "festival", "club", "gen-z"};
constexpr std::string_view k_risograph_print_motion[] = {"risograph", "spot-color", "print", "stencil", "ink",
    "misregistration", "halftone", "zine", "poster", "indie", "paper"};
constexpr std::string_view k_tactile_clay_3d[] = {"clay", "claymation", "plasticine", "squishy", "soft-body",
    "rubber", "toy", "tactile", "3d", "wobble", "fintech", "onboarding"};
// "rubber hose" earns 18 here against 10 for the "rubber" of tactile-clay-3d, so this later skill
// wins.
constexpr std::string_view k_rubber_hose_cartoon[] = {"rubber-hose", "1930s", "vintage-cartoon", "hand-drawn",
    "cel", "mascot", "jazz", "iris-wipe", "noodle-limbs"};
constexpr std::string_view k_psychedelic_liquid_groove[] = {"psychedelic", "groovy", "70s", "liquid",
    "lava-lamp", "wavy", "morphing", "retro", "festival", "kaleidoscope", "flower-power", "summer"};
// "retro" stands in three lists and alone picks cyber-crt-glitch, the first of them; "retro 80s"
// picks this skill with 20.
constexpr std::string_view k_memphis_geometric_pop[] = {"memphis", "postmodern", "80s", "90s", "geometric",
    "squiggle", "terrazzo", "confetti", "retro", "broadcast-ident", "playful"};
constexpr std::string_view k_anime_action_impact[] = {"anime", "manga", "shonen", "action", "sakuga",
    "speed-lines", "impact-frame", "screentone", "gaming", "sports", "trailer", "slash"};
// The words of a constraint skill are indexed and scored like the others, but auto_motion_skill
// passes over that category, so they never choose it from a message.
constexpr std::string_view k_strict_website_theme[] = {"website-theme", "brand-lock", "brand-fidelity",
    "website-profile", "strict-theme", "design-system", "brand-guidelines"};
constexpr std::string_view k_strict_video_reference[] = {"video-reference", "reference-lock",
    "motion-fidelity", "shot-match", "timing-match", "strict-reference", "reference-video"};

// Order matters twice: a skill's position is its number in the search index, and equal scores go
// to the earlier entry. The long texts are adjacent literals, which the language joins without a
// gap, so the space at the end of a piece is needed to keep two words apart.
constexpr BuiltinMotionSkill skills[] = {
    {"saas-website-ads", "SaaS Video Ads & Launch", "style", k_saas_website_ads,
        "Use a five-beat conversion sequence: pain, hero browser product, feature interaction, quantified "
        "proof, and CTA. Keep one dominant feature per shot with snappy pacing.",
        "Use polished browser shells, cursor/click feedback, restrained sheen, rolling metrics, and a "
        "decisive CTA. Prefer Space Grotesk, Plus Jakarta Sans, and JetBrains Mono."},
    {"vox-editorial", "Documentary Explainer", "style", k_vox_editorial,
        "Use an investigative editorial sequence with one idea per shot, warm paper, evidence, maps or data "
        "when relevant, and deliberate parallax. Avoid card grids.",
        "Use warm newsprint, charcoal ink, restrained yellow/red/blue markers, editorial type, highlighter "
        "sweeps, balanced comparisons, and subtle continuous camera drift."},
    {"swiss-kinetic", "Promo & Video Ads", "style", k_swiss_kinetic,
        "Use a bold Swiss grid, oversized kinetic type, sharp hierarchy, rhythmic reveals, and concise ad "
        "pacing.",
        "Use high-contrast typography, geometric blocks, marquees, stomp timing, strict alignment, and "
        "minimal supporting decoration."},
    {"linear-dark-spatial", "Tech & SaaS Product", "style", k_linear_dark_spatial,
        "Use a premium dark spatial product language with one luminous focal feature, controlled depth, and "
        "restrained technical atmosphere.",
        "Use obsidian fields, frosted surfaces, thin borders, restrained glow, 2.5D tilt, and crisp product "
        "typography. This active style owns the visual language."},
    {"sys-architecture-flow", "System & Cloud Architecture", "domain", k_sys_architecture_flow,
        "Explain architecture as a readable causal flow. Establish components before packets or arrows move; "
        "every connector must have a populated source and target.",
        "Use labeled nodes, servers, databases, bounded network paths, packet pulses, and topology-aware "
        "spacing. Keep diagrams legible and avoid decorative telemetry."},
    {"math-manim-precision", "Math & Science Proofs", "domain", k_math_manim_precision,
        "Build the explanation as a precise proof sequence: premise, transformation, visual intuition, and "
        "conclusion. Introduce notation before animating it.",
        "Use mathematical typesetting, axes/curves/geometry where relevant, deliberate step highlighting, "
        "and stable spatial correspondence between equations and diagrams."},
    {"corporate-safety-compliance", "Workplace & Safety Training", "domain", k_corporate_safety_compliance,
        "Structure the training around hazard recognition, correct versus incorrect action, ordered "
        "procedure, and a memorable compliant takeaway.",
        "Use high-visibility safety yellow, danger red, compliant green, standard warning shapes, DO/DON'T "
        "comparisons, hazard pins, and clear numbered procedures."},
    {"kids-playful-storybook", "Kids & Preschool Education", "domain", k_kids_playful_storybook,
        "Teach one simple idea at a time through a cheerful story beat, friendly character-like shapes, "
        "repetition, and a celebratory payoff.",
        "Use candy pastels, chunky rounded shapes, large friendly type, squash-and-stretch, gentle bounce, "
        "and sparse confetti. Keep copy short and age-appropriate."},
    {"mixed-media-collage", "Mixed Media & Scrapbook", "style", k_mixed_media_collage,
        "Use tactile editorial collage with purposeful layering, one focal clipping per shot, and handmade "
        "stop-motion rhythm.",
        "Use torn-paper silhouettes, tape, photocopy grain, polaroid framing, offset shadows, and stepped "
        "animation while preserving text legibility."},
    {"neo-brutalist-pop", "Neo-Brutalist & Pop Ads", "style", k_neo_brutalist_pop,
        "Use loud but disciplined neo-brutalist hierarchy: one hero claim, chunky geometry, hard contrast, "
        "and sticker-like accents.",
        "Use heavy black borders, hard offset shadows, vivid flat fills, block typography, and punchy "
        "scale/position impacts without soft glass effects."},
    {"isometric-infra-grid", "Isometric 2.5D Infrastructure", "style", k_isometric_infra_grid,
        "Stage infrastructure on a consistent isometric grid, revealing topology in layers before traffic "
        "moves through it.",
        "Use consistent 30-degree isometric planes, extruded slabs, aligned server/database forms, depth "
        "sorting, and readable bus or packet pulses."},
    {"cyber-crt-glitch", "Cyber CRT & Terminal HUD", "style", k_cyber_crt_glitch,
        "Use a focused terminal narrative with typed evidence, escalating signal disruption, and one "
        "decisive system-state payoff. This active style owns the visual language.",
        "Use deep black/green CRT fields, monospace type, scanlines, phosphor glow, typewriter streams, "
        "restrained glitch slices, and signal jitter. Avoid generic glass cards."},
    {"acid-y2k-chrome", "Acid Y2K & Liquid Chrome", "style", k_acid_y2k_chrome,
        "Build fast cyber-pop beats around one glossy hero word or object, alternating dense rave-poster "
        "frames with clean void frames. Use bounded flashes and distortion while keeping copy stable.",
        "Use near-black fields, liquid-silver bands, at most two spectral accents, controlled chrome glints, "
        "snap zooms, and brief RGB split transitions. Avoid CRT terminal layouts."},
    {"risograph-print-motion", "Risograph & Spot-Color Print", "style", k_risograph_print_motion,
        "Treat every scene as two or three physical ink plates on paper. Reveal plates as separate press "
        "impacts and use limited misregistration without doubling required copy.",
        "Use translucent spot-color containers, paper grain, bounded halftone grids, single-ink small text, "
        "and 8–12fps stepped plate motion. Avoid gradients, glass, and glow."},
    {"tactile-clay-3d", "Tactile Clay & Squishy 3D", "style", k_tactile_clay_3d,
        "Reduce each beat to one chunky hero object and one tactile interaction. Animate believable mass "
        "through anticipation, squash, stretch, contact, and damped settle.",
        "Use rounded matte candy silhouettes, broad soft shadows, layered faux volume, pose-stepped object "
        "motion, stable text, and volume-preserving squash-and-stretch."},
    {"rubber-hose-cartoon", "Rubber-Hose Cartoon Revival", "style", k_rubber_hose_cartoon,
        "Center each shot on one original mascot action with pie-eye reactions, noodle-like arcs, rhythmic "
        "idle bobs, and clear anticipation and follow-through.",
        "Use cream and charcoal line art, restrained vintage accents, 12fps character poses, curved "
        "round-cap limbs, iris wipes, and low-alpha film wear. Never copy protected characters."},
    {"psychedelic-liquid-groove", "Psychedelic Liquid Groove", "style", k_psychedelic_liquid_groove,
        "Flow between shots through a shared organic contour or portal. Keep continuously breathing shapes "
        "around one calm focal area and protect factual copy from warping.",
        "Use warm 1970s color bands, bounded harmonic blob contours, masks, nested tunnel shapes, and "
        "low-amplitude ambient motion. Avoid chrome and glitch."},
    {"memphis-geometric-pop", "Memphis Geometric Pop", "style", k_memphis_geometric_pop,
        "Compose an asymmetric postmodern stage with one hero message and a small cast of coordinated "
        "geometric actors. Preserve a clean reading lane.",
        "Use flat clashing colors, squiggles, stripes, dot fields, staggered float, short rotational "
        "overshoot, and matched-size shape substitutions. Avoid CRT nostalgia."},
    {"anime-action-impact", "Anime Action Impact", "style", k_anime_action_impact,
        "Design readable action cuts: establish direction, hold anticipation, execute one explosive move, "
        "show one impact state, then recover into a result hold.",
        "Use diagonal staging, bounded speed lines, black ink masses, one electric accent, a "
        "single-frame-equivalent invert burst, and rapidly decaying contact shake. Never copy protected "
        "characters."},
    {"strict-website-theme", "Strict Website Theme Lock", "constraint", k_strict_website_theme,
        "Treat the supplied website profile as binding brand identity across every scene: exact colors, "
        "fonts, weights, logo/product assets, imagery, surface language, and factual copy. Never invent "
        "substitutes or drift tokens. A visual reference may control motion and composition while the "
        "website controls branding.",
        "Use exact website hex values, literal font families and weights, supplied branded assets, and "
        "consistent radius/border/surface tokens. Change layout or copy density before altering "
        "authoritative brand values. Add no unrelated accent, gradient, glow, glass effect, or fake product "
        "UI."},
    {"strict-video-reference", "Strict Video Reference Lock", "constraint", k_strict_video_reference,
        "Treat the server reference ledger and chronological beat catalog as binding for observed visual "
        "structure and motion. Preserve every beat in order and match framing, hierarchy, timing, camera, "
        "transitions, typography reveals, texture, and energy. Bind each shot to explicit reference beat IDs "
        "and anchors; never replace beats with generic cards or decorative motion.",
        "Implement every supplied reference beat and anchor as a visible time-addressable state. Match "
        "proportional timing, geometry, crop, layering, camera/parallax, type reveal order, masks, "
        "transitions, and settled holds. Runtime simplifications must preserve the dominant silhouette, "
        "hierarchy, rhythm, and attention path."},
};

// Plain ASCII ranges, so the result does not depend on the locale; capitals are refused, not
// folded.
bool is_skill_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// 1 to 80 bytes of "a"-"z", "0"-"9" and "-", not beginning or ending with "-".
bool well_formed_skill_id(std::string_view id)
{
    if (id.empty() || id.size() > 80 || id.front() == '-' || id.back() == '-') return false;
    return std::all_of(id.begin(), id.end(), is_skill_id_char);
}

// Every search term of the table, by its normalized words: a skill's id (40 points), its title
// (35) and each of its keywords (18 for several words, 10 for one). A term counts when its words
// stand in the request one after another, which is what finding " term " in " request " tells; the
// request's own runs of words are looked up here instead of searching it for every term.
struct SkillSearchIndex {
    struct Score {
        size_t skill;
        uint32_t points;
    };
    // Together with std::equal_to<> this lets auto_motion_skill look up a std::string_view without
    // building a std::string. Stored keys and looked-up runs both hash as std::string_view, so
    // equal characters give equal hashes.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
    };
    std::unordered_map<std::string, std::vector<Score>, Hash, std::equal_to<>> terms;
    size_t longest = 1; // words in the longest term
    std::vector<std::string> ids; // normalized, by skill
    std::vector<std::string> titles;
};

// Built on the first call and kept for the life of the program; C++ runs the initialization once
// even when several threads arrive together.
const SkillSearchIndex& skill_search_index()
{
    static const SkillSearchIndex index = [] {
        SkillSearchIndex out;
        const auto add = [&out](std::string term, size_t skill, uint32_t points) {
            // Has to come before the next line, which moves the term away. The longest terms of
            // the table have four words, such as "cyber crt terminal hud", and auto_motion_skill
            // tries no longer run.
            out.longest = std::max<size_t>(out.longest, 1 + std::count(term.begin(), term.end(), ' '));
            out.terms[std::move(term)].push_back({skill, points});
        };
        for (size_t i = 0; i < std::size(skills); ++i) {
            const auto& skill = skills[i];
            // Pushed once for each skill in table order, so ids[i] and titles[i] belong to
            // skills[i].
            out.ids.push_back(normalized_motion_skill_search(skill.id));
            out.titles.push_back(normalized_motion_skill_search(skill.title));
            add(out.ids.back(), i, 40);
            if (!out.titles.back().empty()) add(out.titles.back(), i, 35);
            for (const auto keyword : skill.keywords) {
                std::string words = normalized_motion_skill_search(keyword);
                // Worked out before the call below moves the string away. "deep-dive" has become
                // "deep dive" by now, so the space marks it as a phrase.
                const bool phrase = words.find(' ') != std::string::npos;
                if (!words.empty()) add(std::move(words), i, phrase ? 18 : 10);
            }
        }
        return out;
    }();
    return index;
}

} // namespace

std::span<const BuiltinMotionSkill> builtin_motion_skills()
{
    return skills;
}

// Compares exactly, case included. The pointer refers to static data, and active_motion_skills
// relies on one skill having one address when it removes repeats.
const BuiltinMotionSkill* builtin_motion_skill(std::string_view id)
{
    for (const auto& skill : skills)
        if (skill.id == id) return &skill;
    return nullptr;
}

// On success the pointer is never null. The mismatch text carries the category that was asked for,
// not the skill's own: "vox-editorial" with "domain" fails as
// "motion_skill_category_mismatch:vox-editorial:domain".
Result<const BuiltinMotionSkill*> checked_motion_skill(std::string_view id, std::string_view category)
{
    const auto* skill = builtin_motion_skill(id);
    if (!skill) return fail(fmt::format("motion_skill_unknown:{}", id));
    if (skill->category != category)
        return fail(fmt::format("motion_skill_category_mismatch:{}:{}", id, category));
    return skill;
}

// Keeps digits and ASCII letters, lowered; each run of other bytes between them becomes one space,
// and none is left at either end. " Landing-Page: B2B!" becomes "landing page b2b". The bytes of
// non-ASCII letters count as separators too, so "café" becomes "caf". auto_motion_skill relies on
// the single spaces when it splits the request into words.
std::string normalized_motion_skill_search(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) {
            // Only noted here and written before the next kept character, which is why leading and
            // trailing separators leave nothing.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Scores the skills against the message and returns the best primary one, or null if nothing
// matches. "mixed media collage" equals a normalized id and earns 100, then 40 for the id as a
// term, 18 for "mixed media" and 10 for "collage", 168 in all. Inside a longer message the 100
// falls away and the other 68 still count.
const BuiltinMotionSkill* auto_motion_skill(std::string_view message)
{
    const std::string request = normalized_motion_skill_search(message);
    const SkillSearchIndex& index = skill_search_index();
    std::array<uint32_t, std::size(skills)> scores {};
    for (size_t i = 0; i < std::size(skills); ++i)
        if (request == index.ids[i] || request == index.titles[i]) scores[i] += 100;

    // Each run of up to `longest` words, once however often it occurs.
    std::vector<size_t> starts; // of each word, which a single space ends
    for (size_t at = 0; !request.empty();) {
        starts.push_back(at);
        const size_t space = request.find(' ', at);
        if (space == std::string::npos) break;
        at = space + 1;
    }
    std::vector<std::string_view> runs;
    for (size_t first = 0; first < starts.size(); ++first) {
        for (size_t count = 1; count <= index.longest && first + count <= starts.size(); ++count) {
            // The next word's start minus one is the space before it. For "dark app" the starts
            // are 0 and 5, and the runs are "dark", "dark app" and "app".
            const size_t end = first + count < starts.size() ? starts[first + count] - 1 : request.size();
            runs.push_back(std::string_view(request).substr(starts[first], end - starts[first]));
        }
    }
    // Sorting brings equal runs together for std::unique, so "saas saas" earns its 10 points once.
    // The views point into `request`, which must stay unchanged until the lookups are done.
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    for (const std::string_view run : runs)
        if (auto found = index.terms.find(run); found != index.terms.end())
            for (const auto& [skill, points] : found->second)
                scores[skill] += points;

    const BuiltinMotionSkill* best = nullptr;
    uint32_t best_score = 0;
    for (size_t i = 0; i < std::size(skills); ++i) {
        // Constraint skills join in active_motion_skills instead: by a selected id, a website
        // profile or a video reference.
        if (skills[i].category == "constraint") continue;
        // Strictly greater, so a score of 0 picks nothing and of equal scores the earlier entry
        // stays.
        if (scores[i] > best_score) {
            best = &skills[i];
            best_score = scores[i];
        }
    }
    return best;
}

// Collects the primary skill first, then the selected constraints, then the website and video
// locks. A failed check ends the call with an error, so no partial list comes back. Without a
// selection, or in a mode other than Manual, the primary comes from the message; finding none is
// no error, and the list may then be empty.
Result<std::vector<const BuiltinMotionSkill*>> active_motion_skills(const model::MotionAgentRequest& request)
{
    std::vector<const BuiltinMotionSkill*> active;
    if (!request.skill_selection) {
        if (const auto* chosen = auto_motion_skill(request.message)) active.push_back(chosen);
    } else {
        const auto& selection = *request.skill_selection;
        if (selection.mode == model::MotionSkillSelectionMode::Manual) {
            const std::pair<const std::optional<std::string>*, std::string_view> primaries[] = {
                {&selection.domain_skill_id, "domain"},
                {&selection.style_skill_id, "style"},
                {&selection.format_skill_id, "format"},
            };
            // Each id that is set has to exist in the category of its own field. These lookups run
            // before the count below, so an unknown id is reported as such even when two primaries
            // are set.
            for (const auto& [id, category] : primaries)
                if (*id) active.push_back(TRY(checked_motion_skill(**id, category)));
        } else if (const auto* chosen = auto_motion_skill(request.message)) {
            active.push_back(chosen);
        }
        // Counted in every mode: outside Manual the primary ids are not looked up, yet two of them
        // are still refused.
        const int primary_count = int(selection.domain_skill_id.has_value())
            + int(selection.style_skill_id.has_value()) + int(selection.format_skill_id.has_value());
        if (primary_count > 1) return fail("Select only one primary motion skill per run.");
        // The shape of the ids is checked before any constraint is looked up, so a constraint
        // "Bad_Id" gives the character message and not motion_skill_unknown.
        std::vector<std::string_view> ids;
        for (const auto* id :
            {&selection.domain_skill_id, &selection.style_skill_id, &selection.format_skill_id})
            if (*id) ids.push_back(**id);
        for (const auto& id : selection.constraint_skill_ids)
            ids.push_back(id);
        if (!std::all_of(ids.begin(), ids.end(), well_formed_skill_id))
            return fail("A motion skill id contains unsupported characters.");
        for (const auto& id : selection.constraint_skill_ids)
            active.push_back(TRY(checked_motion_skill(id, "constraint")));
    }
    // A profile adds the lock whatever the selection says. The id and category are written out
    // here, so renaming or recategorizing the table entry would make each request with a profile
    // fail.
    if (request.website_profile_id)
        active.push_back(TRY(checked_motion_skill("strict-website-theme", "constraint")));
    const bool video_reference = std::any_of(request.references.begin(), request.references.end(),
        [](const model::MotionAgentReference& reference) { return reference.type == "video"; });
    if (video_reference) active.push_back(TRY(checked_motion_skill("strict-video-reference", "constraint")));

    // Comparing pointers is enough because all of them point into the one table. If
    // strict-website-theme was selected and a profile is set too, its first place is kept; sorting
    // to remove repeats would lose that order.
    std::vector<const BuiltinMotionSkill*> unique;
    for (const auto* skill : active)
        if (std::find(unique.begin(), unique.end(), skill) == unique.end()) unique.push_back(skill);
    return unique;
}

// The role "writer" gets a skill's `visual` text, any other role its `direction`. A block opens
// with a line such as "[Active style skill: Documentary Explainer (vox-editorial)]", and an empty
// line parts the blocks. Ids the table lacks are skipped, and a repeated id gives a repeated
// block.
std::string role_instructions_with_motion_skills(
    std::string_view preamble, std::span<const std::string> skill_ids, std::string_view role)
{
    std::string blocks;
    for (const auto& id : skill_ids) {
        const auto* skill = builtin_motion_skill(id);
        if (!skill) continue;
        if (!blocks.empty()) blocks += "\n\n";
        blocks += fmt::format("[Active {} skill: {} ({})]\n{}\n[End active {} skill]", skill->category,
            skill->title, skill->id, role == "writer" ? skill->visual : skill->direction, skill->category);
    }
    // With no block the preamble goes back unchanged, without an empty skills section.
    if (blocks.empty()) return std::string(preamble);
    return fmt::format(
        "{}\n\n[Trusted Active Motion Skills]\n{}\n[End Trusted Active Motion Skills]", preamble, blocks);
}

// Reads the `id` strings of an array in order, repeats included. A value that is not an array
// gives an empty list, and an id that is not a string or not in the table is passed over, so
// role_instructions_with_motion_skills finds a skill for each id returned.
std::vector<std::string> motion_skill_ids_from_contracts(const json::Value& skills_value)
{
    std::vector<std::string> ids;
    if (!skills_value.is_array()) return ids;
    for (const auto& element : skills_value.as_array()) {
        const auto* id = element.find("id");
        if (id && id->is_string() && builtin_motion_skill(id->as_string())) ids.push_back(id->as_string());
    }
    return ids;
}

} // namespace ai
