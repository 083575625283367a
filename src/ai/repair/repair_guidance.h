#pragma once

// What a repair message tells the model about one finding: a fixed guidance paragraph chosen by a
// cascade of tests on the finding ("targetedFix"), and a sentence naming the source object the
// finding is about ("targetingHints"). Pure functions; they never fail.

#include "model/scene_diagnostic.h"

#include <string>
#include <string_view>

namespace ai {

// One of 23 fixed paragraphs; the view stays valid for the whole program.
std::string_view targeted_repair_guidance(const model::SceneDiagnostic& diagnostic);

std::string scene_repair_targeting_hint(const model::SceneDiagnostic& diagnostic);

} // namespace ai
