// Arbitrary scene source and renderer findings (NUL-separated): the code mask, the delimiter
// search, the symbol, call and property searches over names from the source, and the runtime text
// target resolution, and the repair source context of the source and of the source repeated past
// the size sent whole. Invariants: no crash or out-of-bounds read; the mask as long as the source;
// every span inside the source on character boundaries, with currentSource equal to the source's
// text there; excerpts in line order inside the source, each a prefix of its lines, together at
// most 32,000 bytes; valid UTF-8 in gives valid UTF-8 out.

#include "ai/repair/code_mask.h"
#include "ai/repair/scene_repair_source_context.h"
#include "ai/repair/source_search.h"
#include "platform/text/text.h"
#include "repair_fuzz_input.h"

#include <algorithm>
#include <cstdint>

namespace {

// The first identifiers of the source, distinct: the symbols the searches are asked about.
std::vector<std::string> identifiers(std::string_view source, size_t limit)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < source.size() && out.size() < limit;) {
        if (!ai::is_identifier_byte(source[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < source.size() && ai::is_identifier_byte(source[end]))
            ++end;
        std::string name(source.substr(i, end - i));
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
        i = end;
    }
    return out;
}

void check_delimiters(std::string_view source, const ai::CodeMask& mask)
{
    size_t tried = 0;
    for (size_t i = 0; i < source.size() && tried < 64; ++i) {
        if (source[i] != '(' && source[i] != '{') continue;
        ++tried;
        const char close = source[i] == '(' ? ')' : '}';
        const auto match = ai::matching_code_delimiter(source, mask, i, source[i], close);
        if (!match) continue;
        fuzz::check(*match > i && *match < source.size() && source[*match] == close && mask[*match] == 1,
            "a delimiter match that is not a code closing byte after the opening one");
    }
}

// The source's lines from `first` (0-based) joined by line feeds, as far as `size` bytes reach.
std::string_view lines_from(std::string_view source, size_t first)
{
    size_t at = 0;
    for (size_t line = 0; line < first; ++line) {
        const size_t feed = source.find('\n', at);
        if (feed == std::string_view::npos) return {};
        at = feed + 1;
    }
    return source.substr(at);
}

void check_source_context(std::string_view source, std::vector<model::SceneDiagnostic> findings, bool utf8)
{
    // Give the findings lines, phases and codes that reach every anchor rule.
    const size_t line_count = static_cast<size_t>(std::count(source.begin(), source.end(), '\n')) + 1;
    for (size_t i = 0; i < findings.size(); ++i) {
        findings[i].line = static_cast<uint32_t>((findings[i].message.size() * 7919 + i) % (line_count + 2));
        if (i % 3 == 1) findings[i].phase = "compile";
        if (i % 3 == 2) findings[i].code = "sdk_easing_api";
    }
    const auto context = ai::scene_repair_source_context(source, findings);
    size_t total = 0;
    uint64_t next_line = 1;
    for (const auto& excerpt : context.excerpts) {
        total += excerpt.source.size();
        fuzz::check(excerpt.start_line >= next_line && excerpt.start_line <= excerpt.end_line
                && excerpt.end_line <= line_count,
            "an excerpt out of line order or outside the source");
        next_line = excerpt.end_line + 1;
        fuzz::check(lines_from(source, excerpt.start_line - 1).starts_with(excerpt.source),
            "an excerpt that is not its lines' text");
        if (utf8) fuzz::check(fuzz::is_valid_utf8(excerpt.source), "valid UTF-8 in gave an invalid excerpt");
    }
    fuzz::check(total <= ai::scene_repair_source_budget || (context.complete && total == source.size()),
        "excerpts over the byte budget");
    fuzz::check(context.complete == (source.size() <= ai::scene_repair_source_budget),
        "a source sent whole that is not small, or a small one cut");
    fuzz::check(!context.excerpts.empty(), "no excerpt at all");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = fuzz::split_parts(input, 2);
    const std::string_view source = parts[0];
    const auto findings = fuzz::findings_from_lines(parts[1]);

    const bool utf8 = fuzz::is_valid_utf8(source);
    const ai::CodeMask mask = ai::javascript_code_mask(source);
    fuzz::check(mask.size() == source.size(), "the mask is not as long as the source");
    check_delimiters(source, mask);

    for (const std::string& name : identifiers(source, 6)) {
        if (const auto entry = ai::source_property_span(source, mask, 0, source.size(), name)) {
            fuzz::check_span(source, *entry, "a property entry", utf8);
            (void)ai::source_property_numeric_value(source, *entry);
        }
        for (const std::string& label : ai::source_symbols_with_literal_label(source, mask, name))
            fuzz::check(
                source.find(label) != std::string_view::npos, "a labelled symbol not in the source", label);
        for (const auto class_name : {"PIXI.Text", "PIXI.TextStyle"}) {
            if (const auto constructor = ai::declared_constructor_span(source, mask, name, class_name)) {
                fuzz::check_span(source, *constructor, "a declared constructor", utf8);
                if (const auto target = ai::source_text_font_size_target(source, mask, *constructor, name)) {
                    fuzz::check_span(source, target->property_span, "a font-size entry", utf8);
                    fuzz::check_span(source, target->container_span, "a font-size container", utf8);
                }
            }
        }
        for (const auto& argument : ai::source_call_arguments_within(source, mask, name, 0, source.size())) {
            fuzz::check_span(source, {argument.start, argument.end}, "a call argument", utf8);
            fuzz::check(argument.call <= argument.start, "a call argument before its call");
            const auto inline_text = ai::constructor_span_from_expression(
                source, mask, argument.start, argument.end, "PIXI.Text");
            if (inline_text) fuzz::check_span(source, *inline_text, "an inline constructor", utf8);
        }
    }
    const auto arms = ai::source_conditional_arms(source, mask, 0, source.size());
    for (const auto& arm : arms)
        fuzz::check(
            arm.body_start <= arm.body_end && arm.body_end < source.size(), "an arm outside the source");

    const auto targets = ai::resolved_scene_repair_targets(source, findings);
    fuzz::check_targets(source, targets, findings.size(), utf8);
    for (size_t i = 0; i < findings.size(); ++i) {
        const auto alone = ai::resolved_scene_text_target(source, mask, findings[i], i);
        if (alone) fuzz::check_span(source, alone->source_span, "a single target", utf8);
    }
    if (utf8) {
        for (const auto& target : targets)
            fuzz::check(fuzz::is_valid_utf8(target.current_source) && fuzz::is_valid_utf8(target.context)
                    && fuzz::is_valid_utf8(target.source_symbol),
                "valid UTF-8 in gave invalid UTF-8 out");
    }
    (void)ai::normalized_scene_name(parts[1]);

    check_source_context(source, findings, utf8);
    if (!source.empty() && source.size() <= ai::scene_repair_source_budget) {
        std::string large;
        while (large.size() <= ai::scene_repair_source_budget) {
            large += source;
            large += '\n';
        }
        check_source_context(large, findings, utf8);
    }
    return 0;
}
