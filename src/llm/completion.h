#pragma once

// The completion-model layer's vocabulary: conversation messages as every vendor needs them
// back, the items a streamed request yields, token usage, and the interface each back end offers
// to the multi-turn loop (one model request at a time).

#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/saturating.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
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
using numeric::saturating_add;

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

// The items a model request has made that its reader has not yet taken, oldest first. They wait
// in blocks of a few hundred, and an emptied block is kept for the items to come: a turn hands
// out its deltas by the ten thousand, and a deque allocated and freed a block for every two of
// them. Blocks, not one array: a reader that fell behind gets a few megabytes of events in one
// read, and one array of their items was regrown (moving each) into memory never touched before.
class ItemQueue {
public:
    template<bool Const>
    class Iterator {
    public:
        using Queue = std::conditional_t<Const, const ItemQueue, ItemQueue>;
        using value_type = StreamItem;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const StreamItem&, StreamItem&>;
        using pointer = std::conditional_t<Const, const StreamItem*, StreamItem*>;
        using iterator_category = std::forward_iterator_tag;

        Iterator() = default;
        Iterator(Queue* queue, size_t block, size_t at)
            : m_queue(queue)
            , m_block(block)
            , m_at(at)
        {
        }
        reference operator*() const { return m_queue->m_blocks[m_block][m_at]; }
        pointer operator->() const { return &**this; }
        Iterator& operator++()
        {
            if (++m_at == m_queue->m_blocks[m_block].size() && m_block + 1 < m_queue->m_blocks.size()) {
                ++m_block;
                m_at = 0;
            }
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b)
        {
            return a.m_block == b.m_block && a.m_at == b.m_at;
        }

    private:
        Queue* m_queue = nullptr;
        size_t m_block = 0;
        size_t m_at = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    ItemQueue() = default;
    ItemQueue(const ItemQueue&) = delete; // it points into its own list of blocks
    ItemQueue& operator=(const ItemQueue&) = delete;

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    StreamItem& front() { return m_blocks[m_first][m_head]; }
    StreamItem& back() { return m_back->back(); }
    const StreamItem& back() const { return m_back->back(); }
    StreamItem& operator[](size_t at) { return *locate(at); }
    const StreamItem& operator[](size_t at) const { return *const_cast<ItemQueue*>(this)->locate(at); }
    iterator begin() { return m_size == 0 ? end() : iterator(this, m_first, m_head); }
    iterator end()
    {
        return m_blocks.empty() ? iterator(this, 0, 0) : iterator(this, m_blocks.size() - 1, m_back->size());
    }
    const_iterator begin() const { return m_size == 0 ? end() : const_iterator(this, m_first, m_head); }
    const_iterator end() const
    {
        return m_blocks.empty() ? const_iterator(this, 0, 0)
                                : const_iterator(this, m_blocks.size() - 1, m_back->size());
    }

    template<class... Args>
    StreamItem& emplace_back(Args&&... args)
    {
        if (!m_back || m_back->size() == block_size) add_block();
        ++m_size;
        return m_back->emplace_back(std::forward<Args>(args)...);
    }
    void push_back(StreamItem item) { emplace_back(std::move(item)); }
    // A piece of the reply's text, of its reasoning, or of a call's name or arguments, joined to the
    // last item when that is a piece of the same (the same call's same field): the items wait here
    // only until the reader takes them, so what one read of the body brought reaches it as one
    // piece instead of one per event, by the thousand a megabyte when the reader falls behind.
    void add_text(std::string_view piece);
    void add_reasoning(std::string_view piece);
    void add_call_piece(std::string_view call_id, ToolCallDelta::Field field, std::string_view piece);
    void pop_front()
    {
        if (--m_size == 0) {
            clear();
            return;
        }
        if (++m_head < m_blocks[m_first].size()) return;
        m_head = 0;
        retire(std::move(m_blocks[m_first]));
        ++m_first;
    }
    // Keeps one block where it is, emptied: a queue that is filled and emptied again and again
    // (as a reader does, a turn's pieces at a time) allocates nothing after its first items.
    void clear()
    {
        if (m_blocks.empty()) return;
        for (size_t at = m_first + 1; at < m_blocks.size(); ++at)
            retire(std::move(m_blocks[at]));
        if (m_first != 0) m_blocks.front() = std::move(m_blocks[m_first]);
        m_blocks.resize(1);
        m_blocks.front().clear();
        m_back = &m_blocks.front();
        m_first = 0;
        m_head = 0;
        m_size = 0;
    }

private:
    static constexpr size_t block_size = 256;
    static constexpr size_t first_room = 8;
    static constexpr size_t max_spare = 4; // about 200 KB of room at most, kept for the next read

    void add_block()
    {
        if (m_spare.empty()) {
            // Most turns are short: a first block grows as a vector does, up to its full size;
            // a block after it is for a long batch.
            const size_t room = m_blocks.empty() ? first_room : block_size;
            m_blocks.emplace_back().reserve(room);
        } else {
            m_blocks.push_back(std::move(m_spare.back()));
            m_spare.pop_back();
        }
        m_back = &m_blocks.back();
    }
    void retire(std::vector<StreamItem> block)
    {
        block.clear();
        if (m_spare.size() < max_spare && block.capacity() == block_size) m_spare.push_back(std::move(block));
    }
    // Every block but the last is full, the first taken from the front.
    StreamItem* locate(size_t at)
    {
        at += m_head;
        return &m_blocks[m_first + at / block_size][at % block_size];
    }

    // Blocks before `m_first` are spent (emptied, their room given back or kept in `m_spare`)
    // until the queue runs empty; an item stays where it is until taken.
    std::vector<std::vector<StreamItem>> m_blocks;
    std::vector<StreamItem>* m_back = nullptr; // the last of `m_blocks`
    std::vector<std::vector<StreamItem>> m_spare;
    size_t m_first = 0;
    size_t m_head = 0; // the items of the first block before it are taken
    size_t m_size = 0;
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
