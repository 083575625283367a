#include "ai/role_agents/role_agent.h"

#include <fmt/format.h>
#include <memory>
#include <variant>

namespace ai {

void configure_role_agent(llm::Agent& agent, std::string_view preamble, uint64_t max_output_tokens)
{
    auto& settings = agent.settings();
    settings.preamble = std::string(preamble);
    settings.max_tokens = max_output_tokens;
    // A set of its own: the writer agent and its other copies keep the project-file tool.
    agent.set_tools(std::make_shared<llm::ToolSet>());
    settings.tool_choice.reset();
    settings.default_turn_limit = 1;
    settings.output_schema.reset();
}

Result<RoleFinalResponse> run_streamed_role_prompt(
    const llm::Agent& agent, std::string_view label, std::string prompt, std::stop_token stop)
{
    // The stream is scoped to this block so it is dropped (its transfer closed) before returning.
    std::optional<Result<RoleFinalResponse>> outcome;
    {
        auto stream = agent.stream(std::move(prompt), {}, 1, std::move(stop));
        while (!outcome) {
            auto item = stream.next();
            if (!item) break;
            if (auto* final = std::get_if<llm::FinalResponse>(&*item)) {
                outcome = RoleFinalResponse {std::move(final->text), final->usage};
            } else if (auto* error = std::get_if<llm::StreamError>(&*item)) {
                outcome = fail(fmt::format("{} stream failed: {}", label, error->message));
            }
            // Text, reasoning, calls, results and usage pieces are not reported from a role call.
        }
    }
    if (outcome) return std::move(*outcome);
    return fail(fmt::format("{} stream ended without a final response.", label));
}

} // namespace ai
