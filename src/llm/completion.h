#pragma once

// The completion-model layer's vocabulary: conversation messages as every vendor needs them
// back, the items a streamed request yields, token usage, and the interface each back end offers
// to the multi-turn loop (one model request at a time).

#include "platform/json/value.h"
#include "platform/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace llm {

// Token counts; every sum saturates at 2^64 - 1 rather than wrapping.
struct Usage {
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t total = 0;

    Usage& operator+=(const Usage& other);
    friend Usage operator+(Usage a, const Usage& b) { return a += b; }
    friend bool operator==(const Usage&, const Usage&) = default;
};
uint64_t saturating_add(uint64_t a, uint64_t b);

// One call the model asked for. `arguments` is the JSON value the model sent; `arguments_text`
// the text it arrived as (chat-style vendors want it back unchanged).
struct ToolCall {
    std::string id {};
    std::string name {};
    json::Value arguments {};
    std::string arguments_text {};
    std::string item_id {}; // OpenAI responses: the "fc_..." item id
    std::string signature {}; // Gemini: the part's thought signature
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Reasoning the model showed, kept so it can go back to the same vendor.
struct Reasoning {
    std::string text {};
    std::string signature {}; // Anthropic thinking signature, Gemini thought signature
    std::string redacted {}; // Anthropic redacted_thinking data
    json::Value raw {}; // OpenAI responses reasoning item, OpenRouter reasoning_details
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
};

struct Text {
    std::string text {};
    std::string signature {}; // Gemini: a thought signature on a text part
    friend bool operator==(const Text&, const Text&) = default;
};

using AssistantPart = std::variant<Text, Reasoning, ToolCall>;

struct ToolResult {
    std::string call_id {};
    std::string name {};
    std::string output {}; // compact JSON text of the reply, or the error text
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// A conversation message: the user's text, an assistant turn, or the results of its calls.
struct Message {
    enum class Role { User, Assistant, Tool };
    Role role = Role::User;
    std::string text {}; // User
    std::vector<AssistantPart> parts {}; // Assistant, in the order the model produced them
    std::vector<ToolResult> results {}; // Tool

    static Message user(std::string text);
    static Message assistant(std::vector<AssistantPart> parts);
    static Message tool_results(std::vector<ToolResult> results);
    friend bool operator==(const Message&, const Message&) = default;
};

// Items of a streamed request, in the order they happen.
struct TextDelta {
    std::string text {};
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ReasoningDelta {
    std::string text {};
    bool block = false; // a whole reasoning block rather than a piece of one
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
struct ToolCallDelta {
    enum class Field { Name, Arguments };
    std::string call_id {};
    Field field = Field::Arguments;
    std::string text {};
    friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};
struct ToolCallItem {
    ToolCall call {};
    friend bool operator==(const ToolCallItem&, const ToolCallItem&) = default;
};
struct ToolResultItem {
    ToolResult result {};
    friend bool operator==(const ToolResultItem&, const ToolResultItem&) = default;
};
struct UsageItem {
    Usage usage {}; // one model request's
    friend bool operator==(const UsageItem&, const UsageItem&) = default;
};
struct FinalResponse {
    std::string text {}; // the last turn's text
    Usage usage {}; // summed over every turn of the request
    friend bool operator==(const FinalResponse&, const FinalResponse&) = default;
};
struct StreamError {
    std::string message {}; // a display text; never holds a key or a header
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

using StreamItem = std::variant<TextDelta, ReasoningDelta, ToolCallDelta, ToolCallItem, ToolResultItem,
    UsageItem, FinalResponse, StreamError>;

// The items a model request has made that its reader has not yet taken, oldest first. It keeps
// its room from one read to the next: a turn hands out its deltas by the ten thousand, and a deque
// allocated and freed a block for every two of them. A taken item stays, moved from, until the
// queue runs empty (a reader takes all before it reads more) or half of the room is taken ones.
class ItemQueue {
public:
    using iterator = std::vector<StreamItem>::iterator;
    using const_iterator = std::vector<StreamItem>::const_iterator;

    bool empty() const { return m_head == m_items.size(); }
    size_t size() const { return m_items.size() - m_head; }
    StreamItem& front() { return m_items[m_head]; }
    StreamItem& back() { return m_items.back(); }
    const StreamItem& back() const { return m_items.back(); }
    StreamItem& operator[](size_t at) { return m_items[m_head + at]; }
    const StreamItem& operator[](size_t at) const { return m_items[m_head + at]; }
    iterator begin() { return m_items.begin() + static_cast<ptrdiff_t>(m_head); }
    iterator end() { return m_items.end(); }
    const_iterator begin() const { return m_items.begin() + static_cast<ptrdiff_t>(m_head); }
    const_iterator end() const { return m_items.end(); }

    template<class... Args>
    StreamItem& emplace_back(Args&&... args)
    {
        if (m_head != 0 && m_items.size() == m_items.capacity() && 2 * m_head >= m_items.size()) drop_taken();
        return m_items.emplace_back(std::forward<Args>(args)...);
    }
    void push_back(StreamItem item) { emplace_back(std::move(item)); }
    void pop_front()
    {
        if (++m_head == m_items.size()) clear();
    }
    void clear()
    {
        m_items.clear();
        m_head = 0;
    }

private:
    void drop_taken()
    {
        m_items.erase(m_items.begin(), begin());
        m_head = 0;
    }

    std::vector<StreamItem> m_items;
    size_t m_head = 0;
};

enum class ToolChoiceMode { Auto, None, Required, Named };
struct ToolChoice {
    ToolChoiceMode mode = ToolChoiceMode::Auto;
    std::string name {}; // Named only
    friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct ToolDefinition {
    std::string name {};
    std::string description {};
    json::Value parameters {};
};

// Everything one model request is made of.
struct TurnRequest {
    std::string model {};
    std::string preamble {};
    std::optional<uint64_t> max_tokens {};
    std::optional<double> temperature {};
    json::Object extra {}; // merged into the top level of the request body
    std::optional<ToolChoice> tool_choice {};
    std::vector<ToolDefinition> tools {};
    std::vector<Message> messages {}; // oldest first; the last is the newest user or tool message
};

enum class StopReason { Done, ToolCalls, Length };

// What one model request produced once it ended.
struct TurnOutcome {
    std::vector<AssistantPart> parts {};
    Usage usage {};
    StopReason stop = StopReason::Done;
};

// Reads one model request's reply. `read` hands out the items its next piece of input made and
// returns the outcome once the reply is complete.
class TurnReader {
public:
    virtual ~TurnReader() = default;
    virtual Result<std::optional<TurnOutcome>> read(ItemQueue& items) = 0;
};

// A back end: turns a request into a running model request. Thread-safe; shared by every agent
// built on it. `stop` ends the transfer within 100 ms.
class CompletionModel {
public:
    virtual ~CompletionModel() = default;
    virtual Result<std::unique_ptr<TurnReader>> start_turn(const TurnRequest& request, std::stop_token stop)
        = 0;
};

} // namespace llm
