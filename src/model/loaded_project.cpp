#include "model/loaded_project.h"

#include "platform/json/record.h"

namespace model {

namespace {

using S = LoadedScene;
using P = LoadedProject;

// The members that are not its own reach the scene's entry reader as buffered content, in input
// order, after the own keys are settled. Written the other way round: the entry's members first
// (any of them named like an own key left out, so the object reads back), then the own keys.
const auto scene_fields = json::record<S>("LoadedScene", json::required("metadata", &S::metadata),
    json::defaulted("code", &S::code), json::defaulted("absoluteCodePath", &S::absolute_code_path))
                              .flatten_others(&S::scene);

const auto project_fields = json::record<P>("LoadedProject", json::required("root", &P::root),
    json::required("manifest", &P::manifest), json::required("scenes", &P::scenes))
                                .array_form();

} // namespace

JSON_DEFINE_RECORD(LoadedScene, scene_fields)
JSON_DEFINE_RECORD(LoadedProject, project_fields)

} // namespace model
