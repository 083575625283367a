#pragma once

// The model-facing side of the five discovery tools: the parameters schema each advertises and the
// argument record the model's argument text is read into. Reading checks the JSON shape only (keys,
// types, required fields); the schemas' limits, patterns and enumerations are instructions to the
// model, and the tools decide what values outside them mean.

#include "platform/json/value.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

// The edit strategy a begin_edit_scene call without one asks for.
std::string focused_patch_strategy();

struct CreateScenesArgs {
    std::optional<std::string> reason;
};

struct BeginEditSceneArgs {
    std::optional<std::string> scene_ref;
    std::vector<std::string> scene_refs;
    std::string strategy = focused_patch_strategy();
};

struct FindScenesArgs {
    std::string query;
};

struct GetSceneContextArgs {
    std::string scene_ref;
};

struct ClarifyRequestArgs {
    std::string question;
    std::vector<std::string> candidate_scene_refs;
};

// Each reads exactly one JSON value (an object by key, unknown keys skipped; an array by position)
// followed by white space only. Errors are the record toolkit's texts ("missing field `query`",
// "duplicate field `sceneRef`", "invalid type: ..., expected struct FindScenesArgs", ...).
Result<CreateScenesArgs> read_create_scenes_args(std::string_view text);
Result<BeginEditSceneArgs> read_begin_edit_scene_args(std::string_view text);
Result<FindScenesArgs> read_find_scenes_args(std::string_view text);
Result<GetSceneContextArgs> read_get_scene_context_args(std::string_view text);
Result<ClarifyRequestArgs> read_clarify_request_args(std::string_view text);

// The parameters schemas, keys in their fixed order; each call builds a new value.
json::Value create_scenes_schema();
json::Value begin_edit_scene_schema();
json::Value find_scenes_schema();
json::Value get_scene_context_schema();
json::Value clarify_request_schema();

} // namespace ai
