/*
 * Checks how diagnostics about a scene's source decide which lines are sent along with them. A
 * source of up to 32,000 bytes goes whole; past that, the diagnostics yield anchor lines, each
 * anchor widens to a window, and the windows are merged and cut to a byte budget as excerpts.
 * Anchors and windows count lines from 0 and a window's end is exclusive, while diagnostic lines
 * and excerpts count from 1 and an excerpt's end line is included. Anchor expectations are
 * compared in order, because the order in which the rules find lines is part of the result.
 */
#include "ai/repair/scene_repair_source_context.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<size_t>;
using Window = std::pair<size_t, size_t>;

// The default phase is "runtime", so the compile rules stay out of a test unless it passes
// "compile". A finding without a line leaves its message, phase or code as the source of anchors;
// a given line counts from 1.
model::SceneDiagnostic source_finding(std::string message, std::optional<uint32_t> line = std::nullopt,
    std::string phase = "runtime", std::optional<std::string> code = std::nullopt)
{
    model::SceneDiagnostic out;
    out.severity = "error";
    out.phase = std::move(phase);
    out.message = std::move(message);
    out.code = std::move(code);
    out.line = line;
    return out;
}

// A line that no diagnostic word, needle or rule of these tests finds.
constexpr std::string_view filler = "  v = v + 1;";

// `count` filler lines (joined by line feeds) with the given lines (0-based) in place: 3,000 lines
// make a source of about 39,000 bytes, past the size sent whole.
std::string source_with(const std::map<size_t, std::string>& placed, size_t count = 3000)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += '\n';
        const auto it = placed.find(i);
        out += it == placed.end() ? std::string(filler) : it->second;
    }
    return out;
}

// The line feed goes between lines and not after the last one, so index i in the vector is also
// line i of the text, with no extra empty line at the end.
std::string lines_text(const std::vector<std::string>& lines)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];
    return out;
}

// "start-end" of each excerpt.
std::string ranges(const ai::SceneRepairSourceContext& context)
{
    std::string out;
    for (const auto& excerpt : context.excerpts)
        out += (out.empty() ? "" : ",") + std::to_string(excerpt.start_line) + "-"
            + std::to_string(excerpt.end_line);
    return out;
}

TEST(SceneRepairSourceContext, ASourceOfUpTo32000BytesIsSentWhole)
{
    const struct {
        std::string source;
        uint64_t end_line;
    } cases[] = {
        {std::string(31'999, 'a') + "\n", 2},
        {"a\nb\n", 3},
        {"", 1},
        {"one line\r", 1},
    };
    for (const auto& c : cases) {
        const auto context = ai::scene_repair_source_context(c.source, {source_finding("x", 1)});
        EXPECT_TRUE(context.complete);
        ASSERT_EQ(context.excerpts.size(), 1u);
        EXPECT_EQ(context.excerpts[0].start_line, 1u);
        EXPECT_EQ(context.excerpts[0].end_line, c.end_line);
        EXPECT_EQ(context.excerpts[0].source, c.source);
    }
    // One byte more, 32,001, and the source is no longer complete, even though no diagnostic was
    // given.
    const auto larger = ai::scene_repair_source_context(std::string(32'000, 'a') + "\n", {});
    EXPECT_FALSE(larger.complete);
    EXPECT_EQ(json::to_compact(ai::scene_repair_source_context("a\nb", {}).to_json()),
        R"({"complete":true,"excerpts":[{"startLine":1,"endLine":2,"source":"a\nb"}]})");
}

TEST(SceneRepairSourceContext, WithNothingFoundTheFirstLinesAreShown)
{
    const auto context = ai::scene_repair_source_context(
        source_with({}), {source_finding("x", 0), source_finding("y", 3001)});
    EXPECT_FALSE(context.complete);
    EXPECT_EQ(ranges(context), "1-6");
    EXPECT_EQ(context.excerpts[0].source, lines_text(std::vector<std::string>(6, std::string(filler))));
    EXPECT_EQ(json::to_compact(context.to_json()).substr(0, 51),
        R"({"complete":false,"excerpts":[{"startLine":1,"endLi)");
}

TEST(SceneRepairSourceAnchors, ComeFromEachRuleInOrder)
{
    const struct {
        const char* name;
        std::map<size_t, std::string> placed;
        std::vector<model::SceneDiagnostic> diagnostics;
        // Order of discovery, not line order. In the path row title_text gives 30 and 40, and its
        // third line, 50, is dropped by the limit of two lines for a needle; 20 and then 60 before
        // 10 come from later needles.
        Lines anchors;
    } cases[] = {
        {"line numbers inside the source only", {},
            {source_finding("x", 0), source_finding("x", 3001), source_finding("x", 3),
                source_finding("x", 3000)},
            {2, 2999}},
        {"path steps last to first, each needle's first two lines",
            {{10, "  label = 'text';"}, {20, "  const title_x = 1;"}, {30, "  title_text.y = 1;"},
                {40, "  title_text.x = 2;"}, {50, "  title_text.z = 3;"}, {60, "  name = \"text\";"}},
            {source_finding("at root/title_text/Text[2]")}, {30, 40, 20, 60, 10}},
        {"stop words and short words are never searched",
            {{10, "  fontSize = 1;"}, {11, "  Error = 1;"}, {12, "  the = 1;"}, {13, "  ab = 1;"}},
            {source_finding("fontSize Error the ab")}, {0}},
        {"compile culprits in line order",
            {{10, "  let a: number = 1;"}, {20, "  y = a \\ b;"}, {30, "  s = 'a\\b';"},
                {40, "  type Foo = {"}, {45, "  type Alias;"}, {50, "  const k = [1] as const;"}},
            {source_finding("x", std::nullopt, "compile")}, {10, 20, 40, 50}},
        {"easing calls for an easing failure",
            {{10, "  a = sdk.ease.outCubic(t);"}, {20, "  b = sdk.motion.easing(t);"},
                {30, "  c = sdk.choreo.easeInOutQuad(t);"}, {40, "  d = sdk.palette(t);"}},
            {source_finding("cubicOut is not defined")}, {10, 20, 30}},
        {"the style declaration named near an anchor",
            {{100, "  const t = new PIXI.Text({ text: 'a', style: heroStyle });"},
                {181, "  const u = new PIXI.Text({ style: otherStyle });"},
                {2000, "const heroStyleBase = new PIXI.TextStyle({ fontSize: 20 });"},
                {2500, "const heroStyle = new PIXI.TextStyle({});"},
                {2600, "const otherStyle = new PIXI.TextStyle({});"}},
            {source_finding("x", 101)}, {100, 2000}},
        {"style declarations of overlapping spans in the order of their anchors",
            {{140, "  const b = new PIXI.Text({ style: bStyle });"},
                {190, "  const a = new PIXI.Text({ style: aStyle });"},
                {220, "  const c = new PIXI.Text({ style: bStyle });"},
                {2000, "const bStyle = new PIXI.TextStyle({});"},
                {2100, "const aStyle = new PIXI.TextStyle({});"}},
            {source_finding("x", 201), source_finding("y", 150)}, {200, 149, 2100, 2000}},
        {"words longest first", {{10, "  zeta();"}, {20, "  alphabetagamma();"}},
            {source_finding("zeta alphabetagamma")}, {20, 10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::scene_repair_source_anchors(source_with(c.placed), c.diagnostics), c.anchors) << c.name;
}

TEST(SceneRepairSourceAnchors, AWordFindsTheFirstTwoLinesThatHoldIt)
{
    // The rows aim at the edges of a substring search: the first and last bytes, line ends, and
    // words whose rare byte sits in the middle or at the end. In "tteqteqat" the try at offset 1
    // fails after "teq", and the real match begins at offset 4, so a failed try must not skip past
    // it. A result of {0} in the row for the cut word and the row for a missing word is the
    // fallback.
    const struct {
        const char* name;
        std::string word;
        std::string source;
        Lines anchors;
    } cases[] = {
        {"first bytes of the source", "zorblax", "zorblax = 1;\nv;\nv;\nzorblax();\nzorblax();", {0, 3}},
        {"twice on one line counts that line once", "zorblax",
            "v;\nzorblax(zorblax);\nv;\nzorblax;\nzorblax;", {1, 3}},
        {"right before a line feed and on a last line without one", "zorblax",
            "v;\nv = zorblax\nv;\nv = zorblax", {1, 3}},
        {"on the line after a source that ends in a line feed", "zorblax", "v;\nv;\nzorblax;\n", {2}},
        {"lines that end in a carriage return", "zorblax", "v;\r\nzorblax\r\nv;\r\nv;\r\nzorblax;\r\n",
            {1, 4}},
        {"a word cut by a line feed is on no line", "zorblax", "v;\nzorb\nlax;\nv;", {0}},
        {"in an empty-line source", "zorblax", "\n\n\nzorblax", {3}},
        {"nowhere", "zorblax", "v;\nv;", {0}},
        {"its rare middle byte alone or in part of the word", "teqat",
            "q;\nteq;\nqat;\nteqa;\nv = teqat;\nteqat", {4, 5}},
        {"its rare middle byte right at the start and end of the source", "teqat", "qat;\nteqat", {1}},
        {"overlapping tries", "teqat", "tteqteqat;\nv;\nteteqat", {0, 2}},
        {"its rare last byte", "retiz", "z;\nretz;\nretiz;\nretiretiz", {2, 3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::scene_repair_source_anchors(c.source, {source_finding(c.word)}), c.anchors) << c.name;
}

TEST(SceneRepairSourceAnchors, OnlyTheSixteenLongestWordsAreSearched)
{
    std::map<size_t, std::string> placed;
    std::string message;
    for (size_t i = 0; i < 17; ++i) {
        const std::string word = "w" + std::string(30 - i, 'a' + static_cast<char>(i));
        placed[10 + i] = "  " + word + "();";
        message += word + " ";
    }
    Lines expected;
    for (size_t i = 0; i < 16; ++i)
        expected.push_back(10 + i);
    EXPECT_EQ(ai::scene_repair_source_anchors(source_with(placed), {source_finding(message)}), expected);
}

TEST(SceneRepairSourceWindow, WidensToTheFunctionThatHoldsTheAnchor)
{
    // 400 filler lines joined by line feeds make 5,199 bytes, well over the 3,600 a function may
    // have to be shown whole. The fallback then takes five lines on each side of the anchor: 200
    // gives {195, 206}, and near the top anchor 1 is clipped to {0, 7}.
    const std::string big_body = lines_text(std::vector<std::string>(400, std::string(filler)));
    const struct {
        const char* name;
        std::string source;
        size_t anchor;
        Window window;
    } cases[] = {
        {"a small function", "x();\nfunction draw() {\n  a = 1;\n  b = 2;\n}\nafter();", 3, {1, 5}},
        {"an arrow function", "  const go = async () => {\n  a();\n};", 1, {0, 3}},
        {"a function over 3,600 bytes falls back to eleven lines", "function big() {\n" + big_body + "\n}",
            200, {195, 206}},
        {"a larger inner block is not passed over for an outer one",
            "function outer() {\nfunction inner() {\n" + big_body + "\n}\n}", 200, {195, 206}},
        {"a block that never closes is passed over", "function a() {\n  x();\n}\nfunction b() {\n  y();", 4,
            {0, 5}},
        // A block that closes above the anchor does not hold the failing line: the scan goes on
        // upwards to the function that does.
        {"a one-line function above the anchor is passed over",
            "function outer() {\n  const f = () => { return 1; };\n  draw();\n}", 2, {0, 4}},
        {"with no function around it the anchor gets eleven lines",
            "const f = () => { return 1; };\n" + big_body, 1, {0, 7}},
        {"a function that closes above the anchor is not shown in its place",
            "function a() {\n  x();\n}\n" + big_body, 20, {15, 26}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai::scene_repair_source_window(c.source, c.anchor), c.window) << c.name;
}

TEST(SceneRepairSourceWindow, TheSameFunctionIsFoundWhereverItsLinesAndBracesFall)
{
    // The same cases as above, pushed down by a first line of every length from 0 to 47 bytes, so
    // that each line feed and brace falls at every place of the scan's sixteen-byte steps; braces
    // also stand in runs, right before and after a line feed, and at the very end.
    const std::string inner = "{{}}{";
    const struct {
        std::string source;
        size_t anchor;
        Window window;
    } cases[] = {
        {"function draw() {\n  a = {b: {c: 1}};\n  b = 2;\n}\nafter();", 2, {0, 4}},
        {"function draw() {\n" + inner + "\n}\n  b();\n}\nafter();", 3, {0, 5}},
        {"function draw() {\n" + inner + "\n}\n  b();\n}", 3, {0, 5}},
        // No function holds the anchor: six lines around it.
        {"function a() {\n  x();\n}\nfunction b() {{\n  y();\n}", 5, {0, 6}},
        {"  const go = async () => {\n{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}\n  a();\n};", 2, {0, 4}},
    };
    for (const auto& c : cases) {
        for (size_t pad = 0; pad < 48; ++pad) {
            const std::string source = std::string(pad, 'x') + "\n" + c.source;
            EXPECT_EQ(ai::scene_repair_source_window(source, c.anchor + 1),
                Window(c.window.first + 1, c.window.second + 1))
                << "pad " << pad << ": " << c.source;
        }
    }
}

TEST(SceneRepairSourceWindow, ALabelledTextStartsAboveItsDeclaration)
{
    std::vector<std::string> lines(200, std::string(filler));
    lines[50] = "  const title = new PIXI.Text({ text: 'Hi' });";
    lines[53] = "  title.label = 'title';";
    lines[120] = "  card.label = 'card';";
    EXPECT_EQ(ai::scene_repair_source_window(lines_text(lines), 53), (Window {48, 150}));
    EXPECT_EQ(ai::scene_repair_source_window(lines_text(lines), 120), (Window {118, 200}));

    std::vector<std::string> wide(60, std::string(400, 'w'));
    wide[5] = "  const t = new PIXI.Text();";
    wide[7] = "  t.label = 'x'; " + std::string(400, 'w');
    // 3,600 bytes reach from line 3 to line 11; the anchor line is kept even when it alone is longer.
    EXPECT_EQ(ai::scene_repair_source_window(lines_text(wide), 7), (Window {3, 12}));
    // The anchor line alone now exceeds 3,600 bytes. The window still runs through it and stops
    // right after, since dropping it would lose the line the finding is about.
    wide[7] = "  t.label = 'x'; " + std::string(4000, 'w');
    EXPECT_EQ(ai::scene_repair_source_window(lines_text(wide), 7), (Window {3, 8}));
}

TEST(SceneRepairSourceContext, WindowsThatOverlapTouchOrLeaveOneLineBetweenMerge)
{
    const struct {
        uint32_t first;
        uint32_t second;
        const char* ranges;
    } cases[] = {
        {100, 102, "95-107"},
        {100, 112, "95-117"},
        {100, 113, "95-105,108-118"},
        {113, 100, "95-105,108-118"},
    };
    for (const auto& c : cases) {
        const auto context = ai::scene_repair_source_context(
            source_with({}), {source_finding("x", c.first), source_finding("x", c.second)});
        EXPECT_EQ(ranges(context), c.ranges) << c.first << " " << c.second;
    }
}

TEST(SceneRepairSourceContext, TheBudgetCutsALongLineAtACharacterBoundary)
{
    std::string euros;
    for (int i = 0; i < 13'334; ++i)
        euros += "€";
    const auto context = ai::scene_repair_source_context(source_with({{0, euros}}), {source_finding("x", 2)});
    ASSERT_EQ(context.excerpts.size(), 1u);
    EXPECT_EQ(context.excerpts[0].start_line, 1u);
    EXPECT_EQ(context.excerpts[0].end_line, 1u);
    EXPECT_EQ(context.excerpts[0].source.size(), 31'998u);
    EXPECT_EQ(text::to_valid_utf8(context.excerpts[0].source), context.excerpts[0].source);
}

TEST(SceneRepairSourceContext, AFirstWindowOverTheBudgetEndsAtItsFirstLineThatDoesNotFit)
{
    // The window around line 2 holds more than the budget, so it alone is selected, and its excerpt
    // ends before the long line 4 instead of cutting it.
    const auto context = ai::scene_repair_source_context(
        source_with({{1, std::string(30'000, 'a')}, {3, std::string(2'000, 'b')}}),
        {source_finding("x", 2), source_finding("x", 2900)});
    EXPECT_EQ(ranges(context), "1-3");
    EXPECT_EQ(context.excerpts[0].source.size(), 12u + 1 + 30'000 + 1 + 12);
}

} // namespace
