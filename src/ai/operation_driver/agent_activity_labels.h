#pragma once

// Short texts the front end shows while the writer agent works: what a project_fs call is doing,
// what a call whose arguments are still arriving is about to do, what an automatic repair pass is
// about, and what a failed agent stream tells the user. None fails.

#include "platform/json/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ai {

// The label of a complete project_fs call, from its argument value (any key may be missing or of
// another type).
std::string tool_activity_label(const json::Value& arguments);

// One of four fixed labels, from the argument text received so far.
// Tests label whole texts with it to check the labels given piece by piece.
std::string partial_tool_activity_label(std::string_view partial_arguments);

// partial_tool_activity_label of a call's arguments as their pieces arrive. Each piece is searched
// once, with the few bytes before it where a word it completes may start: searching all the text
// again at every piece takes time that grows with its square, and a scene written through a call
// arrives in thousands of pieces.
class PartialToolActivity {
public:
    void add(std::string_view piece);
    std::string_view label() const;

private:
    std::string m_tail; // the last bytes so far
    unsigned m_seen = 0; // the kinds of action word found so far
};

// The label of an automatic repair pass (`phase` is the driver phase's byte: 2 is the repair pass)
// from its prompt's "repairScenes"; none in other phases, for a prompt that is not JSON, or for a
// pass without a named scene.
std::optional<std::string> proactive_pass_activity_label(uint8_t phase, std::string_view prompt);

// The user-facing text of a failed agent stream: the turn-limit sentence naming `turn_limit` when
// the error says the turn limit was exceeded, otherwise the error after a fixed sentence start.
std::string agent_stream_error_message(std::string_view error, uint64_t turn_limit);

} // namespace ai
