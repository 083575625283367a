#pragma once

// A creation run's model requests told apart by their system prompts, for the loopback provider of
// the run tests: the director plans the shots a test names and every writer answers, fails or holds
// its stream, while the discovery pass (and anything else) takes the provider's scripted list.

#include "ai/discovery/discovery_pass.h"
#include "ai/planning/director_system_prompt.h"
#include "ai/structured_sequence/sequence_fixture.h"
#include "ai/writer/scene_writer_system_prompts.h"
#include "app/motion_agent_run_harness.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace run_test {

using sequence_test::Shot;

// The source every answering writer returns: it loads and draws nothing.
inline std::string written_source()
{
    return sequence_test::writer_source("written");
}

// Whether a saved code file is written_source() as the creation keeps it: with the scene's duration
// declared before it and without the final line break.
inline bool holds_written_source(const std::string& code)
{
    std::string source = written_source();
    source.pop_back();
    return code.find(source) != std::string::npos;
}

// The system prompt of a chat-completions request body; empty when it has none.
inline std::string system_prompt(const json::Value& request)
{
    const json::Value* messages = request.find("messages");
    if (!messages || !messages->is_array() || messages->as_array().empty()) return {};
    const json::Value* content = messages->as_array().front().find("content");
    return content && content->is_string() ? content->as_string() : std::string();
}

inline bool is_discovery_request(const json::Value& request)
{
    return system_prompt(request) == ai::discovery_agent_preamble;
}

enum class Writers : uint8_t {
    Answer, // each writer returns written_source()
    Fail, // each writer's request is refused by the provider
    Hold, // each writer's stream opens and then only keeps itself alive until the client leaves
};

// The director plans `shots` (usage 10/5/15); the writers do as `writers` says (usage 100/50/150
// each when they answer).
inline GatedProvider::Answerer creative_roles(std::vector<Shot> shots, Writers writers)
{
    return [director = sequence_test::director_reply(shots), writers](
               const json::Value& request) -> std::optional<GatedProvider::Reply> {
        const std::string system = system_prompt(request);
        if (system.starts_with(ai::DIRECTOR_SYSTEM_PROMPT))
            return GatedProvider::Reply {
                200, compatible_stream(FakeTurn {.text = {director}, .usage = {10, 5, 15}})};
        if (!system.starts_with(ai::SCENE_WRITER_SYSTEM_PROMPT)) return std::nullopt;
        switch (writers) {
        case Writers::Answer:
            return GatedProvider::Reply {
                200, compatible_stream(FakeTurn {.text = {written_source()}, .usage = {100, 50, 150}})};
        case Writers::Fail:
            return GatedProvider::Reply {503, R"({"error":{"message":"writer endpoint down"}})"};
        case Writers::Hold:
            break;
        }
        // The role chunk and a first piece of text, and no end.
        const std::string whole = compatible_stream(FakeTurn {.text = {written_source()}});
        const size_t head = whole.find("\n\n", whole.find("\n\n") + 2) + 2;
        return GatedProvider::Reply {200, whole.substr(0, head), true};
    };
}

} // namespace run_test
