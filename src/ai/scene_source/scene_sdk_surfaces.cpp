/*
 * Turns a director's free-form capability names into the SDK section of a writer prompt. Selection
 * cleans the names and keeps those that match the fixed surface list; the contract function then
 * looks up one recipe for each selected name and joins them under a header. The two are meant to
 * run in that order, because the recipe lookup compares names exactly and does no trimming or
 * lower-casing. Names and recipes are parallel arrays joined only by position, so a surface added,
 * removed or moved in one must change the same way in the other.
 */
#include "ai/scene_source/scene_sdk_surfaces.h"

#include "platform/text/text.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <iterator>

namespace ai {

namespace {

// One usage recipe per surface, in the order of scene_sdk_surface_names.
constexpr std::array<std::string_view, std::size(scene_sdk_surface_names)> recipes = {
    R"(layout(@pixi/layout+Yoga): sdk.layout.apply(group,"flex flex-col gap-6 p-8"); group.addChild(title,body). Target a real parent whose children it arranges; no empty probe.)",
    R"(palette(culori): const accent=sdk.palette.mix("#2563eb","#7c3aed",p); also gradient(colors,steps), tint/shade(color,p), accessibleText(bg). Use returned CSS colors visibly.)",
    R"(motion(GSAP+simplex): const enter=sdk.motion.ease("power3.out",sdk.phase(progress,.08,.32)); also stagger(p,i,count,.25), spring(p,{stiffness:120,damping:14}), followPath(p,points). Drive visible transforms/alpha.)",
    R"(charts(D3): const bars=sdk.charts.bars([{label:"2014",value:80},{label:"2023",value:176}],360,220,12); draw returned x/y/width/height. line([[x,y],...],"monotone") accepts tuple or {x,y} points and returns one SVG string; donut(data,r0,r1) also returns one SVG string: const d=sdk.charts.donut(data,r0,r1); graphic.path(new PIXI.GraphicsPath(d)). For separately styled slices iterate donutSegments(...) and wrap each segment.path — not the records array.)",
    R"(d3(modular D3): use standard flat calls such as sdk.d3.scaleLinear(), geoMercator(), geoPath(), line(), extent(), hierarchy(), or forceSimulation(); namespaced sdk.d3.scale/geo/shape/array/hierarchy/force/contour also remain available. Never import D3.)",
    R"(topojson(topojson-client+world-atlas): const topo=sdk.topojson.atlas.countries110m; const fc=sdk.topojson.feature(topo,topo.objects.countries); find its ISO numeric id; const proj=sdk.d3.geoMercator().fitExtent([[x,y],[x+w,y+h]],country); const d=sdk.d3.geoPath(proj)(country); draw map.path(new PIXI.GraphicsPath(d)).fill(fill).)",
    R"(diagrams(D3): const graph=sdk.diagrams.network(nodes,links,{width:w,height:h,seed:7,ticks:160}); graph is the positioned node array and also exposes graph.nodes, graph.links, and graph.edges. sdk.diagrams.tree(data,w,h) has the same array + nodes shape. Draw returned positions.)",
    R"(morph(flubber): use one complete finite simple single-contour shape path per endpoint and one interpolator per shape; never assemble partial SVG commands or feed a multi-contour word. Make const morph=sdk.morph.interpolator(fromSvgPath,toSvgPath) once; per frame draw the one morph(p) string with PIXI.GraphicsPath; bend actual glyphs or letterforms with sdk.typography.warp instead.)",
    R"(effects(pixi-filters): create once object.filters=[sdk.effects.shadow({blur:6,alpha:.22})] or glow/bloom/grain/film/motionBlur; update only documented fields per frame.)",
    R"(particles(deterministic host preset): sdk.particles.sample(progress,{count:48,seed:7,origin:{x:0,y:0},spread:{x:80,y:30}}); apply returned states to reused visible objects.)",
    R"(typography(opentype.js): const fontHandle=sdk.typography.font("google:Space Grotesk",700,"normal","EXACT TEXT"); const d=sdk.typography.warp(fontHandle,"EXACT TEXT",0,96,96,(x,y)=>({x,y})); glyph.clear().path(new PIXI.GraphicsPath(d)).fill(fill). Prefer sdk.typography operations; safe compact fontHandle.path/paths/advance/warp aliases also exist, with path/paths/warp returning one SVG string; ordinary text stays PIXI.Text.)",
    R"(physics(Matter.js): use sdk.physics.Engine/Bodies/World, sdk.physics.fixedStep(engine,frames,fps), and snapshot(engine). Precompute deterministic frame snapshots once.)",
    R"(latex(KaTeX): sdk.latex.plainText("\\frac{a}{b}") for PIXI.Text, or render/renderToMathMl for markup-capable targets; never hand-parse formulas.)",
};

constexpr std::string_view no_capability_text
    = "DIRECTOR-SUGGESTED SDK CAPABILITIES: none. Build with PixiJS and use core sdk helpers only when they "
      "improve the shot; do not add specialist libraries as decoration.";

// Finds a recipe by the position of its name: "charts" is at index 3 of the names, so recipes[3]
// is returned. The view points into a string literal and stays valid for the whole program.
std::string_view recipe_of(std::string_view surface)
{
    const auto* found
        = std::find(std::begin(scene_sdk_surface_names), std::end(scene_sdk_surface_names), surface);
    // Without this return an unknown name would index one past the last recipe.
    if (found == std::end(scene_sdk_surface_names)) return {};
    return recipes[static_cast<size_t>(found - std::begin(scene_sdk_surface_names))];
}

} // namespace

// The outer loop walks the fixed list, not the request, so precedence decides both which names
// survive and their order. For {" Physics", "charts", "Layout"} the result is {"layout",
// "charts"}: physics comes later in the list and is cut by the limit.
std::vector<std::string> selected_scene_sdk_surfaces(const std::vector<std::string>& capabilities)
{
    // Normalized copies, made once so that the search below can compare plain strings.
    std::vector<std::string> wanted;
    wanted.reserve(capabilities.size());
    for (const std::string& name : capabilities)
        wanted.push_back(text::to_lower_ascii(text::trim(name)));

    std::vector<std::string> selected;
    for (const std::string_view surface : scene_sdk_surface_names) {
        // Checked before each lookup, so the walk ends as soon as the limit is met.
        if (selected.size() == max_selected_scene_sdk_surfaces) break;
        // Each surface is visited once, so a capability requested twice still takes one place.
        if (std::find(wanted.begin(), wanted.end(), surface) != wanted.end()) selected.emplace_back(surface);
    }
    return selected;
}

// Keeps the caller's order and count without selecting or removing duplicates, so the limit of two
// holds only if the caller has applied it.
std::string required_scene_sdk_contract(const std::vector<std::string>& surfaces)
{
    if (surfaces.empty()) return std::string(no_capability_text);
    // For {"layout", "charts"} the header reads "(2/2): layout, charts." The 2 after the slash is
    // literal text, so it must be edited together with max_selected_scene_sdk_surfaces.
    std::string out
        = fmt::format("DIRECTOR-SUGGESTED SDK CAPABILITIES ({}/2): {}. These optional recipes may help "
                      "this visual plan. Use only those that improve the shot; capability use is never "
                      "a validation requirement, and unrelated specialist surfaces should stay out.",
            surfaces.size(), fmt::join(surfaces, ", "));
    for (const std::string& surface : surfaces) {
        // The line break comes before each entry, so the block ends without one, and a name with
        // no recipe still leaves a bare "- " line.
        out += "\n- ";
        out += recipe_of(surface);
    }
    return out;
}

} // namespace ai
