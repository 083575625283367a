#pragma once

// What the two repair fuzz targets share: the input cut into NUL-separated parts, renderer
// findings built from message lines, and the checks every resolved target must pass.

#include "ai/repair/scene_repair_target.h"
#include "fuzz_check.h"
#include "platform/text/text.h"

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The input's parts between NUL bytes; missing parts are empty.
inline std::vector<std::string_view> split_parts(std::string_view input, size_t count)
{
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const size_t cut = input.find('\0');
        if (cut == std::string_view::npos) break;
        parts.push_back(input.substr(0, cut));
        input.remove_prefix(cut + 1);
    }
    parts.push_back(input);
    parts.resize(count);
    return parts;
}

// One text-size finding per line, at most 8; a line that starts with '!' carries another code.
inline std::vector<model::SceneDiagnostic> findings_from_lines(std::string_view text)
{
    std::vector<model::SceneDiagnostic> out;
    while (!text.empty() && out.size() < 8) {
        const size_t feed = text.find('\n');
        const std::string_view line = text.substr(0, feed);
        model::SceneDiagnostic finding;
        finding.severity = "warning";
        finding.phase = "readability";
        finding.message = std::string(line);
        finding.code = line.starts_with('!') ? "pixi_text_overlap" : "pixi_text_physical_size";
        out.push_back(std::move(finding));
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return out;
}

inline bool is_valid_utf8(std::string_view text)
{
    return text::to_valid_utf8(text) == text;
}

inline bool is_char_boundary(std::string_view text, size_t offset)
{
    return offset == text.size()
        || (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
}

// Inside the source, and on character boundaries when the source is valid UTF-8 (in other bytes a
// cut after an ASCII byte may stand before a stray continuation byte).
inline void check_span(std::string_view source, ai::SourceSpan span, const char* what, bool valid_utf8)
{
    check(span.start <= span.end && span.end <= source.size(), what, "span outside the source");
    if (valid_utf8)
        check(is_char_boundary(source, span.start) && is_char_boundary(source, span.end), what,
            "span not on character boundaries");
}

// Every target stands inside the source on character boundaries with its own text there; ids are
// T1, T2, ... in order and spans distinct.
inline void check_targets(std::string_view source, const std::vector<ai::SceneRepairResolvedTarget>& targets,
    size_t finding_count, bool valid_utf8)
{
    for (size_t i = 0; i < targets.size(); ++i) {
        const auto& target = targets[i];
        check_span(source, target.source_span, "a target span", valid_utf8);
        check(source.substr(target.source_span.start, target.source_span.size()) == target.current_source,
            "currentSource differs from the source at its span", target.current_source);
        check(target.target_id == "T" + std::to_string(i + 1), "target ids are not consecutive",
            target.target_id);
        check(target.diagnostic_index < finding_count, "a diagnostic index past the findings");
        check(target.start_line >= 1 && target.start_line <= target.end_line, "target lines out of order");
        for (size_t j = 0; j < i; ++j)
            check(!(targets[j].source_span == target.source_span), "two targets share a span");
    }
}

} // namespace fuzz
