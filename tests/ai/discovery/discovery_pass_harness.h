#pragma once

// One discovery pass over a real project in a temporary folder: the project written with the
// store's own records and loaded back, a chat request, a provider configuration, a scripted model,
// and a live run whose event sink the pass sends through to a recording channel.

#include "ai/discovery/desktop_scene_index.h"
#include "ai/discovery/discovery_fixture.h"
#include "ai/discovery/discovery_pass.h"
#include "project/load.h"
#include "support/agent_run.h"
#include "support/sample_project.h"
#include "support/scripted_model.h"

#include <memory>
#include <string>
#include <vector>

namespace discovery_test {

class PassHarness {
public:
    explicit PassHarness(const std::vector<std::string>& scene_ids)
    {
        std::vector<test_support::SampleScene> scenes;
        for (const auto& id : scene_ids)
            scenes.push_back(test_support::sample_scene(id));
        test_support::write_sample_project(m_run.project, scenes);
        project = test_support::must(project::load_project_from_root(m_run.project), "load project");
        request = chat_request();
        request.provider = model::AiProvider::Openai;
        config.api_key = crypto::SecretString("test-key");
        config.base_url = "http://127.0.0.1:9";
    }

    void script(std::vector<llm::ScriptedTurn> turns)
    {
        model = std::make_shared<llm::ScriptedModel>(std::move(turns));
    }

    // With the scripted model as every provider's client.
    Result<ai::DesktopDiscoveryDecision> run()
    {
        auto scripted = model;
        return run_with([scripted](model::AiProvider, const ai::AiProviderRuntimeConfig&)
                            -> Result<std::shared_ptr<llm::CompletionModel>> { return scripted; });
    }

    // With the clients the run body uses.
    Result<ai::DesktopDiscoveryDecision> run_with_real_clients()
    {
        return run_with(ai::provider_completion_model);
    }

    // The compact text of every event the front end received, in order.
    std::vector<std::string> events() const { return m_run.channel->bodies(); }

    // The front end goes away: the run's channel refuses every message from now on.
    void lose_the_front_end() { m_run.channel->start_failing(); }

    std::string index_text() const { return ai::desktop_scene_index(project, request).text; }

    model::LoadedProject project;
    model::MotionAgentRequest request;
    ai::AiProviderRuntimeConfig config;
    std::shared_ptr<llm::ScriptedModel> model
        = std::make_shared<llm::ScriptedModel>(std::vector<llm::ScriptedTurn> {});

private:
    Result<ai::DesktopDiscoveryDecision> run_with(const ai::ProviderModelFactory& factory)
    {
        return ai::discover_desktop_operation(config, request, project, m_run.sink, {}, factory);
    }

    test_support::AgentRunFixture m_run;
};

} // namespace discovery_test
