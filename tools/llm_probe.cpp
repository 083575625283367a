// kestrovan-llm-probe: sends one prompt through the completion-model layer and prints what comes
// back, one JSON line per stream item. Reads one JSON object from stdin:
//
//   {"provider":"anthropic","endpoint":"https://api.anthropic.com","key":"…","model":"…",
//    "preamble":"…","prompt":"…","stream":true,"turnLimit":2,"extra":{…},"echoTools":["lookup"]}
//
// provider: openrouter, openai (responses), openai_compatible (chat), anthropic, gemini, ollama.
// echoTools: tool names (or {"name","description","parameters"} objects); each replies with its
// arguments. With "stream": false only the final line (or the error) is printed.
// Lines: {"item":"text","text"} {"item":"reasoning","text","block"} {"item":"toolCallDelta","callId",
// "name"|"arguments"} {"item":"toolCall","callId","name","arguments"} {"item":"toolResult","callId",
// "name","output","isError"} {"item":"usage","input","output","total"} {"item":"final","text","usage"}
// {"item":"error","message"}. Exit status: 0 after a final response, 1 after an error, 2 for bad input.

#include "llm/agent.h"
#include "llm/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// Builds the whole line first, writes it in one call and flushes, because stdout to a pipe is
// normally block-buffered and a reader would otherwise get the items late and in batches.
void print(const json::Object& line)
{
    const std::string text = json::to_compact(json::Value(line)) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Gives the nested object inside the final line; a usage item carries the same three numbers at
// the top level of its own line.
json::Value usage_value(const llm::Usage& usage)
{
    return json::Object {{"input", usage.input}, {"output", usage.output}, {"total", usage.total}};
}

// Turns a stream item into its output line, choosing the branch by the item's type at compile
// time. A tool call delta stores its text under "name" or "arguments", depending on which field
// the fragment belongs to. The last branch takes whatever has no branch of its own, which includes
// the stream error, so a new item type needs a branch before it: without a message member it would
// not compile, and with one it would be printed as an error.
json::Object line_of(const llm::StreamItem& item)
{
    using namespace llm;
    // The lambda names its return type because a braced list cannot be deduced as one.
    return std::visit(
        [](const auto& it) -> json::Object {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, TextDelta>)
                return {{"item", "text"}, {"text", it.text}};
            else if constexpr (std::is_same_v<T, ReasoningDelta>)
                return {{"item", "reasoning"}, {"text", it.text}, {"block", it.block}};
            else if constexpr (std::is_same_v<T, ToolCallDelta>)
                return {{"item", "toolCallDelta"}, {"callId", it.call_id},
                    {it.field == ToolCallDelta::Field::Name ? "name" : "arguments", it.text}};
            else if constexpr (std::is_same_v<T, ToolCallItem>)
                return {{"item", "toolCall"}, {"callId", it.call.id}, {"name", it.call.name},
                    {"arguments", it.call.arguments}};
            else if constexpr (std::is_same_v<T, ToolResultItem>)
                return {{"item", "toolResult"}, {"callId", it.result.call_id}, {"name", it.result.name},
                    {"output", it.result.output}, {"isError", it.result.is_error}};
            else if constexpr (std::is_same_v<T, UsageItem>)
                return {{"item", "usage"}, {"input", it.usage.input}, {"output", it.usage.output},
                    {"total", it.usage.total}};
            else if constexpr (std::is_same_v<T, FinalResponse>)
                return {{"item", "final"}, {"text", it.text}, {"usage", usage_value(it.usage)}};
            else
                return {{"item", "error"}, {"message", it.message}};
        },
        item);
}

// A tool that answers with its own arguments, so a tool round trip can be followed without any
// real side effect. Name, description and parameter schema come from the probe's input and stay
// fixed after construction.
class EchoTool : public llm::Tool {
public:
    EchoTool(std::string name, std::string description, json::Value parameters)
        : m_name(std::move(name))
        , m_description(std::move(description))
        , m_parameters(std::move(parameters))
    {
    }
    std::string name() const override { return m_name; }
    std::string description() const override { return m_description; }
    json::Value parameters() const override { return m_parameters; }
    // Goes through the structured form, so the reply is the parsed value written out again and not
    // the original text: { "a": 1 } comes back as {"a":1}. A parse error is passed on unchanged.
    Result<std::string> call(std::string arguments) override
    {
        return json::to_compact(TRY(structured_call(std::move(arguments))));
    }
    Result<json::Value> structured_call(std::string arguments) override
    {
        // Empty argument text counts as an empty object, so a call without arguments succeeds. Any
        // valid JSON is accepted; nothing is checked against the schema.
        auto value = json::parse(arguments.empty() ? "{}" : arguments);
        if (!value) return fail("failed to parse tool arguments: " + value.error());
        return value;
    }

private:
    std::string m_name;
    std::string m_description;
    json::Value m_parameters;
};

// Reports in the same line format as a stream error, on stdout, so a caller needs one parser for
// both. It returns the exit status so that main can report and leave in one statement.
int refuse(const std::string& message)
{
    print(json::Object {{"item", "error"}, {"message", message}});
    return 2;
}

// The match is exact and case-sensitive. A name added here also belongs in main's refusal message,
// which lists the accepted ones.
std::optional<llm::Provider> provider_named(std::string_view name)
{
    if (name == "openrouter") return llm::Provider::OpenRouter;
    if (name == "openai") return llm::Provider::OpenAIResponses;
    if (name == "openai_compatible") return llm::Provider::OpenAIChat;
    if (name == "anthropic") return llm::Provider::Anthropic;
    if (name == "gemini") return llm::Provider::Gemini;
    if (name == "ollama") return llm::Provider::Ollama;
    return std::nullopt;
}

// A missing key and a value that is not a string both give an empty string, so "model": 5 is
// treated the same as no model.
std::string text_of(const json::Value& input, std::string_view key)
{
    const auto* value = input.find(key);
    return value && value->is_string() ? value->as_string() : std::string();
}

} // namespace

// Reads and checks the whole input, then builds client and agent, and only then opens the stream.
// Every refusal comes before that point, so status 2 means that no prompt was sent.
int main()
{
    // Reads until end of file, so the caller must close the probe's stdin. The extra parentheses
    // around the first iterator keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto input = json::parse(text);
    // The raw text contains the API key. It is wiped before the first refusal, so this happens for
    // invalid input too.
    crypto::wipe(text);
    if (!input) return refuse("The probe input is not valid JSON: " + input.error());
    if (!input->is_object()) return refuse("The probe input must be a JSON object.");
    const auto provider = provider_named(text_of(*input, "provider"));
    if (!provider)
        return refuse(
            "The provider must be one of openrouter, openai, openai_compatible, anthropic, gemini, ollama.");

    crypto::SecretString key;
    // The key is moved out of the parsed object, not copied, so that entry must not be read again.
    // Without a string here, the builder gets an empty key.
    if (auto* value = input->as_object().find("key"); value && value->is_string()) {
        key = crypto::SecretString(std::move(value->as_string()));
    }
    llm::ClientBuilder builder(*provider);
    builder.api_key(std::move(key)).base_url(text_of(*input, "endpoint"));
    // The input's "appUrl" is read for this provider alone and ignored for the others.
    if (*provider == llm::Provider::OpenRouter) builder.app_identity("Kestrovan", text_of(*input, "appUrl"));
    auto model = builder.build();
    if (!model) return refuse("Could not initialize the client: " + model.error());

    llm::AgentBuilder agent_builder(*model, text_of(*input, "model"));
    agent_builder.preamble(text_of(*input, "preamble"));
    uint32_t turn_limit = 1;
    if (const auto* value = input->find("turnLimit")) {
        // The type test must come first, as the other two read the number. 0 and 1001 are refused,
        // 1 and 1000 pass, and the upper bound makes the narrowing cast below lossless. Unlike
        // "extra" and "echoTools", an explicit null is refused here.
        if (!value->is_unsigned() || value->as_unsigned() == 0 || value->as_unsigned() > 1000)
            return refuse("The turn limit must be a whole number from 1 to 1000.");
        turn_limit = static_cast<uint32_t>(value->as_unsigned());
    }
    agent_builder.default_max_turns(turn_limit);
    // Null counts as absent, so a caller can always send the field.
    if (const auto* value = input->find("extra"); value && !value->is_null()) {
        if (!value->is_object()) return refuse("The extra parameters must be a JSON object.");
        agent_builder.additional_params(value->as_object());
    }
    if (const auto* tools = input->find("echoTools"); tools && !tools->is_null()) {
        if (!tools->is_array()) return refuse("The echo tools must be a JSON array.");
        for (const auto& tool : tools->as_array()) {
            // A string is the tool's name itself; otherwise the name comes from the "name" field.
            // An object whose name is missing or not a string ends up empty and is refused.
            std::string name = tool.is_string() ? tool.as_string() : text_of(tool, "name");
            if (name.empty()) return refuse("Every echo tool needs a name.");
            const auto* parameters = tool.is_object() ? tool.find("parameters") : nullptr;
            std::string description = tool.is_object() ? text_of(tool, "description") : std::string();
            if (description.empty()) description = "Replies with the arguments it was given.";
            // Without parameters of its own, the tool gets a schema for an object with no listed
            // properties.
            agent_builder.tool(std::make_shared<EchoTool>(std::move(name), std::move(description),
                parameters
                    ? *parameters
                    : json::Value(json::Object {{"type", "object"}, {"properties", json::Object {}}})));
        }
    }
    const auto* stream_flag = input->find("stream");
    // Only a literal false turns streaming output off; a missing flag, null or the string "false"
    // leaves it on.
    const bool streamed = !stream_flag || !stream_flag->is_bool() || stream_flag->as_bool();

    auto agent = agent_builder.build();
    auto stream = agent.stream(text_of(*input, "prompt"));
    // Starts as failure, so a stream that simply ends without a final response also exits with 1.
    int status = 1;
    // Runs until the stream has no more items and does not stop at an error or a final response.
    while (auto item = stream.next()) {
        const bool final = std::holds_alternative<llm::FinalResponse>(*item);
        const bool error = std::holds_alternative<llm::StreamError>(*item);
        // The model is always called through the stream; the flag only filters what is printed.
        // Final and error lines get through either way, so the caller still learns the outcome.
        if (streamed || final || error) print(line_of(*item));
        if (final) status = 0;
    }
    return status;
}
