#pragma once

// A live local agent run for tests: a run handle and its event sink over a throw-away
// agent-conversations folder and a project folder, with a recording channel attached. Any module
// whose code emits agent events can drive the real handle with it and look at what the front end
// received and what the journal holds.
//
//     test_support::AgentRunFixture run;                      // project: run.project (empty folder)
//     model::AgentStreamEvent event {model::AgentStreamEvent::Usage {1, 2, 3}};
//     ASSERT_TRUE(run.sink.send(event));
//     EXPECT_EQ(run.channel->events().back(), event);
//     auto journal = run.journal();                            // the file as it is now

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "bridge/channel.h"
#include "model/agent_operation.h"
#include "model/agent_stream_event.h"
#include "model/motion_agent_request.h"
#include "platform/time.h"
#include "support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// An bridge::Channel that keeps every body it gets, in order. After `start_failing` it refuses every
// message (as a window's channel does once its page has gone) and keeps nothing more.
class RecordingChannel final : public bridge::Channel {
public:
    void start_failing()
    {
        std::lock_guard lock(m_mutex);
        m_failing = true;
    }

    std::vector<std::string> bodies() const
    {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }
    // Every message offered, kept or refused.
    size_t offered() const
    {
        std::lock_guard lock(m_mutex);
        return m_offered;
    }
    // The bodies read back as events; throws on a body that is not one.
    std::vector<model::AgentStreamEvent> events() const
    {
        std::vector<model::AgentStreamEvent> out;
        for (const std::string& body : bodies()) {
            auto event = model::AgentStreamEvent::deserialize(body);
            if (!event) throw std::runtime_error("not an agent event: " + body + ": " + event.error());
            out.push_back(std::move(*event));
        }
        return out;
    }
    // The "type" of each body, in order.
    std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (const auto& event : events())
            out.emplace_back(event.tag());
        return out;
    }

    // Waits until at least `count` bodies have arrived; false when `limit` (a hang guard) passed.
    bool wait_for(size_t count, std::chrono::seconds limit = std::chrono::seconds(120)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_bodies.size() >= count; });
    }

private:
    void deliver(std::string message) override { (void)try_deliver(std::move(message)); }
    bool try_deliver(std::string message) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_offered;
            if (m_failing) return false;
            m_bodies.push_back(std::move(message));
        }
        m_changed.notify_all();
        return true;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_bodies;
    size_t m_offered = 0;
    bool m_failing = false;
};

// A request for a run with `run_id`: a chat create operation with the given message.
inline model::MotionAgentRequest sample_agent_request(
    std::string run_id = "run-1", std::string message = "Make a title card")
{
    model::MotionAgentRequest request;
    request.run_id = std::move(run_id);
    request.message = std::move(message);
    request.provider = model::AiProvider::Openrouter;
    request.model = "test/model";
    request.operation.body = model::AgentCreateOperation {};
    return request;
}

// The outcome `handle`'s run has published, as a channel attached now learns it; nothing while the
// run goes on.
inline std::optional<desktop_agent_runs::AgentRunTerminal> published_outcome(
    const desktop_agent_runs::LocalAgentRunHandle& handle)
{
    auto receiver = handle.attach(std::make_shared<RecordingChannel>());
    if (!receiver) throw std::runtime_error(receiver.error());
    return receiver->current();
}

// Ends `handle`'s run through the run command's own call (its reply left aside) and gives the
// outcome the run published: `terminal`, the first outcome of a run that had ended already, or the
// failure a failed final write made of it.
inline std::optional<desktop_agent_runs::AgentRunTerminal> end_run(
    const desktop_agent_runs::LocalAgentRunHandle& handle, desktop_agent_runs::AgentRunTerminal terminal)
{
    (void)handle.complete_with_reply(std::move(terminal));
    return published_outcome(handle);
}

// One live run (`clock`, when given, times its journal and must outlive it). By default everything lives in a
// fresh temporary folder: the agent conversations folder is `home / "agent-conversations"` and the project
// folder `home / "project"` (created empty; write a sample project there when the code under test loads it).
// Give your own folders to share them with a HeadlessHarness (its state's agent_conversations_dir and a
// project).
class AgentRunFixture {
public:
    explicit AgentRunFixture(model::MotionAgentRequest request = sample_agent_request())
        : AgentRunFixture(std::nullopt, std::nullopt, std::move(request))
    {
    }
    AgentRunFixture(std::optional<std::filesystem::path> conversations_dir,
        std::optional<std::filesystem::path> project_folder,
        model::MotionAgentRequest request = sample_agent_request(), const timeutil::Clock* clock = nullptr)
        : conversations(conversations_dir.value_or(m_home / "agent-conversations"))
        , project(project_folder.value_or(m_home / "project"))
        , channel(std::make_shared<RecordingChannel>())
        , handle(start(conversations, project, request, channel, clock))
        , sink(handle.sink())
    {
    }

    // The journal file once it holds every event sent so far (read without upgrading anything that
    // is current).
    desktop_agent_runs::LocalAgentRunJournal journal() const
    {
        handle.flush();
        auto journal = desktop_agent_runs::read_journal(handle.journal_path(), "legacy-test");
        if (!journal) throw std::runtime_error(journal.error());
        return std::move(*journal);
    }

    const std::filesystem::path& home() const { return m_home.path(); }

private:
    static desktop_agent_runs::LocalAgentRunHandle start(const std::filesystem::path& conversations,
        const std::filesystem::path& project, const model::MotionAgentRequest& request,
        const std::shared_ptr<RecordingChannel>& channel, const timeutil::Clock* clock)
    {
        std::filesystem::create_directories(project);
        auto handle = desktop_agent_runs::LocalAgentRunHandle::create(
            conversations, project, request, channel, clock);
        if (!handle) throw std::runtime_error("could not create the run: " + handle.error());
        return std::move(*handle);
    }

    TempDir m_home;

public:
    const std::filesystem::path conversations;
    const std::filesystem::path project;
    const std::shared_ptr<RecordingChannel> channel;
    desktop_agent_runs::LocalAgentRunHandle handle;
    desktop_agent_runs::AgentEventSink sink;
};

} // namespace test_support
