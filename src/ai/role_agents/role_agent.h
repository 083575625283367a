#pragma once

// Role agents: copies of a run's writer agent that carry one role's instructions and output limit,
// offer no tools and answer in one turn; and the streamed prompt every single-purpose model call
// (director, writer, editor, repair) is sent through.

#include "llm/agent.h"
#include "platform/result.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace ai {

// Turns `agent` (the caller's own copy of the writer agent) into a role agent in place: the
// preamble becomes a copy of `preamble`, the output limit `max_output_tokens`, the tools a new empty
// set of its own (other copies keep theirs), no tool choice, a default turn limit of 1 and no output
// schema. Model, temperature and extra request parameters stay. Configuring again replaces both.
void configure_role_agent(llm::Agent& agent, std::string_view preamble, uint64_t max_output_tokens);

// The model's final reply and the usage of the whole request.
struct RoleFinalResponse {
    std::string text {};
    llm::Usage usage {};
    friend bool operator==(const RoleFinalResponse&, const RoleFinalResponse&) = default;
};

// Sends `prompt` as one streamed request of a single turn, without history, and reads the stream
// to its final response; every other item is dropped unseen. Blocks the calling thread (run it on
// the blocking pool). Fails with "{label} stream failed: {error}" or "{label} stream ended without
// a final response."; the label appears only there. Once `stop` fires the transfer is closed and
// the call ends with the second text: a caller that stops a call reads its own stop token rather
// than this text.
Result<RoleFinalResponse> run_streamed_role_prompt(
    const llm::Agent& agent, std::string_view label, std::string prompt, std::stop_token stop = {});

} // namespace ai
