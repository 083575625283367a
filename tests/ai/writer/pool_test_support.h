#pragma once

// What the writer pool's tests share: the run's thread polling the pool, and looks at the
// sceneProgress events a run sent.

#include "ai/writer/scene_writer_pool.h"
#include "model/agent_stream_event.h"
#include "platform/tasks.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pool_test {

// A hang guard only: every wait of these tests ends by the event it waits for long before this.
inline constexpr auto hang_guard = std::chrono::seconds(120);

inline std::string title_of(size_t slot)
{
    return "Shot " + std::to_string(slot);
}

// The run's thread: polls the pool and passes every item on, so the test can decide meanwhile
// which writer may finish.
class Poller {
public:
    explicit Poller(ai::SceneWriterPool& pool)
    {
        auto [sender, receiver] = tasks::channel<ai::WriterPoolItem>(64);
        m_items.emplace(std::move(receiver));
        m_thread = std::jthread([&pool, sender = std::move(sender)]() mutable {
            while (auto item = ai::poll_scene_writer_tasks(pool))
                (void)sender.send(std::move(*item));
        });
    }

    ai::WriterPoolItem next()
    {
        auto item = m_items->receive_for(hang_guard);
        if (!item) throw std::runtime_error("no item from the pool");
        return std::move(*item);
    }

    void join() { m_thread.join(); }

private:
    std::optional<tasks::Receiver<ai::WriterPoolItem>> m_items;
    std::jthread m_thread;
};

inline const model::AgentStreamEvent::SceneProgress* progress_of(const model::AgentStreamEvent& event)
{
    return std::get_if<model::AgentStreamEvent::SceneProgress>(&event.data);
}

// The sceneProgress events of `slot`, in order.
inline std::vector<const model::AgentStreamEvent::SceneProgress*> progress_events(
    const std::vector<model::AgentStreamEvent>& events, size_t slot)
{
    std::vector<const model::AgentStreamEvent::SceneProgress*> out;
    for (const auto& event : events)
        if (const auto* progress = progress_of(event); progress && progress->scene_index == slot)
            out.push_back(progress);
    return out;
}

inline std::vector<std::string> phases(const std::vector<model::AgentStreamEvent>& events, size_t slot)
{
    std::vector<std::string> out;
    for (const auto* progress : progress_events(events, slot))
        out.push_back(progress->phase);
    return out;
}

// Position of the first sceneProgress of `slot` in `phase`; the event count when there is none.
inline size_t position_of(
    const std::vector<model::AgentStreamEvent>& events, size_t slot, std::string_view phase)
{
    for (size_t at = 0; at < events.size(); ++at) {
        const auto* progress = progress_of(events[at]);
        if (progress && progress->scene_index == slot && progress->phase == phase) return at;
    }
    return events.size();
}

} // namespace pool_test
