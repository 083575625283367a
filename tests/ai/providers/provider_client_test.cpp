// The provider's model client kept across runs of one configuration: the same connection for the
// runs that follow, and never a stale key or endpoint once the configuration changes. Real clients
// against loopback providers speaking the vendors' wire protocols.

#include "ai/providers/provider_client.h"
#include "ai/providers/provider_state.h"
#include "llm/agent.h"
#include "llm/fake_provider.h"
#include "llm/request_view.h"
#include "llm/wire_scripts.h"
#include "platform/secret_string.h"
#include "support/sample_project.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using test_support::must;

ai::AiProviderRuntimeConfig config_for(const FakeProvider& vendor, std::optional<std::string> key)
{
    ai::AiProviderRuntimeConfig config;
    if (key) config.api_key = crypto::SecretString(*key);
    config.base_url = vendor.url();
    // As the application state's configurations have.
    config.model_cache = std::make_shared<ai::ProviderModelCache>();
    return config;
}

const Backend& chat_backend()
{
    for (const auto& backend : all_backends())
        if (backend.provider == llm::Provider::OpenRouter) return backend;
    throw std::runtime_error("no back end");
}

// One prompt on a model made for `config` as a run makes it (from its own copy of the
// configuration); the request the vendor received.
RecordedRequest prompt_once(FakeProvider& vendor, const ai::AiProviderRuntimeConfig& config)
{
    vendor.push_body(chat_backend().stream(FakeTurn {.text = {"ok"}}), chat_backend().content_type);
    const ai::AiProviderRuntimeConfig run_copy = config.copy();
    llm::Agent agent(must(ai::provider_completion_model(model::AiProvider::Openrouter, run_copy), "model"),
        llm::AgentSettings {.model = "m-1"});
    EXPECT_EQ(agent.prompt("hi"), "ok");
    const auto requests = vendor.requests();
    return requests.empty() ? RecordedRequest {} : requests.back();
}

std::string bearer(const RecordedRequest& request)
{
    return request_view::presented_key(llm::Provider::OpenRouter, request);
}

} // namespace

TEST(ProviderClient, RunsOfOneConfigurationShareTheClientAndItsConnection)
{
    FakeProvider vendor;
    const auto config = config_for(vendor, "sk-one");
    const auto first = prompt_once(vendor, config);
    const auto second = prompt_once(vendor, config);
    const auto third = prompt_once(vendor, config);
    EXPECT_EQ(bearer(third), "sk-one");
    ASSERT_NE(first.remote_port, 0);
    EXPECT_EQ(second.remote_port, first.remote_port);
    EXPECT_EQ(third.remote_port, first.remote_port);
}

TEST(ProviderClient, AChangedKeyOrEndpointIsUsedByTheVeryNextRequest)
{
    FakeProvider vendor;
    FakeProvider other_vendor;
    auto config = config_for(vendor, "sk-one");
    EXPECT_EQ(bearer(prompt_once(vendor, config)), "sk-one");

    // The key replaced inside the same configuration, whose cache still holds the old client.
    config.api_key = crypto::SecretString("sk-two");
    EXPECT_EQ(bearer(prompt_once(vendor, config)), "sk-two");
    // A configuration made anew, as configuring the provider again does.
    const auto reconfigured = config_for(vendor, "sk-three");
    EXPECT_EQ(bearer(prompt_once(vendor, reconfigured)), "sk-three");
    EXPECT_EQ(bearer(prompt_once(vendor, config)), "sk-two");

    config.base_url = other_vendor.url();
    EXPECT_EQ(bearer(prompt_once(other_vendor, config)), "sk-two");
    EXPECT_EQ(vendor.requests().size(), 4u);
    EXPECT_EQ(other_vendor.requests().size(), 1u);

    // A key taken away fails before any traffic, even with a client kept for the old one.
    config.api_key.reset();
    const auto missing = ai::provider_completion_model(model::AiProvider::Openrouter, config.copy());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "OpenRouter API key is missing.");
    EXPECT_EQ(other_vendor.requests().size(), 1u);
}

TEST(ProviderClient, OverlappingRunsOfOneConfigurationEachGetTheirAnswer)
{
    FakeProvider vendor;
    const auto config = config_for(vendor, "sk-one");
    constexpr int runs = 6;
    for (int i = 0; i < runs; ++i)
        vendor.push_body(chat_backend().stream(FakeTurn {.text = {"ok"}}), chat_backend().content_type);
    std::vector<std::string> answers(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
        threads.emplace_back([&, i] {
            auto model = ai::provider_completion_model(model::AiProvider::Openrouter, config.copy());
            if (!model) {
                answers[i] = "!" + model.error();
                return;
            }
            auto answer = llm::Agent(std::move(*model), llm::AgentSettings {.model = "m-1"}).prompt("hi");
            answers[i] = answer ? *answer : "!" + answer.error();
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& answer : answers)
        EXPECT_EQ(answer, "ok");
    const auto requests = vendor.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(runs));
    for (const auto& request : requests)
        EXPECT_EQ(bearer(request), "sk-one");
}
