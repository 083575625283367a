/*
 * Makes and checks a scene's id, engine, source text and duration. The contract check ties most of
 * it together: size and emptiness first, then the engine from the manifest entry or the motion
 * scene, then a search for that engine's entry in the source. Sources are searched as plain text
 * and not parsed, so the names and the declaration in the starting templates have to match what
 * the checks and the duration reader look for.
 */
#include "project/scene_rules.h"

#include "platform/json/writer.h"
#include "platform/text/text.h"

#include <array>
#include <fmt/format.h>

namespace project {

namespace {

// The first two names are also spelled out in the starting templates below. A name changed here
// must change there too, or a new 2D scene fails its own contract check.
constexpr std::string_view entry_canvas2d = "drawAnimatedFrame";
constexpr std::string_view entry_pixi = "drawPixiFrame";
constexpr std::string_view entry_threejs = "buildThreeScene";

// The cap covers the slug before its number: 50 bytes plus "-9999" is 55, still within the 64 that
// valid_scene_id allows.
constexpr std::size_t max_slug_bytes = 50;
constexpr unsigned last_slug_suffix = 9999;

bool is_slug_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The stored engine name as one of the three constants, so callers may keep the view.
std::optional<std::string_view> known_engine(std::string_view engine)
{
    for (const std::string_view known : {engine_canvas2d, engine_pixi, engine_threejs})
        if (engine == known) return known;
    return std::nullopt;
}

// The three sources of a new scene. The 2D ones are cut where the duration and the title go in.
constexpr std::string_view three_source = R"(async ({ scene, canvas, tools }) => {
  tools.layout.fitCameraToObjects(scene);
  return { scene };
}
)";

// scene_duration_from_code looks for this same declaration, so the two texts must stay in step for
// the duration to be read back.
constexpr std::string_view duration_prefix = "const sceneDurationFrames = ";

constexpr std::string_view canvas_before_title = R"(;

function drawAnimatedFrame(ctx, progress, rect, vibe, sdk) {
  ctx.fillStyle = "#0b0d12";
  ctx.fillRect(0, 0, rect.width, rect.height);
  const enter = sdk.fadeIn ? sdk.fadeIn(progress, 0.05, 0.45) : sdk.phase(progress, 0.05, 0.45);
  ctx.save();
  ctx.globalAlpha = enter;
  ctx.fillStyle = "#f4f4f5";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.font = sdk.font("saas.grotesk", 700, 68);
  ctx.fillText()";

constexpr std::string_view canvas_after_title = R"(, rect.width / 2, rect.height / 2 + (1 - enter) * 40);
  ctx.restore();
}
)";

constexpr std::string_view pixi_before_title = R"(;

function drawPixiFrame(PIXI, state, progress, rect, vibe, sdk) {
  if (!state.ready) {
    state.ready = true;
    state.root = new PIXI.Container({ label: "scene-root" });
    state.background = new PIXI.Graphics().rect(0, 0, rect.width, rect.height).fill(0x0b0d12);
    state.title = new PIXI.Text({
      text: )";

constexpr std::string_view pixi_after_title = R"(,
      style: { fontFamily: "Inter, Arial", fontSize: 68, fontWeight: "700", fill: 0xf4f4f5 },
    });
    state.root.addChild(state.background, state.title);
  }

  const enter = sdk.ease.outCubic(sdk.phase(progress, 0.05, 0.45));
  state.title.anchor.set(0.5);
  state.title.x = rect.width / 2;
  state.title.y = rect.height / 2 + (1 - enter) * 40;
  state.title.alpha = enter;
}
)";

// The ";" that ends the declaration comes from before_title, so 120 frames gives "const
// sceneDurationFrames = 120;" and then the function up to the title.
std::string two_d_source(std::string_view title, uint32_t duration_frames, std::string_view before_title,
    std::string_view after_title)
{
    std::string out;
    out.reserve(duration_prefix.size() + 10 + before_title.size() + title.size() + 2 + after_title.size());
    out += duration_prefix;
    out += fmt::format("{}", duration_frames);
    out += before_title;
    // The templates have no quotes around the title. The JSON writer supplies them and escapes the
    // text, so a quote inside the title does not end the literal.
    json::write_string(title, out);
    out += after_title;
    return out;
}

} // namespace

// Keeps a-z and 0-9 and puts one "-" between the runs: "Hello, World!" gives "hello-world", or
// "hello-world-2" when that is taken. The result is not added to the taken ids, so the caller must
// do that before asking for another.
std::string slugify(std::string_view name, const SceneIds& taken, const timeutil::Clock& clock)
{
    // Lower-casing comes first: it can turn a non-ASCII letter into ASCII (the Kelvin sign gives
    // "k"). Every byte of a multi-byte character is a separator, and a run of separators collapses,
    // so walking bytes gives the same slug as walking characters.
    const std::string lowered = text::to_lower(text::trim(name));
    std::string slug;
    bool after_separator = false;
    for (const char c : lowered) {
        if (!is_slug_character(c)) {
            after_separator = true;
            continue;
        }
        // The "-" is written only once a further slug character arrives, so leading and trailing
        // separators leave none.
        if (after_separator && !slug.empty() && slug.size() < max_slug_bytes) slug += '-';
        if (slug.size() < max_slug_bytes) slug += c;
        after_separator = false;
    }
    // Only a "-" added at 49 bytes can end the slug; none can start it.
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    if (slug.empty()) slug = "scene";

    if (!taken.contains(slug)) return slug;
    for (unsigned n = 2; n <= last_slug_suffix; ++n) {
        std::string candidate = fmt::format("{}-{}", slug, n);
        if (!taken.contains(candidate)) return candidate;
    }
    return fmt::format("scene-{}", clock.now_ms());
}

// An id is 1 to 64 bytes and starts with a letter or digit. With no dot or slash allowed, it
// cannot name a parent folder or add a path component.
bool valid_scene_id(std::string_view id)
{
    if (id.empty() || id.size() > 64) return false;
    if (!is_slug_character(id.front())) return false;
    for (const char c : id.substr(1))
        if (!is_slug_character(c) && c != '-' && c != '_') return false;
    return true;
}

bool valid_scene_engine(std::string_view engine)
{
    return known_engine(engine).has_value();
}

std::string_view entry_function_for_engine(std::string_view engine)
{
    if (engine == engine_threejs) return entry_threejs;
    if (engine == engine_canvas2d) return entry_canvas2d;
    return entry_pixi;
}

// The manifest entry wins over the motion scene, and Pixi is the last resort. An unknown engine
// name counts as absent, so the search goes on. The view returned points at a constant and does
// not depend on either argument staying alive.
std::string_view scene_engine(const model::SceneRef& entry, const std::optional<json::Value>& motion_scene)
{
    if (entry.engine) {
        if (const auto engine = known_engine(*entry.engine)) return *engine;
    }
    if (motion_scene) {
        const json::Value* scene_code = motion_scene->find("sceneCode");
        const json::Value* engine = scene_code ? scene_code->find("engine") : nullptr;
        if (engine && engine->is_string()) {
            if (const auto known = known_engine(engine->as_string())) return *known;
        }
    }
    return engine_pixi;
}

std::string default_scene_code(std::string_view title, uint32_t duration_frames, std::string_view engine)
{
    if (engine == engine_threejs) return std::string(three_source);
    if (engine == engine_canvas2d)
        return two_d_source(title, duration_frames, canvas_before_title, canvas_after_title);
    return two_d_source(title, duration_frames, pixi_before_title, pixi_after_title);
}

// Goes by the names found in the text, not by the scene's stored engine. Canvas is tested first,
// so a source naming both 2D entries gets 96,000 bytes, and one naming neither gets 32,000.
std::size_t scene_code_byte_limit(std::string_view source)
{
    if (source.find(entry_canvas2d) != std::string_view::npos) return 96'000;
    if (source.find(entry_pixi) != std::string_view::npos) return 128'000;
    return 32'000;
}

Result<void> validate_code(std::string_view source)
{
    // The size comes first, so a huge blank text reports its size, not its emptiness.
    TRY(validate_code_size(source));
    if (text::is_blank(source)) return fail("Scene source cannot be empty.");
    return {};
}

Result<void> validate_code_size(std::string_view source)
{
    const std::size_t limit = scene_code_byte_limit(source);
    if (source.size() > limit)
        return fail(fmt::format("Scene source exceeds the {}-byte limit for its engine.", limit));
    return {};
}

Result<void> validate_scene_code_contract(
    std::string_view source, const model::SceneRef& entry, const std::optional<json::Value>& motion_scene)
{
    // A source without either 2D entry name is held to 32,000 bytes here, so a long one reports
    // its size before its missing entry.
    TRY(validate_code(source));
    const std::string_view engine = scene_engine(entry, motion_scene);
    bool provided = false;
    if (engine == engine_threejs) {
        // A solver is any function expression; nothing is parsed, so a comment can satisfy this.
        const std::string_view trimmed = text::trim(source);
        provided = trimmed.find("=>") != std::string_view::npos || trimmed.starts_with("async function")
            || trimmed.starts_with("function");
    } else {
        provided = source.find(entry_function_for_engine(engine)) != std::string_view::npos;
    }
    if (provided) return {};
    return fail(fmt::format("Scene {} source does not provide the {} entry contract for engine {}.", entry.id,
        json::quote_json(entry_function_for_engine(engine)), json::quote_json(engine)));
}

// Only the first declaration counts; a later one is not tried. "const sceneDurationFrames = 120;"
// gives 120 if that is within the frame limits, while a missing "=" or a non-digit right after it
// gives nothing.
std::optional<uint32_t> scene_duration_from_code(std::string_view source)
{
    constexpr std::string_view declaration = "const sceneDurationFrames";
    const std::size_t at = source.find(declaration);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text::trim_start(source.substr(at + declaration.size()));
    if (!rest.starts_with('=')) return std::nullopt;
    rest = text::trim_start(rest.substr(1));

    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    if (digits == 0) return std::nullopt;
    uint64_t value = 0;
    for (const char c : rest.substr(0, digits)) {
        // The value is at most UINT32_MAX before each step, so ten times it plus nine fits in 64
        // bits and cannot wrap before the check.
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Anything past 32 bits is no duration, however many digits follow.
        if (value > UINT32_MAX) return std::nullopt;
    }
    if (value < min_scene_duration_frames || value > max_scene_duration_frames) return std::nullopt;
    return static_cast<uint32_t>(value);
}

} // namespace project
