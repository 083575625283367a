#include "llm/completion.h"

#include <limits>

namespace llm {

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    const uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

Usage& Usage::operator+=(const Usage& other)
{
    input = saturating_add(input, other.input);
    output = saturating_add(output, other.output);
    total = saturating_add(total, other.total);
    return *this;
}

Message Message::user(std::string text)
{
    Message message;
    message.role = Role::User;
    message.text = std::move(text);
    return message;
}

Message Message::assistant(std::vector<AssistantPart> parts)
{
    Message message;
    message.role = Role::Assistant;
    message.parts = std::move(parts);
    return message;
}

Message Message::tool_results(std::vector<ToolResult> results)
{
    Message message;
    message.role = Role::Tool;
    message.results = std::move(results);
    return message;
}

} // namespace llm
