#pragma once

// The outcome of one agent run as the front end sees it: the reply of the run commands, the
// "result" of the done event, and what a run's live handle publishes and journals.

#include "model/ai_provider.h"
#include "model/loaded_project.h"
#include "platform/json/emitter.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct MotionAgentResult {
    std::string run_id;
    std::string message;
    bool partial = false;
    bool changed = false;
    std::vector<std::string> changed_paths;
    std::optional<std::string> selected_scene_id;
    LoadedProject project;
    AiProvider provider = AiProvider::Openrouter;
    std::string model;
    // A local run always leaves it absent.
    std::optional<std::string> request_id;

    // Appends the result to `out`: all ten keys, "selectedSceneId" and "requestId" as null when
    // absent, "changedPaths" as [] when empty; `project` in the same layout. `depth` is the
    // nesting level of the result inside the enclosing pretty text. Cannot fail.
    void serialize(std::string& out, json::TextLayout layout, size_t depth = 0) const;
    // The compact text: the reply body of the run commands.
    std::string body() const;

    // Required, checked in this order: "runId", "message", "changed", "changedPaths", "project",
    // "provider", "model"; "partial" false when missing; the two optional texts absent when
    // missing or null. A repeated key fails (from text). The array form holds the ten values in
    // order; only "partial" may be cut off (and then everything after it). Expecting
    // "struct MotionAgentResult".
    static Result<MotionAgentResult> deserialize(std::string_view text);
    static Result<MotionAgentResult> deserialize(const std::string& text)
    {
        return deserialize(std::string_view(text));
    }
    static Result<MotionAgentResult> deserialize(const char* text)
    {
        return deserialize(std::string_view(text));
    }
    // From the buffered value of a stored done event.
    static Result<MotionAgentResult> deserialize(const json::Value& buffered);

    JSON_RECORD_MEMBERS(MotionAgentResult);

    friend bool operator==(const MotionAgentResult&, const MotionAgentResult&) = default;
};

} // namespace model
