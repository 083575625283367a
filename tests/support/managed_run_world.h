#pragma once

// A signed-in application without a window against the fake cloud, with an open project, that
// drives the managed agent commands through the real dispatcher and reads back their replies and
// the events of their "onEvent" channel.

#include "cloud/managed_runs/managed_project.h"
#include "model/motion_agent_request.h"
#include "project/load.h"
#include "support/agent_run.h"
#include "support/sync_world.h"

#include <string>
#include <vector>

namespace test_support {

class ManagedRunWorld : public SyncWorld {
public:
    using SyncWorld::SyncWorld;

    struct Call {
        Result<json::Value> reply = json::Value();
        std::vector<json::Value> events;
    };

    FakeManagedAgentCloud& agent() { return cloud.agent; }

    static std::string line(std::string_view id, std::string_view command, json::Object args)
    {
        return json::to_compact(json::Object {
            {"id", std::string(id)}, {"cmd", std::string(command)}, {"args", json::Value(std::move(args))}});
    }
    std::string run_line(const model::MotionAgentRequest& request = sample_agent_request())
    {
        const auto project = must(project::load_project_from_root(root()), "load");
        return line("run", "cloud_run_managed_agent",
            {{"request", request.serialize()}, {"project", project.to_json()}, {"onEvent", "$channel"}});
    }
    static std::string resume_line(std::string_view run_id = "run-1")
    {
        return line("resume", "cloud_resume_managed_agent",
            {{"runId", std::string(run_id)}, {"onEvent", "$channel"}});
    }

    // The reply and channel messages of the call with `id` among `lines`.
    static Call read(const std::vector<std::string>& lines, std::string_view id)
    {
        Call call;
        for (const auto& text : lines) {
            auto value = json::parse(text).value();
            const json::Value* line_id = value.find("id");
            if (!line_id || line_id->as_string() != id) continue;
            if (value.find("channel"))
                call.events.push_back(*value.find("message"));
            else if (const json::Value* error = value.find("error"))
                call.reply = fail(error->as_string());
            else
                call.reply = *value.find("reply");
        }
        return call;
    }
    Call run(const model::MotionAgentRequest& request = sample_agent_request())
    {
        return read(harness.run(run_line(request)), "run");
    }
    Call resume(std::string_view run_id = "run-1")
    {
        return read(harness.run(resume_line(run_id)), "resume");
    }

    // A state reply that ends the run well with `result`.
    static FakeManagedAgentCloud::Reply finished(const model::MotionAgentResult& result,
        std::vector<std::pair<uint64_t, json::Value>> events = {}, std::string_view status = "succeeded")
    {
        return FakeManagedAgentCloud::state(status, std::move(events), {{"result", result.to_json()}});
    }
    static FakeManagedAgentCloud::Reply running(std::vector<std::pair<uint64_t, json::Value>> events = {})
    {
        return FakeManagedAgentCloud::state("running", std::move(events));
    }
    std::string intro_code() { return read_text(root() / "code" / "intro.js"); }
};

} // namespace test_support
