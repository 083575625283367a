#pragma once

// The one main scene the writer benchmarks hand a scene writer task: a 1920 x 1080, 30 fps clip of
// six seconds called "Launch", with the repair instructions and briefs a run gives every writer.

#include "ai/records/agent_progress.h"
#include "ai/writer/scene_writer_task.h"
#include "llm/agent.h"

namespace bench {

inline ai::SceneWriterTaskInput launch_writer_input(llm::Agent agent)
{
    ai::SceneWriterTaskInput in {.agent = std::move(agent)};
    in.clip.clip_id = "clip-1";
    in.clip.layer = "scene";
    in.clip.role = "main";
    in.clip.duration_frames = 180;
    in.writer_message = R"({"scene":{"title":"Launch"}})";
    in.title = "Launch";
    in.writer_call_id = "main-writer-0";
    in.duration_frames = 180;
    in.progress = ai::scene_progress_identity("bench-run", 0, "Launch", 0, "scene", "main");
    in.canvas_width = 1920;
    in.canvas_height = 1080;
    in.fps = 30;
    in.patch_repair_instructions = "Return one JSON patch.";
    in.full_source_repair_instructions = "Return the whole file.";
    in.director_brief = json::Object {{"title", "Launch"}};
    in.original_brief = "SCENE 1 - Launch";
    return in;
}

} // namespace bench
