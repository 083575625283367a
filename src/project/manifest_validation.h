#pragma once

// Whether a manifest that read well describes a usable project, and the two fixed tables a
// portable project must carry verbatim (its format contracts and its capability set).
//
// The validators report the first failing check only, as the English sentence a command replies
// with unchanged; the checks run in a fixed order, so one manifest always gives the same sentence.
// Quoted values in their sentences use text::quote_debug. Nothing reads the disk or keeps state;
// every routine is safe from any thread. A caller that gets an error neither opens nor writes that
// manifest.

#include "model/project_manifest.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace project {

inline constexpr std::string_view project_schema_v1 = "kestrovan.project.v1";
inline constexpr std::string_view project_schema_v2 = "kestrovan.project.v2";

inline constexpr uint32_t min_project_fps = 1;
inline constexpr uint32_t max_project_fps = 120;
inline constexpr uint32_t min_canvas_dimension = 16;
inline constexpr uint32_t max_canvas_dimension = 7'680;
inline constexpr std::size_t max_project_scenes = 256;

// The complete check: schema, name, canvas, frame rate, canvas frame rate, scene count, portable
// contract, each scene entry (then, in a workspace project, its explicit engine and entry function,
// then uniqueness of its id), and last the timeline against the scene list.
Result<void> validate_manifest(const model::ProjectManifest& manifest);

// Size, background, profile and aspect-ratio notation; not the canvas frame rate (that needs the
// project's) and not whether the ratio matches the size.
Result<void> validate_canvas(const model::CanvasSpec& canvas);

// Id, name, length, engine, entry function and the two file paths the id implies.
Result<void> validate_scene_ref(const model::SceneRef& scene);

// A local project (none of "workspaceId", "contracts", "capabilities") passes. A portable one needs
// a UUID workspace id and exactly the contracts and capabilities of its schema.
Result<void> validate_portable_contract(const model::ProjectManifest& manifest);

// The tables of a schema: "kestrovan.project.v2" has its own column, every other text (an unknown
// tag included) gets the older one. Each call returns a new record.
model::ProjectContracts project_contracts(std::string_view schema);
model::ProjectContracts current_project_contracts();
model::PortableProjectCapabilities project_capabilities(std::string_view schema);
model::PortableProjectCapabilities current_portable_project_capabilities();

} // namespace project
