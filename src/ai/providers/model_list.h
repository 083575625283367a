#pragma once

// The models of a provider's list. A hosted provider lists thousands of models and every list
// request reads, sorts, writes and caches all of them, so the list keeps their texts side by side
// in one buffer and one small record per model: building it allocates a few times rather than
// once per text, and replacing a cached list frees two blocks rather than thousands.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {
class Sink;
class Value;
} // namespace json

namespace ai {

// One model of a provider's list.
struct AiModel {
    std::string id;
    std::string name;
    uint64_t context_length = 0;
    std::optional<std::string> prompt_price;
    std::optional<std::string> completion_price;
    std::optional<bool> tool_capable;

    // Every key always written, absent values as null. Only tests write one model alone: it is the
    // plain form AiModelList::to_json_text's own writer is checked against.
    json::Value to_json() const;
    friend bool operator==(const AiModel&, const AiModel&) = default;
};

// A model whose texts are views, valid while the text they were read from is.
struct AiModelView {
    std::string_view id;
    std::string_view name;
    uint64_t context_length = 0;
    std::optional<std::string_view> prompt_price;
    std::optional<std::string_view> completion_price;
    std::optional<bool> tool_capable;
};

class AiModelList {
public:
    AiModelList() = default;
    AiModelList(std::initializer_list<AiModel> models);
    explicit AiModelList(const std::vector<AiModel>& models);

    // Room for `models` more models holding `text` bytes of text, so that a reader that knows
    // roughly what is coming grows the buffers once.
    void reserve(size_t models, size_t text);
    // The model's texts are copied; they must not be this list's own.
    void push_back(const AiModelView& model);
    void push_back(const AiModel& model);

    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    AiModelView view(size_t index) const;
    // A copy of one model.
    AiModel operator[](size_t index) const;
    // Tests compare a list with the models they expect through it.
    std::vector<AiModel> to_vector() const;
    bool contains_id(std::string_view id) const;

    // A stable sort by the lower-case form of each name, compared byte by byte.
    void sort_by_name();

    // The compact JSON array of the models.
    std::string to_json_text() const;

    friend bool operator==(const AiModelList& a, const AiModelList& b);

private:
    // A text of `m_text`; `absent` for an optional text that is not there.
    struct Span {
        static constexpr size_t absent = SIZE_MAX;
        size_t offset = absent;
        size_t size = 0;
    };
    struct Entry {
        Span id;
        Span name;
        Span prompt_price;
        Span completion_price;
        uint64_t context_length = 0;
        // -1 for none, else 0 or 1.
        int8_t tool_capable = -1;
    };

    std::string_view text(Span span) const { return {m_text.data() + span.offset, span.size}; }
    std::optional<std::string_view> optional_text(Span span) const;
    void write(const Entry& entry, json::Sink& out) const;

    std::string m_text;
    std::vector<Entry> m_entries;
};

} // namespace ai
