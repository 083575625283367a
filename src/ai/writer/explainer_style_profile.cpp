/*
 * Builds a constant JSON object of presentation defaults, with single-text settings beside one
 * list of qualities to aim for and one of things to avoid.
 */
#include "ai/writer/explainer_style_profile.h"

namespace ai {

// Takes no input and reads no shared state, so each call yields equal content.
json::Value professional_explainer_style_profile()
{
    // The precedence rule is itself text inside the object: nothing here checks whether a user,
    // skill or brand source has already settled a concern, so the ranking rests on its wording.
    return json::Object {
        {"id", "professional_explainer"},
        {"precedence",
            "Use only for unclaimed presentation concerns. The user, active skills, brand sources, and "
            "authoritative references own visual language."},
        {"audience", "A general professional audience; prioritize immediate comprehension over spectacle."},
        {"density", "balanced"},
        {"energy", "medium"},
        {"positive",
            json::Array {
                "a clear hierarchy appropriate to the requested subject and active style",
                "a coherent palette, material, typography, and depth system",
                "legible diagrams, data, labels, and generous negative space",
                "one focal idea per shot",
                "purposeful annotation and relationship-revealing motion",
            }},
        {"avoid",
            json::Array {
                "a visual language unrelated to the user request, active skills, brand, or references",
                "decorative effects that weaken the requested hierarchy or subject",
                "motion without an orient, reveal_relationship, show_change, emphasize, or pace purpose",
            }},
    };
}

} // namespace ai
