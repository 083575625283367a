#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "support/agent_run.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A channel that keeps the shared texts it is given, as the page's channel does.
class KeepingChannel final : public bridge::Channel {
public:
    std::vector<bridge::SharedMessage> kept() const
    {
        std::lock_guard lock(m_mutex);
        return m_kept;
    }

private:
    void deliver(std::string message) override { (void)try_deliver(std::move(message)); }
    bool try_deliver(std::string message) override
    {
        return try_deliver_shared(std::make_shared<const std::string>(std::move(message)));
    }
    bool try_deliver_shared(bridge::SharedMessage message) override
    {
        std::lock_guard lock(m_mutex);
        m_kept.push_back(std::move(message));
        return true;
    }

    mutable std::mutex m_mutex;
    std::vector<bridge::SharedMessage> m_kept;
};

model::AgentStreamEvent project_changed()
{
    model::LoadedProject project;
    project.root = "/projects/demo";
    project.manifest.name = "Demo";
    for (int i = 0; i < 3; ++i) {
        model::LoadedScene scene;
        scene.scene.id = "scene-" + std::to_string(i);
        scene.code = std::string(70'000, 'x') + "\n\"quoted\"\n";
        project.scenes.push_back(std::move(scene));
    }
    return {model::AgentStreamEvent::ProjectChanged {4, "code/scene-0.js", std::move(project)}};
}

TEST(SharedEventText, EveryChannelAndALaterPageGetOneTextWithTheEventsBytes)
{
    test_support::AgentRunFixture run;
    auto live = std::make_shared<KeepingChannel>();
    ASSERT_TRUE(run.handle.attach(live));
    const auto event = project_changed();
    ASSERT_TRUE(run.sink.send(event));

    auto late = std::make_shared<KeepingChannel>();
    ASSERT_TRUE(run.handle.attach(late));

    ASSERT_EQ(live->kept().size(), 1u);
    ASSERT_EQ(late->kept().size(), 1u);
    // The live channel and the replay for the late one hold the same text, not copies of it.
    EXPECT_EQ(live->kept().front().get(), late->kept().front().get());
    EXPECT_EQ(*live->kept().front(), event.body());
    // A channel that takes only owned texts gets the same bytes.
    ASSERT_EQ(run.channel->bodies().size(), 1u);
    EXPECT_EQ(run.channel->bodies().front(), event.body());
    EXPECT_EQ(run.channel->events().front(), event);
}

TEST(SharedEventText, AProjectTextLargerThanItsEstimateIsWrittenWhole)
{
    // Escapes double a text made of quotes, past the room reserved for the code.
    auto event = project_changed();
    auto& changed = std::get<model::AgentStreamEvent::ProjectChanged>(event.data);
    changed.project.scenes.front().code = std::string(200'000, '"');
    const std::string body = event.body();
    auto read = model::AgentStreamEvent::deserialize(body);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, event);
}

} // namespace
