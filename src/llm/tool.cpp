/*
 * Keeps a mutex-guarded tool list that hands out shared pointers, and a fallback call that drops
 * the extensions.
 */
#include "llm/tool.h"

#include "platform/json/writer.h"

namespace llm {

Result<std::string> Tool::call_with_extensions(std::string arguments, const ToolCallExtensions&)
{
    return call(std::move(arguments));
}

std::string compact_reply(const json::Value& value)
{
    return json::to_compact(value);
}

void ToolSet::add(std::shared_ptr<Tool> tool)
{
    std::lock_guard lock(m_mutex);
    m_tools.push_back(std::move(tool));
}

std::vector<std::shared_ptr<Tool>> ToolSet::tools() const
{
    std::lock_guard lock(m_mutex);
    return m_tools;
}

std::shared_ptr<Tool> ToolSet::find(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    // Runs name() with m_mutex held, so name() must not call back into this set. add() accepts
    // repeated names, and the earliest added wins.
    for (const auto& tool : m_tools)
        if (tool->name() == name) return tool;
    return nullptr;
}

std::vector<ToolDefinition> ToolSet::definitions() const
{
    std::vector<ToolDefinition> definitions;
    // tools() takes the lock itself, so holding it here as well would deadlock.
    for (const auto& tool : tools())
        definitions.push_back(ToolDefinition {tool->name(), tool->description(), tool->parameters()});
    return definitions;
}

} // namespace llm
