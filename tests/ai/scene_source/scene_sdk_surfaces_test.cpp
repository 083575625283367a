/*
 * Checks the two steps that turn suggested library names into prompt text.
 * selected_scene_sdk_surfaces cleans a list of names and cuts it to two in a fixed order;
 * required_scene_sdk_contract then writes a header and one recipe line for each name it is given.
 * The second step neither normalises nor limits its input, so callers need the first step before
 * it, and several cases here pin what happens without it.
 */
#include "ai/scene_source/scene_sdk_surfaces.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Begins with the full stop that closes the list of names, so it is appended directly after the
// last one.
constexpr std::string_view header_tail
    = ". These optional recipes may help this visual plan. Use only those that improve the shot; capability "
      "use "
      "is never a validation requirement, and unrelated specialist surfaces should stay out.";

constexpr std::string_view layout_recipe
    = R"(layout(@pixi/layout+Yoga): sdk.layout.apply(group,"flex flex-col gap-6 p-8"); group.addChild(title,body). Target a real parent whose children it arranges; no empty probe.)";
constexpr std::string_view motion_recipe
    = R"(motion(GSAP+simplex): const enter=sdk.motion.ease("power3.out",sdk.phase(progress,.08,.32)); also stagger(p,i,count,.25), spring(p,{stiffness:120,damping:14}), followPath(p,points). Drive visible transforms/alpha.)";

TEST(SelectedSceneSdkSurfaces, PicksAtMostTwoKnownSurfacesInTheFixedOrder)
{
    // In the first case all four names are known once trimmed and lower-cased, but only two are
    // kept: "layout" and "motion" come first in the fixed order, so "charts" and "latex" are
    // dropped even though the caller gave them.
    const struct {
        const char* name;
        Names given;
        Names expected;
    } cases[] = {
        {"case and surrounding spaces are normalised, the fixed order decides",
            {"Motion", "  layout  ", "charts", "latex"}, {"layout", "motion"}},
        {"the given order does not matter", {"physics", "d3"}, {"d3", "physics"}},
        {"a repeated name counts once", {"typography", "typography"}, {"typography"}},
        {"an unknown name is ignored", {"LaTeX ", "unknown"}, {"latex"}},
        {"inner white space matches nothing", {"d 3"}, {}},
        {"an empty list", {}, {}},
        {"no name matches", {"maps", "3d"}, {}},
        {"tabs and line feeds are trimmed too", {"\tPALETTE\n"}, {"palette"}},
        {"non-ASCII letters are not lower-cased", {"MOTİON"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::selected_scene_sdk_surfaces(c.given), c.expected) << c.name;
}

TEST(RequiredSceneSdkContract, ListsTheHeaderAndOneRecipeLinePerName)
{
    EXPECT_EQ(ai::required_scene_sdk_contract({}),
        "DIRECTOR-SUGGESTED SDK CAPABILITIES: none. Build with PixiJS and use core sdk helpers only when "
        "they "
        "improve the shot; do not add specialist libraries as decoration.");
    EXPECT_EQ(ai::required_scene_sdk_contract({}).size(), 165u);

    EXPECT_EQ(ai::required_scene_sdk_contract({"layout"}),
        "DIRECTOR-SUGGESTED SDK CAPABILITIES (1/2): layout" + std::string(header_tail) + "\n- "
            + std::string(layout_recipe));
    EXPECT_EQ(ai::required_scene_sdk_contract({"layout", "motion"}),
        "DIRECTOR-SUGGESTED SDK CAPABILITIES (2/2): layout, motion" + std::string(header_tail) + "\n- "
            + std::string(layout_recipe) + "\n- " + std::string(motion_recipe));
    // Names are matched as given here. "Layout" has no recipe under that spelling, yet it is
    // counted and listed, and its line stays empty after the dash.
    EXPECT_EQ(ai::required_scene_sdk_contract({"Layout"}),
        "DIRECTOR-SUGGESTED SDK CAPABILITIES (1/2): Layout" + std::string(header_tail) + "\n- ");
}

TEST(RequiredSceneSdkContract, CountsEveryNameWhileTheTextStillReadsOutOfTwo)
{
    // The names keep the order they were given in, and the limit of two is not applied: the first
    // number counts the names, while the second is fixed text.
    const std::string contract = ai::required_scene_sdk_contract({"latex", "physics", "d3"});
    EXPECT_TRUE(contract.starts_with("DIRECTOR-SUGGESTED SDK CAPABILITIES (3/2): latex, physics, d3. "));
    // One line feed comes before each of the three recipes and none after the last.
    EXPECT_EQ(std::count(contract.begin(), contract.end(), '\n'), 3);
    EXPECT_FALSE(contract.ends_with("\n"));
    // The escapes here stand for two backslashes in the prompt, which a JavaScript string literal
    // reads as the single one that \frac needs.
    EXPECT_NE(contract.find("\n- latex(KaTeX): sdk.latex.plainText(\"\\\\frac{a}{b}\") for PIXI.Text"),
        std::string::npos);
}

TEST(RequiredSceneSdkContract, EveryRecipeIsOneLineThatKeepsItsCalls)
{
    for (const std::string_view surface : ai::scene_sdk_surface_names) {
        const std::string contract = ai::required_scene_sdk_contract({std::string(surface)});
        // Skips the line feed, dash and space. If the marker were absent, npos + 3 would wrap to 2
        // and the line would start inside the header, so the prefix check below would fail.
        const std::string line = contract.substr(contract.find("\n- ") + 3);
        EXPECT_TRUE(line.starts_with(std::string(surface) + "(")) << surface;
        EXPECT_EQ(line.find('\n'), std::string::npos) << surface;
    }
    const struct {
        const char* surface;
        std::string_view call;
    } cases[] = {
        {"charts", "sdk.charts.bars("},
        {"charts", "360,220,12"},
        {"charts", "donutSegments("},
        {"topojson", "sdk.topojson.atlas.countries110m;"},
        {"topojson", "fitExtent([[x,y],[x+w,y+h]],country)"},
        {"morph", "sdk.morph.interpolator(fromSvgPath,toSvgPath)"},
        {"typography", "\"google:Space Grotesk\",700"},
        {"typography", "0,96,96,(x,y)=>({x,y})"},
        {"particles", "count:48,seed:7"},
        {"diagrams", "seed:7,ticks:160"},
    };
    // One name per contract, so the text after the marker is that surface's recipe alone and a
    // call cannot be matched in another's.
    for (const auto& c : cases) {
        const std::string contract = ai::required_scene_sdk_contract({c.surface});
        const std::string line = contract.substr(contract.find("\n- ") + 3);
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.surface;
        EXPECT_TRUE(line.starts_with(c.surface)) << c.surface;
        EXPECT_NE(line.find(c.call), std::string::npos) << c.surface << " " << c.call;
    }
}

} // namespace
