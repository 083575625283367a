/*
 * Checks a project manifest against fixed rules and builds the contract and capability values that
 * a portable project of each schema must carry. validate_manifest drives the checks from the
 * outside in: schema, name, canvas, frame rate, scene count, portable contract, each scene entry,
 * then the timeline. The first check to fail ends the run and its sentence is the result, so the
 * order decides which of several faults is reported. The same functions that build the contract
 * and capability values also supply the ones a manifest is compared with, so the two cannot drift
 * apart.
 */
#include "project/manifest_validation.h"

#include "platform/ids.h"
#include "platform/text/text.h"
#include "project/files.h"
#include "project/scene_rules.h"
#include "project/timeline.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <string>
#include <unordered_set>
#include <vector>

namespace project {

namespace {

// A portable manifest is compared with these texts exactly, so changing one refuses the manifests
// already written with it.
constexpr std::string_view capabilities_profile_v2 = "motion-scene-media-v2";
constexpr std::string_view capabilities_profile_v1 = "motion-scene-v1";

// The v1 list is the first seven of these, ending with "model/gltf+json".
constexpr std::string_view asset_mime_types[] = {
    "image/png",
    "image/jpeg",
    "image/webp",
    "image/gif",
    "image/svg+xml",
    "model/gltf-binary",
    "model/gltf+json",
    "video/mp4",
    "video/webm",
    "video/quicktime",
    "application/vnd.kestrovan.waveform+json",
};
// The v1 set is a prefix of the array, so order matters there: a type inserted among the first
// seven would change what v1 manifests must list.
constexpr std::size_t v1_asset_mime_type_count = 7;

std::vector<std::string> texts(std::initializer_list<std::string_view> items)
{
    return {items.begin(), items.end()};
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes "transparent" in exactly this spelling, or '#' with 3, 6 or 8 hexadecimal digits.
// "#0b0d12" leaves six digits and passes; "#abcd" leaves four and is refused.
bool valid_background(std::string_view background)
{
    if (background == "transparent") return true;
    if (!background.starts_with('#')) return false;
    const std::string_view digits = background.substr(1);
    if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return false;
    for (const char c : digits)
        if (!is_hex_digit(c)) return false;
    return true;
}

// A decimal floating-point text: optional sign, digits with an optional point (".5" and "5." too),
// optional exponent. Checked by hand because from_chars would take "inf" and "nan" and stop early
// rather than fail on trailing text.
bool decimal_number_syntax(std::string_view text)
{
    std::size_t at = 0;
    // Moves the shared position past a run of digits and returns its length, so that the caller
    // can tell an empty run from a present one.
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at - start;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    // Digits on both sides of the point are counted together: ".5" gives 0 + 1, "5." gives 1 + 0,
    // and "." alone gives 0 and is refused.
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        // An exponent mark needs digits after it, so "1e" and "1e+" fail.
        if (digits() == 0) return false;
    }
    // Trailing text fails here: "16px" stops at position 2 of 4.
    return at == text.size();
}

bool positive_ratio_side(std::string_view side)
{
    // Trimmed first because the syntax check takes no blanks; this is what lets "16 : 9" pass.
    side = text::trim(side);
    if (!decimal_number_syntax(side)) return false;
    // from_chars takes no leading plus.
    if (side.starts_with('+')) side.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(side.data(), side.data() + side.size(), value);
    // Out of range is an overflow to infinity or an underflow to zero: neither is a usable side.
    if (error != std::errc {} || end != side.data() + side.size()) return false;
    // "0" and "-2" are well-formed numbers and parse without error, so they are refused only here.
    return std::isfinite(value) && value > 0;
}

Result<void> validate_aspect_ratio(std::string_view ratio)
{
    // Split at the first colon. In "16:9:1" the height becomes "9:1", which fails the number
    // syntax, and in "16:" it is empty, which fails for want of digits.
    const std::size_t colon = ratio.find(':');
    if (colon == std::string_view::npos) return fail("Canvas aspectRatio must use width:height notation.");
    if (!positive_ratio_side(ratio.substr(0, colon)) || !positive_ratio_side(ratio.substr(colon + 1)))
        return fail("Canvas aspectRatio must contain positive width and height values.");
    return {};
}

// "scenes/{id}.json" and "code/{id}.js", compared without building them.
bool has_path(std::string_view path, std::string_view folder, std::string_view id, std::string_view extension)
{
    // The equal length makes the three parts fill the path with no gap or overlap: for the id
    // "intro", "scenes/intro.json" must be 7 + 5 + 5 = 17 characters long.
    return path.size() == folder.size() + id.size() + extension.size() && path.starts_with(folder)
        && path.substr(folder.size(), id.size()) == id && path.ends_with(extension);
}

} // namespace

// Every schema other than v2 gets the v1 values, an unknown one included, so a caller that must
// refuse unknown schemas has to do so itself.
model::ProjectContracts project_contracts(std::string_view schema)
{
    if (schema == project_schema_v2) return {.project_format = "0.2.0", .motion_schema = "0.3.0"};
    return {.project_format = "0.1.0", .motion_schema = "0.2.0"};
}

model::ProjectContracts current_project_contracts()
{
    return project_contracts(project_schema_v2);
}

// Falls back to v1 as project_contracts does. Engines and entry functions are listed in the same
// order, so equal positions belong together.
model::PortableProjectCapabilities project_capabilities(std::string_view schema)
{
    const bool current = schema == project_schema_v2;
    // v2 takes all 11 types, v1 the first 7.
    const std::size_t mime_types = current ? std::size(asset_mime_types) : v1_asset_mime_type_count;
    return {
        .profile = std::string(current ? capabilities_profile_v2 : capabilities_profile_v1),
        .engines = texts({engine_canvas2d, engine_pixi, engine_threejs}),
        .entry_functions = texts({entry_function_for_engine(engine_canvas2d),
            entry_function_for_engine(engine_pixi), entry_function_for_engine(engine_threejs)}),
        .motion_schemas = texts({"kestrovan.pixi-motion.v1", "kestrovan.three-motion.v1"}),
        .asset_mime_types = {std::begin(asset_mime_types), std::begin(asset_mime_types) + mime_types},
        .generic_overlays = "blocked",
    };
}

model::PortableProjectCapabilities current_portable_project_capabilities()
{
    return project_capabilities(project_schema_v2);
}

Result<void> validate_canvas(const model::CanvasSpec& canvas)
{
    // Both ends are allowed. The sentence below spells the limits out, so it has to change along
    // with the constants.
    const auto in_range
        = [](uint32_t size) { return size >= min_canvas_dimension && size <= max_canvas_dimension; };
    if (!in_range(canvas.width) || !in_range(canvas.height))
        return fail("Canvas dimensions must be between 16 and 7,680 pixels.");
    if (!valid_background(canvas.background))
        return fail("Canvas background must be 'transparent' or a hexadecimal color such as #0b0d12.");
    if (canvas.profile && *canvas.profile != "legacy-v1" && *canvas.profile != "studio-hd-v2")
        return fail(fmt::format("Unsupported canvas profile {}.", text::quote_debug(*canvas.profile)));
    // Only the form of the ratio is checked; it is not compared with the width and height.
    if (canvas.aspect_ratio) TRY(validate_aspect_ratio(*canvas.aspect_ratio));
    return {};
}

Result<void> validate_scene_ref(const model::SceneRef& scene)
{
    // Comes first because the later sentences print the id unquoted and the expected paths are
    // built from it.
    if (!valid_scene_id(scene.id))
        return fail(fmt::format("Invalid scene id {}.", text::quote_debug(scene.id)));
    TRY(validate_name(scene.name, "Scene name"));
    if (scene.duration_frames < min_scene_duration_frames
        || scene.duration_frames > max_scene_duration_frames)
        return fail(fmt::format("Scene {} duration must be between 1 and 18,000 frames.", scene.id));
    // An absent engine counts as Pixi, so an entry function given without an engine must be
    // Pixi's.
    const std::string_view engine = scene.engine ? std::string_view(*scene.engine) : engine_pixi;
    if (!valid_scene_engine(engine))
        return fail(fmt::format("Scene {} uses unsupported engine {}.", scene.id, text::quote_debug(engine)));
    const std::string_view entry_function = entry_function_for_engine(engine);
    if (scene.entry_function && *scene.entry_function != entry_function)
        return fail(fmt::format("Scene {} engine {} must use entry function {}.", scene.id,
            text::quote_debug(engine), text::quote_debug(entry_function)));
    // Both paths are fixed by the id, so entries with different ids never name the same path.
    if (!has_path(scene.scene_path, "scenes/", scene.id, ".json")
        || !has_path(scene.code_path, "code/", scene.id, ".js"))
        return fail(fmt::format("Scene {0} must use scenes/{0}.json and code/{0}.js.", scene.id));
    return {};
}

Result<void> validate_portable_contract(const model::ProjectManifest& manifest)
{
    // With none of the three fields the project is not portable and passes. Any one of them makes
    // all three required: capabilities alone fails for the absent workspaceId.
    if (!manifest.workspace_id && !manifest.contracts && !manifest.capabilities) return {};
    if (!manifest.workspace_id) return fail("Portable projects require workspaceId.");
    if (!ids::parse_uuid(*manifest.workspace_id)) return fail("Project workspaceId must be a UUID.");

    const model::ProjectContracts contracts = project_contracts(manifest.schema);
    // An absent value compares unequal too, so missing contracts give the same sentence as wrong
    // ones.
    if (manifest.contracts != contracts)
        return fail(fmt::format("Portable project {} requires project-format {} and motion-schema {}.",
            text::quote_debug(manifest.schema), contracts.project_format, contracts.motion_schema));

    const model::PortableProjectCapabilities capabilities = project_capabilities(manifest.schema);
    // The whole set must be equal; a manifest that lists fewer capabilities is refused just like
    // one that lists more.
    if (manifest.capabilities != capabilities)
        return fail(fmt::format(
            "Portable project {} requires the exact {} capability set with generic overlays blocked.",
            text::quote_debug(manifest.schema), capabilities.profile));
    return {};
}

Result<void> validate_manifest(const model::ProjectManifest& manifest)
{
    // Must precede the portable contract check, which would hold an unknown schema to the v1
    // values.
    if (manifest.schema != project_schema_v1 && manifest.schema != project_schema_v2)
        return fail(fmt::format("Unsupported project schema {}; expected {} or {}.",
            text::quote_debug(manifest.schema), project_schema_v1, project_schema_v2));
    TRY(validate_name(manifest.name, "Project name"));
    TRY(validate_canvas(manifest.canvas));
    if (manifest.fps < min_project_fps || manifest.fps > max_project_fps)
        return fail("Project FPS must be between 1 and 120.");
    if (manifest.canvas.fps && *manifest.canvas.fps != manifest.fps)
        return fail("canvas.fps must match the project FPS.");
    // Counted before any entry is looked at, so a long list fails fast.
    if (manifest.scenes.size() > max_project_scenes)
        return fail("A project cannot contain more than 256 scenes.");
    // Once this has passed, a present workspaceId means that contracts and capabilities are there
    // and match, so the loop below can use it alone as the sign of a portable project.
    TRY(validate_portable_contract(manifest));

    // Holds views of the ids inside the manifest, which stays unchanged and outlives the set.
    std::unordered_set<std::string_view> seen;
    seen.reserve(manifest.scenes.size());
    for (const model::SceneRef& scene : manifest.scenes) {
        TRY(validate_scene_ref(scene));
        // validate_scene_ref lets both fields be absent and assumes Pixi; a portable project has
        // to spell them out.
        if (manifest.workspace_id && (!scene.engine || !scene.entry_function))
            return fail(fmt::format(
                "Portable scene {} requires explicit engine and entryFunction fields.", scene.id));
        // Checked at the later of two entries, after that entry's own checks have passed.
        if (!seen.insert(scene.id).second)
            return fail(fmt::format("Scene id {} appears more than once.", scene.id));
    }

    // Runs last, when every entry has passed its own checks and no id is repeated.
    return validate_project_timeline(manifest);
}

} // namespace project
