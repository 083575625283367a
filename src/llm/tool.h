#pragma once

// The tool interface the model calls through, and a shared, replaceable set of tools.
//
// A tool answers with a JSON value or fails with a display text; the layer hands the model the
// value as compact JSON text and a failure as its text. Typed tools read the model's argument text
// into their own record with `read_tool_arguments`, which gives a failing text that is the JSON
// literal null a second reading as {}.

#include "llm/completion.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// What a call with extensions knows about the call besides its arguments.
struct ToolCallExtensions {
    std::string call_id;
};

// Operations in slot order. Implementations must be callable from any thread; a call runs on
// the thread that reads the stream.
class Tool {
public:
    virtual ~Tool() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual json::Value parameters() const = 0;
    // The reply as compact JSON text, or the display text of the failure.
    virtual Result<std::string> call(std::string arguments) = 0;
    virtual Result<std::string> call_with_extensions(
        std::string arguments, const ToolCallExtensions& extensions);
    // The reply as a value; an argument text that does not read fails with
    // "failed to parse tool arguments: {error}".
    virtual Result<json::Value> structured_call(std::string arguments) = 0;
};

// Reads the argument text with `reader`; when that fails and the text (trimmed of white space) is
// the literal null, reads "{}" instead, and reports the first failure if that fails as well.
template<class Args>
Result<Args> read_tool_arguments(
    std::string_view text, const std::function<Result<Args>(std::string_view)>& reader)
{
    auto first = reader(text);
    if (first) return first;
    const auto begin = text.find_first_not_of(" \t\r\n");
    const auto end = text.find_last_not_of(" \t\r\n");
    if (begin != std::string_view::npos && text.substr(begin, end - begin + 1) == "null") {
        if (auto second = reader("{}")) return second;
    }
    return first;
}

inline constexpr std::string_view parse_failure_prefix = "failed to parse tool arguments: ";

// A tool with an argument record: the derived class gives the four texts and two functions.
//   static Result<Args> read_arguments(std::string_view text);
//   Result<json::Value> run(Args args);
template<class Derived, class Args>
class TypedTool : public Tool {
public:
    Result<json::Value> structured_call(std::string arguments) override
    {
        auto args = read_tool_arguments<Args>(arguments, &Derived::read_arguments);
        if (!args) return fail(std::string(parse_failure_prefix) + args.error());
        return static_cast<Derived*>(this)->run(std::move(*args));
    }
    Result<std::string> call(std::string arguments) override;
};

std::string compact_reply(const json::Value& value);

template<class Derived, class Args>
Result<std::string> TypedTool<Derived, Args>::call(std::string arguments)
{
    auto value = TRY(structured_call(std::move(arguments)));
    return compact_reply(value);
}

// A tool set behind a shared handle: agents that share the handle share the set.
class ToolSet {
public:
    void add(std::shared_ptr<Tool> tool);
    std::vector<std::shared_ptr<Tool>> tools() const;
    std::shared_ptr<Tool> find(std::string_view name) const;
    std::vector<ToolDefinition> definitions() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Tool>> m_tools;
};

} // namespace llm
