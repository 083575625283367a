#pragma once

// A completion model for runs that send many requests at once (a director, several writers and
// their repairs): each request is answered by a function of the request itself, typically chosen
// by the system prompt it carries, instead of by its place in a fixed list. The answer may block
// (a model that streams until it is stopped); it is given the request's stop token.
//
//     auto model = std::make_shared<test_support::RoleScriptedModel>(
//         [](const llm::TurnRequest& request, std::stop_token) {
//             return llm::ScriptedTurn::reply(request.preamble.starts_with("You are") ? "{}" : "x");
//         });

#include "llm/completion.h"
#include "support/scripted_model.h"

#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

namespace test_support {

class RoleScriptedModel final : public llm::CompletionModel {
public:
    using Answer = std::function<llm::ScriptedTurn(const llm::TurnRequest&, std::stop_token)>;

    explicit RoleScriptedModel(Answer answer)
        : m_answer(std::move(answer))
    {
    }

    Result<std::unique_ptr<llm::TurnReader>> start_turn(
        const llm::TurnRequest& request, std::stop_token stop) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        // A one-turn scripted model plays the answer, so the reply streams as the scripted ones do.
        llm::ScriptedModel once({m_answer(request, stop)});
        return once.start_turn(request, stop);
    }

    // Every request so far, in the order they arrived.
    std::vector<llm::TurnRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // The requests whose system prompt begins with `preamble_start`.
    std::vector<llm::TurnRequest> requests_with(std::string_view preamble_start) const
    {
        std::vector<llm::TurnRequest> out;
        for (auto& request : requests())
            if (request.preamble.starts_with(preamble_start)) out.push_back(std::move(request));
        return out;
    }

private:
    Answer m_answer;
    mutable std::mutex m_mutex;
    std::vector<llm::TurnRequest> m_requests;
};

} // namespace test_support
