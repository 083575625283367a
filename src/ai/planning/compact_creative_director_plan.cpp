/*
 * Turns the director's reply text into a CompactCreativeDirectorPlan through constexpr record
 * tables, one per struct, and gives layout strategies their written names. Reading starts at the
 * plan table; the shots, layers and seams inside it are read through the members that
 * JSON_DEFINE_READ ties to their own tables. The order of entries in a table is part of the
 * accepted input, because the array form matches values by position. Only shape, types and integer
 * ranges are checked here, so a seam that names a shot beyond the last one still reads without
 * error.
 */
#include "ai/planning/compact_creative_director_plan.h"

#include "platform/json/record.h"

namespace ai {

namespace {

// Reading and writing both use this one table, so a spelling changed here changes the accepted
// reply and the written JSON together.
constexpr std::pair<std::string_view, DirectorLayoutStrategy> layout_names[] = {
    {"measured", DirectorLayoutStrategy::Measured},
    {"yoga_static", DirectorLayoutStrategy::YogaStatic},
    {"freeform", DirectorLayoutStrategy::Freeform},
};

constexpr auto layout_variants = json::variants(layout_names, "enum DirectorLayoutStrategy");

// The strategy as its name, or as {"<name>": null}: the two forms a unit variant is written in.
struct LayoutStrategyReader {
    template<bool Take>
    Result<DirectorLayoutStrategy> read_as(json::ValueRef<Take> value, const json::ReadContext& cx) const
    {
        if (!value.is_object()) return layout_variants.template read_as<Take>(value, cx);
        const json::Object& members = value.as_object();
        if (members.size() != 1)
            return fail(json::invalid_value(value, "map with a single key naming the layout strategy", cx));
        const json::Member& member = members[0];
        // The key is wrapped as a string value so that the same variants table judges both forms;
        // the empty span at the key's end gives an unknown name a position for its error.
        json::Value name(member.key);
        name.set_span({member.key_end, member.key_end});
        // The name is read before the member's value is looked at, so {"other": 1} is refused for
        // its name and {"freeform": 1} for its value.
        const DirectorLayoutStrategy strategy = TRY(layout_variants.template read_as<false>(name, cx));
        if (!member.value.is_null()) return fail(json::invalid_type(member.value, "unit variant", cx));
        return strategy;
    }

    json::Value to_value(DirectorLayoutStrategy strategy) const { return layout_variants.to_value(strategy); }
};

// In the array form the required motion is the seventh value, so copy, focal and layout must be
// present there although an object may omit them; only camera and the entries after it can be left
// off the end. A new entry belongs at the end, defaulted, or arrays written in the present order
// stop matching.
constexpr auto shot_fields = json::record<CompactDirectorShot>("CompactDirectorShot",
    json::required("title", &CompactDirectorShot::title),
    json::required("duration", &CompactDirectorShot::duration),
    json::required("composition", &CompactDirectorShot::composition),
    json::defaulted("copy", &CompactDirectorShot::copy),
    json::defaulted("focal", &CompactDirectorShot::focal),
    json::defaulted(
        "layout", &CompactDirectorShot::layout, DirectorLayoutStrategy::Measured, LayoutStrategyReader {}),
    json::required("motion", &CompactDirectorShot::motion),
    json::defaulted("camera", &CompactDirectorShot::camera),
    json::defaulted("continuity", &CompactDirectorShot::continuity),
    json::defaulted("transition", &CompactDirectorShot::transition),
    json::defaulted("capabilities", &CompactDirectorShot::capabilities))
                                 .refuse_others()
                                 .array_form();

constexpr auto layer_fields = json::record<CompactDirectorSharedLayer>("CompactDirectorSharedLayer",
    json::required("title", &CompactDirectorSharedLayer::title),
    json::required("purpose", &CompactDirectorSharedLayer::purpose),
    json::required("layer", &CompactDirectorSharedLayer::layer),
    json::required("composition", &CompactDirectorSharedLayer::composition),
    json::required("motion", &CompactDirectorSharedLayer::motion),
    json::defaulted("interaction", &CompactDirectorSharedLayer::interaction))
                                  .refuse_others()
                                  .array_form();

// No entry is defaulted, so the array form needs all four values, as in [1, "dissolve", 12,
// "why"].
constexpr auto seam_fields = json::record<CompactDirectorSeam>("CompactDirectorSeam",
    json::required("after", &CompactDirectorSeam::after), json::required("kind", &CompactDirectorSeam::kind),
    json::required("duration", &CompactDirectorSeam::duration),
    json::required("purpose", &CompactDirectorSeam::purpose))
                                 .refuse_others()
                                 .array_form();

constexpr auto plan_fields = json::record<CompactCreativeDirectorPlan>("CompactCreativeDirectorPlan",
    json::required("direction", &CompactCreativeDirectorPlan::direction),
    json::required("continuity", &CompactCreativeDirectorPlan::continuity),
    json::required("shots", &CompactCreativeDirectorPlan::shots),
    json::defaulted("sharedLayers", &CompactCreativeDirectorPlan::shared_layers),
    json::defaulted("seams", &CompactCreativeDirectorPlan::seams))
                                 .refuse_others()
                                 .array_form();

} // namespace

std::string_view director_layout_strategy_name(DirectorLayoutStrategy strategy)
{
    for (const auto& [name, value] : layout_names)
        if (value == strategy) return name;
    // Reached only by a value outside the enum, which is then named like the default strategy.
    return "measured";
}

json::Value director_layout_strategy_json(DirectorLayoutStrategy strategy)
{
    return json::Value(director_layout_strategy_name(strategy));
}

JSON_DEFINE_READ(CompactDirectorShot, shot_fields)
JSON_DEFINE_READ(CompactDirectorSharedLayer, layer_fields)
JSON_DEFINE_READ(CompactDirectorSeam, seam_fields)
JSON_DEFINE_READ(CompactCreativeDirectorPlan, plan_fields)

Result<CompactCreativeDirectorPlan> read_compact_director_plan(std::string_view text)
{
    return json::from_text(text, plan_fields);
}

} // namespace ai
