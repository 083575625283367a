#pragma once

// The project manifest (the content of "project.json") and its parts: the canvas, the scene list,
// the contracts and capabilities of a portable project. The timeline is model/timeline.h's.
//
// Reading checks JSON kinds and integer widths only; tags, ranges and paths are the project
// store's validation. One reader per record serves every form the JSON comes in (text, a parsed
// value borrowed or handed over, buffered content); its errors are the record toolkit's texts.
//
// `extra` holds the members outside a record's own keys, ordered by the bytes of their keys; the
// writers put them after the own keys, so keys this program does not know survive a load and save.
// Writers leave absent optional keys out (never null) and always write lists; they cannot fail.
// Every member has an initializer, so designated initializers may leave any of them out.

#include "model/timeline.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// The canvas of every scene. Object form only; other keys go to `extra`.
struct CanvasSpec {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string background {};
    std::optional<std::string> profile {};
    std::optional<std::string> aspect_ratio {};
    std::optional<uint32_t> fps {};
    json::Extra extra {};

    JSON_RECORD_MEMBERS(CanvasSpec);

    friend bool operator==(const CanvasSpec&, const CanvasSpec&) = default;
};

// One entry of the scene list. Object form only; other keys go to `extra`. A loaded scene flattens
// it: its set-aside members are read by this same reader (as buffered content).
struct SceneRef {
    std::string id {};
    std::string name {};
    std::string scene_path {};
    std::string code_path {};
    uint32_t duration_frames = 0;
    std::optional<std::string> engine {}; // absent counts as "pixi" once validated
    std::optional<std::string> entry_function {};
    json::Extra extra {};

    // The seven own keys in order (absent optional ones left out), then `extra`. A loaded scene's
    // writer appends its own members to this object.
    JSON_RECORD_MEMBERS(SceneRef);
    JSON_RECORD_MEMBER_WRITER;

    friend bool operator==(const SceneRef&, const SceneRef&) = default;
};

// Format versions of a portable project. Closed; also reads from an array of its two values.
struct ProjectContracts {
    std::string project_format {};
    std::string motion_schema {};

    JSON_RECORD_MEMBERS(ProjectContracts);

    friend bool operator==(const ProjectContracts&, const ProjectContracts&) = default;
};

// Capability set of a portable project. Closed; also reads from an array of its six values.
struct PortableProjectCapabilities {
    std::string profile {};
    std::vector<std::string> engines {};
    std::vector<std::string> entry_functions {};
    std::vector<std::string> motion_schemas {};
    std::vector<std::string> asset_mime_types {};
    std::string generic_overlays {};

    JSON_RECORD_MEMBERS(PortableProjectCapabilities);

    friend bool operator==(const PortableProjectCapabilities&, const PortableProjectCapabilities&) = default;
};

// The whole manifest. Object form only; other top-level keys go to `extra`.
struct ProjectManifest {
    std::string schema {};
    std::optional<std::string> workspace_id {}; // present: a portable project
    std::string name {};
    std::string created_at {};
    std::string updated_at {};
    CanvasSpec canvas {};
    uint32_t fps = 0;
    std::vector<SceneRef> scenes {};
    std::optional<ProjectTimeline> timeline {};
    std::optional<ProjectContracts> contracts {};
    std::optional<PortableProjectCapabilities> capabilities {};
    json::Extra extra {};

    // Keys in table order, then `extra`. "project.json" is json::to_pretty of this plus "\n".
    JSON_RECORD_MEMBERS(ProjectManifest);

    // The four input forms. Text (the file's bytes, or text inside a reply): repeated keys are seen
    // and errors end with " at line L column C". A parsed value, borrowed or handed over (its
    // values are then moved out): each key once. Buffered content (a tree parsed keeping repeats,
    // set aside by an enclosing record): repeats are seen, no positions.
    static Result<ProjectManifest> from_text(std::string_view text);
    static Result<ProjectManifest> from_value(const json::Value& value);
    static Result<ProjectManifest> from_value(json::Value&& value);
    static Result<ProjectManifest> from_buffered(const json::Value& value);

    friend bool operator==(const ProjectManifest&, const ProjectManifest&) = default;
};

} // namespace model
