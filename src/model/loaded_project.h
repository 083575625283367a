#pragma once

// The complete view of one project as the core hands it out and gets it back: the folder, the
// manifest, and every scene with its metadata and code. Project commands reply with it, agent
// events and results carry it (and are read back from journals), and the front end sends it as the
// "project" argument of a managed agent run.

#include "model/project_manifest.h"
#include "model/scene_metadata.h"
#include "platform/json/read_context.h"
#include "platform/json/value.h"
#include "platform/result.h"

#include <string>
#include <vector>

namespace model {

// One scene: its manifest entry with its metadata, code and code path added, as one flat object.
struct LoadedScene {
    // Every member of the scene's object other than the three below, read (and written) as the
    // scene's entry of the manifest, unknown keys in its `extra`.
    SceneRef scene;
    SceneMetadata metadata;
    std::string code;
    std::string absolute_code_path;

    // An object only. "metadata" is required; "code" and "absoluteCodePath" are empty when absent
    // and refuse null. The own keys' errors come first, then a missing "metadata", then the entry's.
    // Expecting "struct LoadedScene".
    // The entry's members as SceneRef writes them, then "metadata", "code", "absoluteCodePath". A key
    // of the entry's `extra` that collides with those three is left out, so the object reads back.
    JSON_RECORD_MEMBERS(LoadedScene);

    friend bool operator==(const LoadedScene&, const LoadedScene&) = default;
};

struct LoadedProject {
    // The project folder's absolute path.
    std::string root;
    ProjectManifest manifest;
    // In the order of the manifest's scene list.
    std::vector<LoadedScene> scenes;

    // An object (other keys skipped) or an array of exactly the three values; all three required.
    // Expecting "struct LoadedProject".
    // "root", "manifest", "scenes" ("[]" when there are none).
    JSON_RECORD_MEMBERS(LoadedProject);

    friend bool operator==(const LoadedProject&, const LoadedProject&) = default;
};

} // namespace model
