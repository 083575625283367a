/*
 * Gives agent tests a tool whose result can be predicted from its arguments. `call` goes through
 * `structured_call`, so parsing, counting and the hook happen in one place on either path, and the
 * text returned is the parsed value written compactly, not the caller's own spacing.
 */
#pragma once

// A tool that answers with its own arguments and counts its calls.

#include "llm/tool.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <atomic>
#include <functional>

class EchoTool : public llm::Tool {
public:
    explicit EchoTool(std::string name = "echo")
        : m_name(std::move(name))
    {
    }
    std::string name() const override { return m_name; }
    std::string description() const override { return "Replies with its arguments."; }
    json::Value parameters() const override
    {
        return json::Object {{"type", "object"},
            {"properties", json::Object {{"q", json::Object {{"type", "string"}}}}},
            {"additionalProperties", false}};
    }
    Result<std::string> call(std::string arguments) override
    {
        auto value = TRY(structured_call(std::move(arguments)));
        return json::to_compact(value);
    }
    Result<json::Value> structured_call(std::string arguments) override
    {
        // Counted before parsing, so a call refused for bad JSON counts too, and the hook already
        // sees the new count.
        ++calls;
        if (before_call) before_call();
        auto value = json::parse(arguments);
        if (!value) return fail("failed to parse tool arguments: " + value.error());
        return value;
    }

    std::atomic<int> calls = 0;
    // Not synchronised, unlike the counter: set it before a call can run.
    std::function<void()> before_call;

private:
    std::string m_name;
};
