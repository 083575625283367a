/*
 * Plays back prepared turns through the interface that the code under test reads replies from.
 * Starting a turn takes the next one under the model's lock and copies it into a reader of its
 * own, so the reader outlives the model and shares no state with other readers. One read then
 * queues the pieces as deltas and returns the joined outcome.
 */
#include "support/scripted_model.h"

#include "platform/json/writer.h"

namespace llm {

ScriptedTurn ScriptedTurn::reply(std::string text, Usage usage)
{
    return ScriptedTurn {.text = {std::move(text)}, .usage = usage};
}

ScriptedTurn ScriptedTurn::call(std::string id, std::string name, json::Value arguments, Usage usage)
{
    return ScriptedTurn {
        .calls = {ScriptedCall {std::move(id), std::move(name), std::move(arguments)}}, .usage = usage};
}

ScriptedTurn ScriptedTurn::failure(std::string message)
{
    return ScriptedTurn {.error = std::move(message)};
}

namespace {

class ScriptedReader : public TurnReader {
public:
    explicit ScriptedReader(ScriptedTurn turn)
        : m_turn(std::move(turn))
    {
    }

    Result<std::optional<TurnOutcome>> read(ItemQueue& items) override
    {
        TurnOutcome outcome;
        std::string reasoning;
        for (auto& piece : m_turn.reasoning) {
            reasoning += piece;
            items.push_back(ReasoningDelta {piece});
        }
        // Pieces "a" and "b" go out as two deltas but make one part, "ab"; with no reasoning, no
        // part is added.
        if (!reasoning.empty()) outcome.parts.emplace_back(Reasoning {.text = reasoning});
        std::string text;
        for (auto& piece : m_turn.text) {
            text += piece;
            items.push_back(TextDelta {piece});
        }
        if (!text.empty()) outcome.parts.emplace_back(Text {text});
        for (auto& call : m_turn.calls) {
            ToolCall tool {.id = call.id, .name = call.name, .arguments = call.arguments};
            tool.arguments_text = json::to_compact(call.arguments);
            // Both deltas must be queued before the call is moved into the outcome below.
            items.push_back(ToolCallDelta {tool.id, ToolCallDelta::Field::Name, tool.name});
            items.push_back(ToolCallDelta {tool.id, ToolCallDelta::Field::Arguments, tool.arguments_text});
            outcome.parts.emplace_back(std::move(tool));
        }
        // Failing only here leaves the deltas already queued, while the outcome and its usage are
        // dropped.
        if (m_turn.error) return fail(*m_turn.error);
        outcome.usage = m_turn.usage;
        // A cut turn reports Length even when it holds calls.
        outcome.stop = m_turn.cut  ? StopReason::Length
            : m_turn.calls.empty() ? StopReason::Done
                                   : StopReason::ToolCalls;
        return std::optional<TurnOutcome>(std::move(outcome));
    }

private:
    ScriptedTurn m_turn;
};

} // namespace

ScriptedModel::ScriptedModel(std::vector<ScriptedTurn> turns, Recording recording)
    : m_turns(std::move(turns))
    , m_recording(recording)
{
}

Result<std::unique_ptr<TurnReader>> ScriptedModel::start_turn(const TurnRequest& request, std::stop_token)
{
    std::lock_guard lock(m_mutex);
    if (m_recording == Recording::Requests) m_requests.push_back(request);
    // The request is recorded before this check, so one past the end still shows in requests().
    if (m_next >= m_turns.size()) return fail("the scripted model has no turn left to play");
    return std::unique_ptr<TurnReader>(std::make_unique<ScriptedReader>(m_turns[m_next++]));
}

std::vector<TurnRequest> ScriptedModel::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

size_t ScriptedModel::remaining() const
{
    std::lock_guard lock(m_mutex);
    // Cannot wrap, since m_next advances only while below the size; a turn counts as played once
    // started, even if never read.
    return m_turns.size() - m_next;
}

} // namespace llm
