#pragma once

// A completion model that plays given turns instead of asking a provider, for the tests of code
// written against the layer. Each model request takes the next turn and is recorded; calls in a
// turn run the agent's real tools through the ordinary loop.

#include "llm/completion.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace llm {

struct ScriptedCall {
    std::string id {};
    std::string name {};
    json::Value arguments {};
};

struct ScriptedTurn {
    std::vector<std::string> reasoning {}; // pieces, handed out first
    std::vector<std::string> text {}; // pieces
    std::vector<ScriptedCall> calls {};
    Usage usage {};
    bool cut = false; // ends at the output-token limit
    std::optional<std::string> error {}; // the request fails with this text after the pieces

    static ScriptedTurn reply(std::string text, Usage usage = {});
    static ScriptedTurn call(std::string id, std::string name, json::Value arguments, Usage usage = {});
    static ScriptedTurn failure(std::string message);
};

class ScriptedModel : public CompletionModel {
public:
    // Whether each request is kept for requests(). A benchmark that times the code calling the
    // model keeps none, so copying whole requests does not count as that code's work.
    enum class Recording : bool { None, Requests };

    explicit ScriptedModel(std::vector<ScriptedTurn> turns, Recording recording = Recording::Requests);

    Result<std::unique_ptr<TurnReader>> start_turn(const TurnRequest& request, std::stop_token stop) override;

    // Every request so far, oldest first; none without recording.
    std::vector<TurnRequest> requests() const;
    // Turns not played yet.
    size_t remaining() const;

private:
    mutable std::mutex m_mutex;
    std::vector<ScriptedTurn> m_turns {};
    size_t m_next = 0;
    Recording m_recording = Recording::Requests;
    std::vector<TurnRequest> m_requests {};
};

} // namespace llm
