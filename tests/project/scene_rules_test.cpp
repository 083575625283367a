/*
 * These tests pin the scene rules as text in, text out: how a name becomes an id, which engine a
 * scene runs on, what source a new scene starts with, and which sources and durations are
 * accepted. Most of them walk a table of inputs and expected results and label a failure with the
 * input, so a new rule usually means a new row. Two small builders supply the scene entry and the
 * motion document that the engine choice reads. The generated default sources are also fed back
 * into the duration reader and the contract check, so a change to a template, the reader or the
 * check has to keep all three in agreement. The tests share no state.
 */
#include "platform/crypto.h"
#include "project/scene_rules.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace project;

namespace {

// Takes a JSON value rather than a string so that a case can put a wrong type, such as the number
// 3, where the engine name belongs.
json::Value motion_with_engine(json::Value engine)
{
    return json::Object {{"sceneCode", json::Object {{"engine", std::move(engine)}}}};
}

// Leaving the argument out gives an entry that names no engine, which is a different case from one
// naming an unknown engine. The id "intro" reappears in the contract error messages expected
// further down.
model::SceneRef scene_entry(std::optional<std::string> engine = std::nullopt)
{
    return {.id = "intro", .name = "Intro", .duration_frames = 90, .engine = std::move(engine)};
}

} // namespace

// ---- Slugs --------------------------------------------------------------------------------------

TEST(Slugify, MakesIdsFromNamesByTheSlugRules)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    // After lower-casing, each run of characters outside a-z and 0-9 becomes one "-", and none is
    // kept at either end: "--a__b--" gives "a-b", and "Ünïcode Scene" loses its first letter and
    // splits at the "ï". A name that leaves nothing becomes "scene". The result is cut at 50
    // bytes, so 48 letters, the "-" and the "b" just fit.
    const std::vector<Case> cases = {
        {"  Hello, World!  ", "hello-world"},
        {"\u00dcn\u00efcode Scene", "n-code-scene"},
        {"!!!", "scene"},
        {"", "scene"},
        {"Scene 2", "scene-2"},
        {std::string(60, 'a'), std::string(50, 'a')},
        // The "-" added at 49 bytes leaves no room for the b, and the trailing "-" is trimmed.
        {std::string(49, 'a') + " b", std::string(49, 'a')},
        {std::string(48, 'a') + " b", std::string(48, 'a') + "-b"},
        {"--a__b--", "a-b"},
        {"\u3000Title\u2003", "title"}, // Unicode white space is trimmed too
        {"\u00a0\u00a0", "scene"}, // only white space
        {"\u212a\u212aA", "kka"}, // the Kelvin sign lower-cases to ASCII "k"
        {"\u0130stanbul", "i-stanbul"}, // "İ" lower-cases to "i" and a combining dot
        {"\u65e5\u672c 3D", "3d"}, // non-Latin letters are separators
        {"MiXeD_CaSe-42", "mixed-case-42"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(slugify(c.name, {}), c.expected) << c.name;
}

// The search starts at 2 and takes the first gap, not the number after the highest one taken: with
// "intro" and "intro-3" in the set the answer is "intro-2". The plain slug is preferred whenever
// it is free itself, even if numbered forms of it exist.
TEST(Slugify, ANameWhoseSlugIsTakenGetsTheFirstFreeNumberFromTwo)
{
    EXPECT_EQ(slugify("Intro", {"intro"}), "intro-2");
    EXPECT_EQ(slugify("Intro", {"intro", "intro-2"}), "intro-3");
    EXPECT_EQ(slugify("Intro", {"intro", "intro-3"}), "intro-2");
    EXPECT_EQ(slugify("Intro", {"intro-2"}), "intro");
    EXPECT_EQ(slugify("!!!", {"scene"}), "scene-2");
    // A full 50-byte slug with the largest suffix is still a valid id.
    SceneIds taken {std::string(50, 'a')};
    // Stops at 9998, so that 9999 is the single number still free.
    for (int n = 2; n < 9999; ++n)
        taken.insert(std::string(50, 'a') + "-" + std::to_string(n));
    // The name is cut to 50 bytes before it is compared with the set, and the suffix is added
    // after the cut without shortening the slug again. The longest numbered id is therefore 50 + 5
    // = 55 bytes, which stays under the 64 that an id may have. Raising the slug length or the
    // highest number has to keep that sum within the limit.
    const std::string last = slugify(std::string(60, 'a'), taken);
    EXPECT_EQ(last, std::string(50, 'a') + "-9999");
    EXPECT_TRUE(valid_scene_id(last));
}

TEST(Slugify, WhenEveryNumberedSlugIsTakenTheIdIsSceneAndTheClockMilliseconds)
{
    SceneIds taken {"intro"};
    // Unlike the loop in the test above, this one includes 9999, which uses up the numbers and
    // forces the fallback.
    for (int n = 2; n <= 9999; ++n)
        taken.insert("intro-" + std::to_string(n));
    // A clock set by hand makes the fallback id predictable; the milliseconds appear in it digit
    // for digit.
    timeutil::FakeClock clock;
    clock.set_ms(1'767'225'600'123);
    EXPECT_EQ(slugify("Intro", taken, clock), "scene-1767225600123");
    // That id is not compared with the set.
    taken.insert("scene-1767225600123");
    // The same id comes back although the set now holds it, so a caller cannot take the fallback
    // as proof that the id is free.
    EXPECT_EQ(slugify("Intro", taken, clock), "scene-1767225600123");
}

// ---- Ids and engines ----------------------------------------------------------------------------

TEST(SceneId, FollowsTheLengthAndCharacterRules)
{
    // An id has 1 to 64 characters, starts with a lower-case ASCII letter or a digit, and may go
    // on with "_" and "-" as well. The case with a NUL byte passes its length explicitly; built
    // from the bare literal, the string would end at the NUL and become the valid id "a".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},
        {std::string(64, 'a'), true},
        {"a_b-c", true},
        {"0intro", true},
        {"9", true},
        {std::string(65, 'a'), false},
        {"", false},
        {"-a", false},
        {"_a", false},
        {"Intro", false},
        {"intrO", false},
        {"\u00e9", false},
        {"a b", false},
        {"a.b", false},
        {"a/b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [id, valid] : cases)
        EXPECT_EQ(valid_scene_id(id), valid) << id;
}

// The comparison is exact: neither case nor a trailing space is forgiven, and the empty text is
// not an engine.
TEST(SceneEngine, OnlyTheThreeExactNamesAreEngines)
{
    for (const std::string_view engine : {"canvas2d", "pixi", "threejs"})
        EXPECT_TRUE(valid_scene_engine(engine)) << engine;
    for (const std::string_view engine : {"Pixi", "PIXI", "webgl", "", "pixi ", "three", "canvas"})
        EXPECT_FALSE(valid_scene_engine(engine)) << engine;
}

// The lookup does not report an unknown engine. A misspelling such as "Threejs" quietly gets the
// pixi function, so code that must tell the two apart has to check the engine name first.
TEST(SceneEngine, EachEngineHasItsEntryFunctionAndAnyOtherTextGetsThePixiOne)
{
    EXPECT_EQ(entry_function_for_engine("threejs"), "buildThreeScene");
    EXPECT_EQ(entry_function_for_engine("canvas2d"), "drawAnimatedFrame");
    EXPECT_EQ(entry_function_for_engine("pixi"), "drawPixiFrame");
    EXPECT_EQ(entry_function_for_engine("webgl"), "drawPixiFrame");
    EXPECT_EQ(entry_function_for_engine("Threejs"), "drawPixiFrame");
    EXPECT_EQ(entry_function_for_engine(""), "drawPixiFrame");
}

TEST(SceneEngine, TheEntryDecidesThenTheMotionDocumentThenPixi)
{
    struct Case {
        std::optional<std::string> entry_engine;
        // Empty stands for a scene without a motion document.
        std::optional<json::Value> motion;
        std::string_view expected;
    };
    // An engine name that is not one of the three counts as absent, so "webgl" in the entry lets
    // the motion document's "canvas2d" through. In the document the name must be a string at
    // sceneCode.engine. A number there, an "engine" at the top level, a "sceneCode" that is plain
    // text or a document that is an array all end in "pixi" instead of an error.
    const std::vector<Case> cases = {
        {"threejs", motion_with_engine("canvas2d"), "threejs"},
        {"webgl", motion_with_engine("canvas2d"), "canvas2d"},
        {"webgl", std::nullopt, "pixi"},
        {std::nullopt, std::nullopt, "pixi"},
        {std::nullopt, motion_with_engine("threejs"), "threejs"},
        {std::nullopt, motion_with_engine("ThreeJS"), "pixi"},
        {std::nullopt, motion_with_engine(json::Value(3)), "pixi"},
        {std::nullopt, json::Value(json::Object {{"engine", "canvas2d"}}), "pixi"},
        {std::nullopt, json::Value(json::Object {{"sceneCode", "canvas2d"}}), "pixi"},
        {std::nullopt, json::Value(json::Array {"canvas2d"}), "pixi"},
        {"canvas2d", motion_with_engine("threejs"), "canvas2d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scene_engine(scene_entry(c.entry_engine), c.motion), c.expected)
            << c.entry_engine.value_or("(none)");
}

// ---- Default sources ----------------------------------------------------------------------------

TEST(DefaultSceneCode, TheThreeSourceIsTheFixed102ByteSolverWhateverTheTitle)
{
    const std::string expected = "async ({ scene, canvas, tools }) => {\n"
                                 "  tools.layout.fitCameraToObjects(scene);\n"
                                 "  return { scene };\n"
                                 "}\n";
    const std::string source = default_scene_code("Intro", 150, "threejs");
    EXPECT_EQ(source, expected);
    // The four lines have 38 + 42 + 20 + 2 bytes, newlines included.
    EXPECT_EQ(source.size(), 102u);
    EXPECT_EQ(crypto::sha256_hex(source), "356fe84e90cd51e274176919d6bb4d3f4e198316fbdd369e3db346f87c95f80e");
    // A different title and duration change nothing, since neither is written into this source. It
    // therefore holds no duration declaration to read back.
    EXPECT_EQ(default_scene_code("Other \"title\"", 1, "threejs"), expected);
}

TEST(DefaultSceneCode, TheTwoDimensionalSourcesMatchTheirTextsByteForByte)
{
    // Digests of the texts filled with the title "Intro" and 150 frames. The fixed parts are 531
    // (canvas) and 728 (pixi) bytes around the duration digits and the title literal.
    struct Case {
        std::string_view engine;
        // The size of the source without the duration digits and without the title literal, quotes
        // included.
        std::size_t fixed_bytes;
        std::string_view sha256;
        std::string_view entry_line;
    };
    const std::vector<Case> cases = {
        {"canvas2d", 531, "8985cfb557445dbaadcd77cd338a4d21c6f23185ec447a8be2737d105c91cf66",
            "function drawAnimatedFrame(ctx, progress, rect, vibe, sdk) {\n"},
        {"pixi", 728, "32cba0025eec2edb15633cec2e86bf9730e3cccd198d491ac16a6fffe0ed7d3a",
            "function drawPixiFrame(PIXI, state, progress, rect, vibe, sdk) {\n"},
        // Any engine that is neither of the other two gets the pixi source.
        {"webgl", 728, "32cba0025eec2edb15633cec2e86bf9730e3cccd198d491ac16a6fffe0ed7d3a",
            "function drawPixiFrame(PIXI, state, progress, rect, vibe, sdk) {\n"},
    };
    for (const auto& c : cases) {
        const std::string source = default_scene_code("Intro", 150, c.engine);
        // "150" adds 3 bytes and "Intro" with its quotes adds 7, so the canvas source has 541
        // bytes and the pixi source 738.
        EXPECT_EQ(source.size(), c.fixed_bytes + 3 + 7) << c.engine;
        // The digest catches an edit that leaves the length unchanged, which the size check would
        // miss. A deliberate change to a template needs a new digest here, and a new fixed size if
        // its length changes.
        EXPECT_EQ(crypto::sha256_hex(source), c.sha256) << c.engine;
        EXPECT_TRUE(source.starts_with("const sceneDurationFrames = 150;\n\n" + std::string(c.entry_line)));
        EXPECT_TRUE(source.ends_with("}\n")) << c.engine;
        EXPECT_FALSE(source.ends_with("\n\n")) << c.engine;

        const std::string longer = default_scene_code("A much longer title", 18000, c.engine);
        // Here the duration has 5 digits and the title 19 characters plus 2 quotes. The sum holds
        // only if each of the two is written into the source once.
        EXPECT_EQ(longer.size(), c.fixed_bytes + 5 + 21) << c.engine;
    }
}

TEST(DefaultSceneCode, TheTitleIsAJsonStringLiteral)
{
    // Without the escaping, a quote in the title would end the string literal early and break the
    // generated source.
    const std::string pixi = default_scene_code("Intro \"2\"", 90, "pixi");
    EXPECT_TRUE(pixi.starts_with("const sceneDurationFrames = 90;")) << pixi;
    EXPECT_NE(pixi.find("      text: \"Intro \\\"2\\\"\",\n"), std::string::npos) << pixi;

    // Backslash, newline, tab and the control byte are escaped, while "é" and U+2028 are copied as
    // they are.
    const std::string canvas = default_scene_code("a\\b\n\t\x01 \u00e9\u2028", 30, "canvas2d");
    EXPECT_NE(canvas.find("  ctx.fillText(\"a\\\\b\\n\\t\\u0001 \u00e9\u2028\", rect.width / 2,"),
        std::string::npos)
        << canvas;
}

// The writer and the reader must agree on the form of the declaration. 1 and 18000 are the ends of
// the range the reader accepts. The threejs source is left out because it declares no duration.
TEST(DefaultSceneCode, TheDurationOfANew2DSceneReadsBack)
{
    for (const std::string_view engine : {"pixi", "canvas2d"})
        for (const uint32_t frames : {1u, 150u, 18000u})
            EXPECT_EQ(scene_duration_from_code(default_scene_code("T", frames, engine)), frames) << engine;
}

// A new scene must pass the check that its own source is held to. The entry names the engine here,
// so the missing motion document plays no part.
TEST(DefaultSceneCode, EveryDefaultSourceMeetsItsOwnEngineContract)
{
    for (const std::string_view engine : {"pixi", "canvas2d", "threejs"}) {
        const std::string source = default_scene_code("Intro", 150, engine);
        EXPECT_TRUE(validate_scene_code_contract(source, scene_entry(std::string(engine)), std::nullopt))
            << engine;
    }
}

// ---- Source checks ------------------------------------------------------------------------------

TEST(ValidateCode, TheByteLimitDependsOnWhatTheTextContainsAndComesBeforeEmptiness)
{
    // Fills up with "x", which is not white space, so that a padded text can fail on its size but
    // not on being empty.
    const auto padded = [](std::string text, std::size_t size) {
        text.resize(size, 'x');
        return text;
    };
    struct Case {
        std::string source;
        std::optional<std::string> error;
    };
    // No engine is passed in, so the limit follows from the text itself: 96000 bytes if it
    // contains "drawAnimatedFrame", else 128000 if it contains "drawPixiFrame", else 32000. A
    // mention in a comment is enough. Size is tested first, which is why 200000 spaces are
    // reported as too long rather than empty.
    const std::vector<Case> cases = {
        {padded("", 32000), std::nullopt},
        {padded("", 32001), "Scene source exceeds the 32000-byte limit for its engine."},
        {padded("// drawPixiFrame\n", 32001), std::nullopt},
        {padded("// drawPixiFrame\n", 128000), std::nullopt},
        {padded("// drawPixiFrame\n", 128001), "Scene source exceeds the 128000-byte limit for its engine."},
        {padded("drawAnimatedFrame", 96000), std::nullopt},
        {padded("drawAnimatedFrame", 96001), "Scene source exceeds the 96000-byte limit for its engine."},
        // The canvas name wins over the pixi name, whatever their order.
        {padded("drawPixiFrame drawAnimatedFrame", 96001),
            "Scene source exceeds the 96000-byte limit for its engine."},
        {std::string(200000, ' '), "Scene source exceeds the 32000-byte limit for its engine."},
        {"", "Scene source cannot be empty."},
        {" \n\t\r ", "Scene source cannot be empty."},
        {"\u3000\u00a0", "Scene source cannot be empty."},
        {"\u200b", std::nullopt}, // a zero-width space is not white space
        {"x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = validate_code(c.source);
        if (c.error) {
            // Ends the test on an unexpected success, before the next line asks for an error that
            // would not be there.
            ASSERT_FALSE(result) << c.source.size();
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result) << c.source.size() << ": " << result.error();
        }
    }
}

// For the two drawing engines the entry name has to occur somewhere in the text, even in a
// comment. For threejs the source passes if it contains "=>" anywhere or if, after leading white
// space, it starts with "function" or with "async function" written with a single space. This is a
// text test and not a parse, so "functional = 1;" passes while a function expression assigned to a
// constant does not.
TEST(SceneCodeContract, EachEngineRequiresItsEntryAndTheMessageQuotesEntryAndEngine)
{
    const std::string three_error = "Scene intro source does not provide the \"buildThreeScene\" entry "
                                    "contract for engine \"threejs\".";
    struct Case {
        std::string source;
        std::optional<std::string> engine;
        std::optional<json::Value> motion;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"function drawPixiFrame() {}", std::nullopt, std::nullopt, std::nullopt},
        {"function drawPixiFrame() {}", "pixi", std::nullopt, std::nullopt},
        {"// drawPixiFrame is defined elsewhere", "pixi", std::nullopt, std::nullopt},
        {"function drawAnimatedFrame() {}", "pixi", std::nullopt,
            "Scene intro source does not provide the \"drawPixiFrame\" entry contract for engine \"pixi\"."},
        {"function drawAnimatedFrame() {}", "canvas2d", std::nullopt, std::nullopt},
        {"function drawPixiFrame() {}", "canvas2d", std::nullopt,
            "Scene intro source does not provide the \"drawAnimatedFrame\" entry contract for engine "
            "\"canvas2d\"."},
        // The engine comes from the motion document when the entry names none.
        {"function drawPixiFrame() {}", std::nullopt, motion_with_engine("canvas2d"),
            "Scene intro source does not provide the \"drawAnimatedFrame\" entry contract for engine "
            "\"canvas2d\"."},
        {"async ({ scene }) => ({ scene })", "threejs", std::nullopt, std::nullopt},
        {"function build({ scene }) { return { scene }; }", "threejs", std::nullopt, std::nullopt},
        {"  \n async function build() {}", "threejs", std::nullopt, std::nullopt},
        {"const x = 1; /* => */", "threejs", std::nullopt, std::nullopt},
        {"const scene = {};", "threejs", std::nullopt, three_error},
        {"functional = 1;", "threejs", std::nullopt, std::nullopt}, // a plain prefix test
        {"const f = function () {};", "threejs", std::nullopt, three_error},
        {"async  function build() {}", "threejs", std::nullopt, three_error},
        {"drawPixiFrame", "threejs", std::nullopt, three_error},
        // The size and emptiness checks come first.
        {"   ", "threejs", std::nullopt, "Scene source cannot be empty."},
        {std::string(32001, 'x'), "threejs", std::nullopt,
            "Scene source exceeds the 32000-byte limit for its engine."},
        {"function drawAnimatedFrame() {}" + std::string(96000, ' '), "canvas2d", std::nullopt,
            "Scene source exceeds the 96000-byte limit for its engine."},
    };
    for (const auto& c : cases) {
        const auto result = validate_scene_code_contract(c.source, scene_entry(c.engine), c.motion);
        // Some sources run to tens of thousands of bytes, so the label keeps just the first 40.
        const std::string label = c.source.substr(0, 40) + " / " + c.engine.value_or("(none)");
        if (c.error) {
            ASSERT_FALSE(result) << label;
            EXPECT_EQ(result.error(), *c.error) << label;
        } else {
            EXPECT_TRUE(result) << label << ": " << result.error();
        }
    }
}

TEST(SceneCodeContract, TheMessageShowsTheSceneIdUnquoted)
{
    model::SceneRef entry = scene_entry("canvas2d");
    // An id other than the builder's shows that the message takes it from the entry.
    entry.id = "my_scene-2";
    const auto result = validate_scene_code_contract("nothing here", entry, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "Scene my_scene-2 source does not provide the \"drawAnimatedFrame\" entry contract for engine "
        "\"canvas2d\".");
}

// ---- Duration from source -----------------------------------------------------------------------

TEST(SceneDurationFromCode, ReadsTheFirstDeclarationOnly)
{
    // The number must follow the declaration and "=", with white space allowed around the "=", and
    // lie between 1 and 18000. Reading stops at the first character that is not a digit, so "12.5"
    // gives 12 and the semicolon is optional. The first occurrence of the declaration decides even
    // when it sits in a comment. Values too large for 32 or even 64 bits must give nothing rather
    // than a wrapped number, yet a long run of leading zeros before 30 is still 30, so counting
    // digits would not do as an overflow check.
    const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
        {"const sceneDurationFrames = 90;\n", 90},
        {"const sceneDurationFrames=18000;", 18000},
        {"const sceneDurationFrames = 0;", std::nullopt},
        {"const sceneDurationFrames = 18001;", std::nullopt},
        {"const sceneDurationFrames: number = 90;", std::nullopt},
        {"const sceneDurationFrames = 120;", 120},
        {"const sceneDurationFrames = 120", 120},
        {"const sceneDurationFrames =\n\t 45 // frames", 45},
        {"const sceneDurationFrames\u00a0=\u3000 60;", 60}, // Unicode white space is skipped
        {"const sceneDurationFrames = 007;", 7},
        {"const sceneDurationFrames = 12.5;", 12},
        {"const sceneDurationFrames = -5;", std::nullopt},
        {"const sceneDurationFrames = ;", std::nullopt},
        {"const sceneDurationFrames = 4294967295;", std::nullopt},
        {"const sceneDurationFrames = 4294967296;", std::nullopt},
        {"const sceneDurationFrames = 99999999999999999999999;", std::nullopt},
        {"const sceneDurationFrames = 000000000000000000000030;", 30},
        {"const sceneDurationFramesTotal = 90;", std::nullopt},
        {"let sceneDurationFrames = 90;", std::nullopt},
        {"", std::nullopt},
        {"const sceneDurationFrames", std::nullopt},
        {"const sceneDurationFrames =", std::nullopt},
        // A later declaration is not tried when the first gives nothing.
        {"const sceneDurationFrames = 0;\nconst sceneDurationFrames = 90;", std::nullopt},
        {"// const sceneDurationFrames: 10\nconst sceneDurationFrames = 90;", std::nullopt},
        {"x();\nconst sceneDurationFrames = 300;\nconst sceneDurationFrames = 90;", 300},
    };
    for (const auto& [source, expected] : cases)
        EXPECT_EQ(scene_duration_from_code(source), expected) << source;
}
