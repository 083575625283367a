/*
 * Checks how a warning about small text on screen is traced back to the font size in the scene's
 * JavaScript that sets it. The message supplies either a runtime path such as Card/Text[1] or the
 * label of an essential text; the label leads to a symbol in the source, and its addChild calls
 * lead to the candidate texts. A target results when the candidates come down to a single font
 * size, and an ambiguous case gives none rather than a guess. The source helpers take the source
 * together with a code mask, which must be built from that same source.
 */
#include "ai/repair/scene_repair_target.h"
#include "ai/repair/source_search.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ai::SceneRepairResolvedTarget;

// The default code is the one the resolver accepts; tests pass another code, or none, to show that
// such a diagnostic is ignored even when its message names a valid path.
model::SceneDiagnostic target_finding(
    std::string message, std::optional<std::string> code = "pixi_text_physical_size")
{
    model::SceneDiagnostic out;
    out.severity = "warning";
    out.phase = "readability";
    out.message = std::move(message);
    out.code = std::move(code);
    return out;
}

std::optional<SceneRepairResolvedTarget> resolve(std::string_view source, const std::string& message)
{
    // The mask describes positions in this exact source, so it is built afresh for every source.
    // The final 0 is the diagnostic's index, which the target carries along.
    const ai::CodeMask mask = ai::javascript_code_mask(source);
    return ai::resolved_scene_text_target(source, mask, target_finding(message), 0);
}

// "symbol | currentSource" of the resolved target, or "(none)".
std::string resolved(std::string_view source, const std::string& message)
{
    const auto target = resolve(source, message);
    return target ? target->source_symbol + " | " + target->current_source : "(none)";
}

// Both texts are passed in one addChild call, so their positions among the arguments are their
// child numbers: heading is 0 and caption is 1. Their sizes differ, 28 and 14, which lets a size
// reported in the message confirm or reject the choice.
const std::string card_scene = R"(const card = new PIXI.Container();
card.label = 'Card';
const heading = new PIXI.Text({ text: 'Hello', style: { fontSize: 28, fill: 0xffffff } });
const caption = new PIXI.Text({ text: 'World', style: { fontSize: 14 } });
card.addChild(heading, caption);
)";

TEST(ResolvedSceneTextTarget, ChoosesTheChildByItsAddChildPosition)
{
    // Card is the step before Text[1] and leads through card.label to the symbol card. Argument 1
    // of its addChild call is caption, whose size 14 agrees with the reported one. The scene_root
    // step stays in runtime_path but not in runtime_parent.
    const auto target
        = resolve(card_scene, "Text scene_root/Card/Text[1] is 9.1px (TextStyle fontSize 14) [frame 30]");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->runtime_path, "scene_root/Card/Text[1]");
    EXPECT_EQ(target->runtime_parent, "Card");
    EXPECT_EQ(target->child_index, 1u);
    EXPECT_EQ(target->source_symbol, "caption");
    EXPECT_EQ(target->current_source, "fontSize: 14");
    EXPECT_EQ(target->context, "new PIXI.Text({ text: 'World', style: { fontSize: 14 } })");
    EXPECT_EQ(target->start_line, 4u);
    EXPECT_EQ(target->end_line, 4u);
    // Resolving a single diagnostic leaves the id empty; resolved_scene_repair_targets gives out
    // T1, T2 and so on once it knows which targets it keeps.
    EXPECT_EQ(target->target_id, "");
    // The span is in byte offsets into the source and covers exactly the text of current_source.
    // It does not appear in the JSON below.
    EXPECT_EQ(
        card_scene.substr(target->source_span.start, target->source_span.size()), target->current_source);
    EXPECT_EQ(json::to_compact(target->to_json()),
        R"j({"targetId":"","diagnosticIndex":0,"runtimePath":"scene_root/Card/Text[1]","runtimeParent":"Card",)j"
        R"j("childIndex":1,"sourceSymbol":"caption","startLine":4,"endLine":4,"currentSource":"fontSize: 14",)j"
        R"j("context":"new PIXI.Text({ text: 'World', style: { fontSize: 14 } })"})j");
}

TEST(ResolvedSceneTextTarget, ReadsTheMessageAsThePartsSay)
{
    // A word that gives no usable path is passed over and the next one is tried, so Text[-1] and
    // Text[] do not hide a later Text[0]. 18446744073709551616 is 2 to the power 64, one more than
    // a 64-bit child number can hold. A size of 14.05 is 0.05 away from 14 and passes the 0.051
    // tolerance, while 14.06 does not. Once a path has been read, a failure to resolve it is
    // final: the essential text Card in the last row is not tried instead.
    const struct {
        const char* name;
        std::string message;
        std::string expected;
    } cases[] = {
        {"punctuation around the path is trimmed", "Text (scene_root/Card/Text[0]): too small",
            "heading | fontSize: 28"},
        {"text after the closing bracket is dropped", "at scene_root/Card/Text[0]/glyph",
            "heading | fontSize: 28"},
        {"a parent path without slashes is its own step", "Card/Text[+1] too small",
            "caption | fontSize: 14"},
        {"negative and empty child numbers are passed over for a later word",
            "Card/Text[-1] Card/Text[] Card/Text[0] small", "heading | fontSize: 28"},
        {"a child number that overflows is passed over", "Card/Text[18446744073709551616]", "(none)"},
        {"the last Text step of a word counts", "Card/Text[1]/Text[0]", "(none)"},
        {"an empty parent step", "/Text[0] is small", "(none)"},
        {"a reported size within 0.051 is accepted", "Card/Text[1] (TextStyle fontSize 14.05)",
            "caption | fontSize: 14"},
        {"a reported size 0.06 off is rejected", "Card/Text[1] (TextStyle fontSize 14.06)", "(none)"},
        {"a reported size that does not parse is ignored", "Card/Text[1] (TextStyle fontSize -)",
            "caption | fontSize: 14"},
        {"a child number beyond the children", "Card/Text[2]", "(none)"},
        {"a parent label that no symbol carries gives nothing, essential text or not",
            "Panel/Text[0] and the essential text Card is small", "(none)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolved(card_scene, c.message), c.expected) << c.name;
    // The path is one that resolves in the rows above, so the code alone must cause the refusal,
    // first a different one and then none at all.
    EXPECT_FALSE(ai::resolved_scene_text_target(card_scene, ai::javascript_code_mask(card_scene),
        target_finding("Card/Text[1]", "pixi_text_overlap"), 0));
    EXPECT_FALSE(ai::resolved_scene_text_target(
        card_scene, ai::javascript_code_mask(card_scene), target_finding("Card/Text[1]", std::nullopt), 0));
}

const std::string branch_scene = R"(const panel = new PIXI.Container();
panel.label = 'Panel';
const a = new PIXI.Text({ text: 'A', fontSize: 20 });
const b = new PIXI.Text({ text: 'B', fontSize: 22 });
const c = new PIXI.Text({ text: 'C', fontSize: 24 });
if (wide) {
  panel.addChild(a);
} else {
  panel.addChild(b);
}
panel.addChild(c);
)";

TEST(ResolvedSceneTextTarget, WeighsChildrenAddedInIfAndElseArms)
{
    const ai::CodeMask mask = ai::javascript_code_mask(branch_scene);
    const auto arguments
        = ai::source_call_arguments_within(branch_scene, mask, "panel", 0, branch_scene.size());
    ASSERT_EQ(arguments.size(), 3u);
    const auto arms = ai::source_conditional_arms(branch_scene, mask, 0, branch_scene.size());
    ASSERT_EQ(arms.size(), 2u);
    EXPECT_FALSE(arms[0].is_else);
    EXPECT_TRUE(arms[1].is_else);
    std::vector<std::vector<std::pair<size_t, bool>>> paths;
    // One path is stored per argument, in the same order, so an index into paths is also an index
    // into arguments.
    for (const auto& argument : arguments)
        paths.push_back(ai::source_branch_path(arms, argument.call));
    // Writes one digit for each child number from 0 to 3, with 1 where the argument at that index
    // could end up as that child.
    const auto bounds = [&](size_t index) {
        std::string out;
        for (uint64_t child = 0; child < 4; ++child)
            out += ai::source_argument_can_be_child_index(paths, index, child) ? '1' : '0';
        return out;
    };
    EXPECT_EQ(bounds(0), "1000");
    // The call for a stands in the opposite arm of the same if, so it cannot have run before the
    // call for b, and b can be child 0 but not child 1.
    EXPECT_EQ(bounds(1), "1000");
    // The calls for a and b are both conditional and each counts as one that may have run before
    // c, so 0, 1 and 2 all remain possible.
    EXPECT_EQ(bounds(2), "1110");

    EXPECT_EQ(resolved(branch_scene, "Panel/Text[1] small"), "c | fontSize: 24");
    // At child 0 all of a, b and c are possible and their sizes differ, so nothing is chosen.
    // Child 1 leaves just c, and a reported size of 22 singles out b.
    EXPECT_EQ(resolved(branch_scene, "Panel/Text[0] small"), "(none)") << "three candidates";
    EXPECT_EQ(resolved(branch_scene, "Panel/Text[0] small (TextStyle fontSize 22)"), "b | fontSize: 22");
}

TEST(SourceConditionalArms, FindsNestedArmsAndNoElseForElseIf)
{
    const std::string source = "if (a) { if (b) { x(); } } else if (c) { y(); } else { z(); } // if (d) { }";
    const ai::CodeMask mask = ai::javascript_code_mask(source);
    const auto arms = ai::source_conditional_arms(source, mask, 0, source.size());
    std::vector<std::string> seen;
    for (const auto& arm : arms)
        seen.push_back(source.substr(arm.start, 5) + (arm.is_else ? " else" : " if"));
    // An arm's start is the offset of its if keyword, so the if and else arms of one statement
    // share it and differ in is_else; that is why "if (c" appears twice. The else before "if (c"
    // adds no else arm for a, because the if after it is listed as an arm of its own. The if (d)
    // inside the comment is masked out.
    EXPECT_EQ(seen, (std::vector<std::string> {"if (a if", "if (b if", "if (c if", "if (c else"}));
}

TEST(ResolvedSceneTextTarget, CollapsesTextsThatShareOneTextStyle)
{
    const std::string source
        = R"(const labelStyle = new PIXI.TextStyle({ fontFamily: 'Inter', fontSize: 16 });
const list = new PIXI.Container();
list.label = 'List';
const first = new PIXI.Text({ text: 'One', style: labelStyle });
const second = new PIXI.Text({ text: 'Two', style: labelStyle });
if (compact) { list.addChild(first); } else { list.addChild(second); }
)";
    // Either arm can supply child 0, so there are two candidates, but both take their size from
    // labelStyle. They lead to the same span and count as one target, located at the style's
    // declaration instead of at either text.
    const auto target = resolve(source, "List/Text[0] small");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->source_symbol, "labelStyle");
    EXPECT_EQ(target->current_source, "fontSize: 16");
    EXPECT_EQ(target->context, "new PIXI.TextStyle({ fontFamily: 'Inter', fontSize: 16 })");
    EXPECT_EQ(target->start_line, 1u);
}

TEST(ResolvedSceneTextTarget, FindsChildrenThroughAFactoryFunction)
{
    const std::string source = R"(function buildBadge(text) {
  const root = new PIXI.Container();
  const title = new PIXI.Text({ text, style: { fontSize: 11 } });
  root.addChild(title);
  return root;
}
const promo = buildBadge('New');
promo.label = 'Promo';
)";
    // The label sits on promo, which has no addChild call of its own. The search goes through the
    // call that made promo to buildBadge, takes the name it returns, root, and reads the children
    // added to root inside the function.
    EXPECT_EQ(resolved(source, "Promo/Text[0] small"), "title | fontSize: 11");
    const ai::CodeMask mask = ai::javascript_code_mask(source);
    EXPECT_EQ(
        ai::declared_function_call_names(source, mask, "promo"), std::vector<std::string> {"buildBadge"});

    // Two definitions of the factory, or two returned names, leave the parent unresolved.
    EXPECT_EQ(resolved(source + "function buildBadge() { return root; }\n", "Promo/Text[0] small"), "(none)");
    std::string two_returns = source;
    // The 12 characters replaced are exactly "return root;". The function can now return other or
    // root, and the source alone does not tell which one promo holds.
    two_returns.replace(two_returns.find("return root;"), 12, "if (x) return other; return root;");
    EXPECT_EQ(resolved(two_returns, "Promo/Text[0] small"), "(none)");
}

TEST(ResolvedSceneTextTarget, ResolvesAnEssentialTextByItsLabel)
{
    const std::string source = R"(const title = new PIXI.Text({ text: 'Launch', style: { fontSize: 18 } });
title.label = 'headline';
)";
    const auto target = resolve(source, "Sampled essential text headline is 10.2px at 1x [frame 12]");
    ASSERT_TRUE(target);
    // An essential text is named by its own label and not by a place under a parent, so the label
    // fills both path and parent. There is no child number, and the JSON leaves the key out
    // instead of writing null.
    EXPECT_EQ(target->runtime_path, "headline");
    EXPECT_EQ(target->runtime_parent, "headline");
    EXPECT_FALSE(target->child_index);
    EXPECT_EQ(target->source_symbol, "title");
    EXPECT_EQ(json::to_compact(target->to_json()).find("childIndex"), std::string::npos);
    EXPECT_EQ(resolved(source, "the text headline under scene_root"), "title | fontSize: 18");
    EXPECT_EQ(resolved(source, "essential text 'headline' [frame 3]"), "title | fontSize: 18");
    EXPECT_EQ(resolved(source, "essential text head line is small"), "(none)") << "a label of two words";
    EXPECT_EQ(resolved(source, "essential text a/headline is small"), "(none)");
    EXPECT_EQ(resolved(source, "nothing about it"), "(none)");
}

TEST(ResolvedSceneTextTarget, MatchesALabelAssignedThroughATemplateLiteral)
{
    const std::string source = R"(for (let i = 0; i < 4; i++) {
  const row = new PIXI.Container();
  row.label = `Row_${i}_title`;
  const name = new PIXI.Text({ text: names[i], fontSize: 12 });
  row.addChild(name);
}
)";
    // Each ${...} part of the template can stand for any text, so Row_3_title fits
    // `Row_${i}_title`. The rows made by the loop share one declaration, so a warning about any of
    // them leads to the same font size.
    EXPECT_EQ(resolved(source, "scene_root/Row_3_title/Text[0] small"), "name | fontSize: 12");
}

TEST(ResolvedSceneTextTarget, NamesAnInlineTextAndMeasuresContextAndLines)
{
    const std::string inline_scene = "const box = new PIXI.Container();\nbox.label = 'Box';\n"
                                     "box.addChild(new PIXI.Text({ text: 'x', fontSize:\n   10 }));\n";
    const auto target = resolve(inline_scene, "Box/Text[0]");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->source_symbol, "inline PIXI.Text");
    EXPECT_EQ(target->current_source, "fontSize:\n   10");
    EXPECT_EQ(target->start_line, 3u);
    EXPECT_EQ(target->end_line, 4u);

    const std::string long_text = std::string(800, 'x');
    const std::string long_scene = "const box = new PIXI.Container();\nbox.label = 'Box';\n"
                                   "const t = new PIXI.Text({ text: '"
        + long_text + "', fontSize: 10 });\nbox.addChild(t);\n";
    const auto long_target = resolve(long_scene, "Box/Text[0]");
    ASSERT_TRUE(long_target);
    // With 800 characters of text inside it, the whole constructor is too long to serve as
    // context, so the context shrinks to the font size itself.
    EXPECT_EQ(long_target->context, long_target->current_source);
}

TEST(ResolvedSceneRepairTargets, NumbersDistinctSpansInOrder)
{
    const std::vector<model::SceneDiagnostic> findings = {
        target_finding("Card/Text[1] is 9px"),
        target_finding("unrelated", "pixi_text_overlap"),
        target_finding("scene_root/Card/Text[1] at frame 40"),
        target_finding("Card/Text[0] is 11px"),
    };
    const auto targets = ai::resolved_scene_repair_targets(card_scene, findings);
    // Findings 0 and 2 lead to the same span in caption, so they yield one target that keeps the
    // index of the first. Ids count the kept targets and follow the order of the findings: heading
    // becomes T2 with diagnostic index 3, although it stands before caption in the source.
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].target_id, "T1");
    EXPECT_EQ(targets[0].diagnostic_index, 0u);
    EXPECT_EQ(targets[0].source_symbol, "caption");
    EXPECT_EQ(targets[1].target_id, "T2");
    EXPECT_EQ(targets[1].diagnostic_index, 3u);
    EXPECT_EQ(targets[1].source_symbol, "heading");
    EXPECT_EQ(json::to_compact(ai::to_json(std::vector<SceneRepairResolvedTarget> {})), "[]");
    EXPECT_TRUE(ai::resolved_scene_repair_targets("", findings).empty());
}

TEST(DiagnosticReportedSourceFontSize, ReadsTheNumberAfterTheMarker)
{
    // The number ends at the first character that cannot belong to one, so the px is dropped, and
    // a bare trailing point is allowed. In "1-2" the minus sign is read as part of the number, and
    // the whole fails instead of giving 1. The marker must match in case. With no number, the
    // resolver simply skips its size check.
    EXPECT_EQ(ai::diagnostic_reported_source_font_size("(TextStyle fontSize 14.5px)"), 14.5);
    EXPECT_EQ(ai::diagnostic_reported_source_font_size("TextStyle fontSize 12."), 12.0);
    EXPECT_FALSE(ai::diagnostic_reported_source_font_size("TextStyle fontSize x"));
    EXPECT_FALSE(ai::diagnostic_reported_source_font_size("TextStyle fontSize 1-2"));
    EXPECT_FALSE(ai::diagnostic_reported_source_font_size("textstyle fontSize 12"));
    EXPECT_FALSE(ai::diagnostic_reported_source_font_size("TextStyle fontSize "));
}

} // namespace
