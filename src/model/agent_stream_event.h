#pragma once

// The agent's progress stream: one tagged union ("type") of nineteen kinds that a local run sends
// to the front end's channels and, for the durable kinds, keeps in its journal.
//
// Two written forms, both straight into one growing buffer from the same field tables: compact
// (the channel message's body) and pretty (an element of a journal's "events"). They write the
// same keys in the same order with the same omission rules, nested records in the same layout,
// and differ only in white space. The reader takes an object (the tag anywhere among the
// members, other keys skipped, a repeated key refused when reading text) or an array of the tag
// and exactly the kind's fields in order; an optional field reads null or missing as absent.

#include "model/loaded_project.h"
#include "model/motion_agent_result.h"
#include "platform/json/emitter.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace model {

// The short problem description carried by editProgress and sceneProgress. Absent optional keys
// are left out; read from an object (`code` and `message` required) or an array of exactly five
// values; expecting "struct AgentSceneProgressDiagnostic".
struct AgentSceneProgressDiagnostic {
    std::string code;
    std::string message;
    std::optional<uint32_t> line;
    std::optional<std::string> hint;
    std::optional<std::string> api_family;

    JSON_RECORD_MEMBERS(AgentSceneProgressDiagnostic);

    friend bool operator==(const AgentSceneProgressDiagnostic&, const AgentSceneProgressDiagnostic&)
        = default;
};

struct AgentStreamEvent {
    struct Started {
        std::string run_id;
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct TextDelta {
        std::string delta;
        friend bool operator==(const TextDelta&, const TextDelta&) = default;
    };
    struct ModelStatus {
        std::string status;
        friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
    };
    // Only `stage` and `message` are required; the rest is left out when absent.
    struct EditProgress {
        std::string stage;
        std::string message;
        std::optional<std::string> scene_name;
        std::optional<std::string> scene_id;
        std::optional<uint32_t> attempt;
        std::optional<uint32_t> max_attempts;
        std::optional<std::vector<std::string>> target_nodes;
        std::optional<uint64_t> line_count;
        std::optional<AgentSceneProgressDiagnostic> diagnostic;
        std::optional<std::string> run_id;
        std::optional<uint64_t> started_at;
        std::optional<uint64_t> updated_at;
        friend bool operator==(const EditProgress&, const EditProgress&) = default;
    };
    // The first six keys are required; the token counts only when discovery made no model call.
    struct AgentTelemetry {
        std::string phase {};
        std::string runtime {};
        std::string scope {};
        std::string resolved_kind {};
        uint64_t scene_count = 0;
        uint64_t catalog_characters = 0;
        std::optional<uint64_t> input_tokens {};
        std::optional<uint64_t> output_tokens {};
        std::optional<uint64_t> total_tokens {};
        friend bool operator==(const AgentTelemetry&, const AgentTelemetry&) = default;
    };
    struct DirectorProgress {
        std::string event_id;
        std::string run_id;
        std::string stage;
        std::string event;
        std::string message;
        uint64_t started_at = 0;
        uint64_t duration_ms = 0;
        uint64_t input_tokens = 0;
        uint64_t output_tokens = 0;
        uint64_t total_tokens = 0;
        friend bool operator==(const DirectorProgress&, const DirectorProgress&) = default;
    };
    // Every key is required except `sceneId`, `diagnostic` and `failureKind`.
    struct SceneProgress {
        std::string run_id;
        std::string build_key;
        std::string idempotency_key;
        uint64_t scene_index = 0;
        std::optional<std::string> scene_id;
        std::string label;
        uint32_t start_frame = 0;
        std::string layer;
        std::string phase;
        uint64_t generated_line_count = 0;
        uint64_t retry_attempt = 0;
        uint64_t max_retry_attempts = 0;
        std::optional<AgentSceneProgressDiagnostic> diagnostic;
        std::optional<std::string> failure_kind;
        bool retryable = false;
        uint64_t created_at = 0;
        uint64_t updated_at = 0;
        friend bool operator==(const SceneProgress&, const SceneProgress&) = default;
    };
    struct SceneBuildSummary {
        uint64_t total_count = 0;
        uint64_t saved_count = 0;
        uint64_t failed_count = 0;
        uint64_t skipped_count = 0;
        uint64_t system_error_count = 0;
        bool canceled = false;
        std::string message;
        friend bool operator==(const SceneBuildSummary&, const SceneBuildSummary&) = default;
    };
    // `path` is always written, as null when absent, and may be null or missing when read.
    struct ToolStarted {
        std::string call_id;
        std::string name;
        std::optional<std::string> path;
        friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
    };
    struct ToolFinished {
        std::string call_id;
        std::string name;
        friend bool operator==(const ToolFinished&, const ToolFinished&) = default;
    };
    struct ProjectChanged {
        uint64_t revision = 0;
        std::string path;
        LoadedProject project;
        friend bool operator==(const ProjectChanged&, const ProjectChanged&) = default;
    };
    struct ProjectInvalid {
        uint64_t revision = 0;
        std::string path;
        std::string message;
        friend bool operator==(const ProjectInvalid&, const ProjectInvalid&) = default;
    };
    struct DiagnosticsRequested {
        uint64_t revision = 0;
        LoadedProject project;
        friend bool operator==(const DiagnosticsRequested&, const DiagnosticsRequested&) = default;
    };
    struct DraftDiagnosticsRequested {
        std::string request_id;
        std::string scene_name;
        std::string code;
        uint32_t duration_frames = 0;
        std::string engine;
        std::string layer;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t fps = 0;
        std::vector<std::string> asset_paths;
        friend bool operator==(const DraftDiagnosticsRequested&, const DraftDiagnosticsRequested&) = default;
    };
    struct DiagnosticsChecked {
        uint32_t pass = 0;
        uint64_t scene_count = 0;
        uint64_t error_count = 0;
        uint64_t warning_count = 0;
        friend bool operator==(const DiagnosticsChecked&, const DiagnosticsChecked&) = default;
    };
    struct Usage {
        uint64_t input_tokens = 0;
        uint64_t output_tokens = 0;
        uint64_t total_tokens = 0;
        friend bool operator==(const Usage&, const Usage&) = default;
    };
    struct Stopped {
        std::string run_id;
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    struct Done {
        MotionAgentResult result;
        friend bool operator==(const Done&, const Done&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    // The kinds in declaration order: the order of the tags in the reader's error and the
    // positions of the durable bit set.
    using Data = std::variant<Started, TextDelta, ModelStatus, EditProgress, AgentTelemetry, DirectorProgress,
        SceneProgress, SceneBuildSummary, ToolStarted, ToolFinished, ProjectChanged, ProjectInvalid,
        DiagnosticsRequested, DraftDiagnosticsRequested, DiagnosticsChecked, Usage, Stopped, Done, Error>;

    Data data;

    static constexpr size_t kind_count = std::variant_size_v<Data>;
    // started, directorProgress, sceneProgress, sceneBuildSummary and usage: the only kinds a
    // journal keeps.
    static constexpr uint32_t durable_kinds = 0x80E1;
    // The nesting level of an element of a journal's "events" (object, then its "events" array).
    static constexpr size_t journal_event_depth = 2;

    // The nineteen tags in declaration order.
    static std::span<const std::string_view> tags();
    std::string_view tag() const { return tags()[data.index()]; }

    // The durable test.
    bool is_durable() const { return ((durable_kinds >> data.index()) & 1u) != 0; }

    // An editProgress event with the six fields given; the other six absent. Cannot fail.
    static AgentStreamEvent edit_progress(std::string_view stage, std::string_view message,
        std::optional<std::string> scene_name, std::optional<std::string> scene_id,
        std::optional<uint32_t> attempt, std::optional<uint32_t> max_attempts);

    // The channel form: the compact text, written into a buffer that starts at 128 bytes. Writing
    // cannot fail.
    std::string body() const;
    // Appends the event to `out`: compact, or pretty as a value at nesting level `depth` (the
    // journal form at the level of an element of "events").
    void serialize(std::string& out, json::TextLayout layout, size_t depth = journal_event_depth) const;

    // One stored event from its JSON text (errors with line and column).
    static Result<AgentStreamEvent> deserialize(std::string_view text);
    // Errors expect "internally tagged enum AgentStreamEvent"; a kind's fields
    // "struct variant AgentStreamEvent::<Kind>" (with its count for the array form).
    JSON_READ_MEMBERS(AgentStreamEvent);
    void write_text(json::Emitter& out) const;

    friend bool operator==(const AgentStreamEvent&, const AgentStreamEvent&) = default;
};

} // namespace model
