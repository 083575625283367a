/*
 * Usage arithmetic that stops at the type's maximum instead of wrapping, plus two locked-edit
 * progress calls that send nothing.
 */
#include "ai/driver/agent_drive_state.h"

#include <limits>

namespace ai {

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    // Compares b with the room above a, because a + b could wrap: a = max - 2, b = 5 gives max.
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint32_t saturating_increment(uint32_t value)
{
    return value == std::numeric_limits<uint32_t>::max() ? value : value + 1;
}

llm::Usage saturating_usage_sum(const llm::Usage& a, const llm::Usage& b)
{
    return llm::Usage {saturating_add(a.input, b.input), saturating_add(a.output, b.output),
        saturating_add(a.total, b.total)};
}

void send_locked_edit_progress_for_call(const AgentDriveState&, const json::Value&) { }

void send_locked_edit_change_accepted(const AgentDriveState&) { }

} // namespace ai
