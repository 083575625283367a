#pragma once

// An agent: one back end plus the settings of its requests (model, preamble, limits, extra body
// parameters, tools). Copies share the back end and the tool set; `set_tools` gives a copy a set of
// its own. Streamed requests run the multi-turn loop: model request, the calls it asked for, their
// results, and again, until the model answers without calls or the turn limit is reached.

#include "llm/completion.h"
#include "llm/tool.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// The text of the turn-limit failure contains "max turns" (callers look for it).
std::string max_turns_error(uint32_t limit);

// What the calls of one turn may bring back together. Every result goes to the model in the next
// request, and the history keeps it: a reply of a few thousand small calls that each read a large
// file made a request of hundreds of megabytes. The bound is checked on each result as it will be
// sent: a result that would take the turn's results past it is not sent, and gets
// `result_past_limit_error` (naming its size) in its place; from then on, the turn's remaining
// calls are not run, and each gets `results_limit_error` as its result, so the model learns why
// and may ask again (for less) in its next turn.
inline constexpr size_t max_turn_result_bytes = 8 * 1024 * 1024;
std::string results_limit_error(std::string_view tool_name);
std::string result_past_limit_error(std::string_view tool_name, size_t bytes);

struct AgentSettings {
    std::string model {};
    std::string preamble {};
    std::optional<uint64_t> max_tokens {};
    std::optional<double> temperature {};
    json::Object extra {};
    uint32_t default_turn_limit = 1;
    std::optional<ToolChoice> tool_choice {};
    std::optional<json::Value> output_schema {}; // carried for callers; never sent
};

class CompletionStream;

class Agent {
public:
    Agent(std::shared_ptr<CompletionModel> model, AgentSettings settings);

    AgentSettings& settings() { return m_settings; }
    const AgentSettings& settings() const { return m_settings; }
    ToolSet& tools() { return *m_tools; }
    // Replaces this agent's handle only; other copies keep the set they share.
    void set_tools(std::shared_ptr<ToolSet> tools) { m_tools = std::move(tools); }
    const std::shared_ptr<CompletionModel>& model() const { return m_model; }

    // A streamed request with `prompt` as the new user message after `history`. Nothing is sent
    // before the first pull. The stream ends (yields nothing more, its transfer closed) once
    // `stop` fires; dropping the stream cancels it.
    CompletionStream stream(std::string prompt, std::vector<Message> history = {},
        std::optional<uint32_t> turn_limit = std::nullopt, std::stop_token stop = {}) const;

    // The same loop, read to its end: the final text, or the error's display text.
    Result<std::string> prompt(
        std::string prompt, std::vector<Message> history = {}, std::stop_token stop = {}) const;

private:
    std::shared_ptr<CompletionModel> m_model {};
    AgentSettings m_settings;
    std::shared_ptr<ToolSet> m_tools = std::make_shared<ToolSet>();
};

// Builds an agent; the names follow the order callers set things in.
class AgentBuilder {
public:
    AgentBuilder(std::shared_ptr<CompletionModel> model, std::string model_id);
    AgentBuilder& preamble(std::string text);
    AgentBuilder& max_tokens(uint64_t count);
    AgentBuilder& additional_params(json::Object params);
    AgentBuilder& default_max_turns(uint32_t turns);
    AgentBuilder& tool(std::shared_ptr<Tool> tool);
    Agent build();

private:
    Agent m_agent;
};

// A running streamed request; pulled from one thread. Tools run inside `next`.
class CompletionStream {
public:
    CompletionStream(CompletionStream&&) noexcept;
    CompletionStream& operator=(CompletionStream&&) noexcept;
    ~CompletionStream();

    // The next item, or nothing once the stream has ended (after a final response or an error,
    // or once stopped).
    std::optional<StreamItem> next();

private:
    friend class Agent;
    struct State;
    explicit CompletionStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state {};
};

} // namespace llm
