#include "ai/providers/model_list.h"

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/byte_copy.h"
#include "platform/text/byte_order.h"
#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ai {

namespace {

json::Value optional_value(const std::optional<std::string>& text)
{
    return text ? json::Value(*text) : json::Value();
}

std::optional<std::string> optional_string(const std::optional<std::string_view>& text)
{
    return text ? std::optional(std::string(*text)) : std::nullopt;
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

AiModelView view_of(const AiModel& model)
{
    return {model.id, model.name, model.context_length, optional_view(model.prompt_price),
        optional_view(model.completion_price), model.tool_capable};
}

} // namespace

json::Value AiModel::to_json() const
{
    return json::Object {
        {"id", id},
        {"name", name},
        {"contextLength", context_length},
        {"promptPrice", optional_value(prompt_price)},
        {"completionPrice", optional_value(completion_price)},
        {"toolCapable", tool_capable ? json::Value(*tool_capable) : json::Value()},
    };
}

namespace {

size_t text_size(const AiModel& model)
{
    return model.id.size() + model.name.size() + (model.prompt_price ? model.prompt_price->size() : 0)
        + (model.completion_price ? model.completion_price->size() : 0);
}

} // namespace

AiModelList::AiModelList(std::initializer_list<AiModel> models)
    : AiModelList(std::vector<AiModel>(models))
{
}

AiModelList::AiModelList(const std::vector<AiModel>& models)
{
    size_t text = 0;
    for (const AiModel& model : models)
        text += text_size(model);
    reserve(models.size(), text);
    for (const AiModel& model : models)
        push_back(model);
}

void AiModelList::reserve(size_t models, size_t text)
{
    m_entries.reserve(m_entries.size() + models);
    m_text.reserve(m_text.size() + text);
}

// The model's texts are copied in one step, a list being mostly short texts whose appending one
// by one cost more than their bytes.
void AiModelList::push_back(const AiModelView& model)
{
    Entry& entry = m_entries.emplace_back();
    const auto size_of = [](const std::optional<std::string_view>& text) { return text ? text->size() : 0; };
    const size_t start = m_text.size();
    const size_t added
        = model.id.size() + model.name.size() + size_of(model.prompt_price) + size_of(model.completion_price);
    // The size is returned as asked: g++ 12's library hands the operation the grown capacity.
    m_text.resize_and_overwrite(start + added, [&](char* text, size_t) {
        size_t at = start;
        const auto keep = [&](std::string_view piece) {
            std::memcpy(text + at, piece.data(), piece.size());
            const Span span {at, piece.size()};
            at += piece.size();
            return span;
        };
        entry.id = keep(model.id);
        entry.name = keep(model.name);
        if (model.prompt_price) entry.prompt_price = keep(*model.prompt_price);
        if (model.completion_price) entry.completion_price = keep(*model.completion_price);
        return start + added;
    });
    entry.context_length = model.context_length;
    entry.tool_capable = model.tool_capable ? static_cast<int8_t>(*model.tool_capable) : int8_t {-1};
}

void AiModelList::push_back(const AiModel& model)
{
    push_back(view_of(model));
}

std::optional<std::string_view> AiModelList::optional_text(Span span) const
{
    return span.offset == Span::absent ? std::nullopt : std::optional(text(span));
}

AiModelView AiModelList::view(size_t index) const
{
    const Entry& entry = m_entries[index];
    return {text(entry.id), text(entry.name), entry.context_length, optional_text(entry.prompt_price),
        optional_text(entry.completion_price),
        entry.tool_capable < 0 ? std::nullopt : std::optional(entry.tool_capable != 0)};
}

AiModel AiModelList::operator[](size_t index) const
{
    const AiModelView model = view(index);
    return {std::string(model.id), std::string(model.name), model.context_length,
        optional_string(model.prompt_price), optional_string(model.completion_price), model.tool_capable};
}

std::vector<AiModel> AiModelList::to_vector() const
{
    std::vector<AiModel> models;
    models.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        models.push_back((*this)[i]);
    return models;
}

bool AiModelList::contains_id(std::string_view id) const
{
    return std::any_of(
        m_entries.begin(), m_entries.end(), [&](const Entry& entry) { return text(entry.id) == id; });
}

bool operator==(const AiModelList& a, const AiModelList& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const AiModelView x = a.view(i), y = b.view(i);
        if (x.id != y.id || x.name != y.name || x.context_length != y.context_length
            || x.prompt_price != y.prompt_price || x.completion_price != y.completion_price
            || x.tool_capable != y.tool_capable)
            return false;
    }
    return true;
}

// The lower-case names lie side by side in one buffer, and each sort key carries the first
// sixteen bytes of its name as two numbers, so most comparisons never look at the names. The
// index breaks ties, which makes the unstable sort give the stable order.
void AiModelList::sort_by_name()
{
    // Room for every name and the sixteen bytes a block may write or read past the last one.
    constexpr size_t slack = 16;
    std::string lowered;
    lowered.resize_and_overwrite(m_text.size() + slack, [](char*, size_t size) { return size; });
    size_t used = 0;
    const auto make_room = [&](size_t size) {
        if (lowered.size() - used < size + slack)
            lowered.resize_and_overwrite(
                2 * lowered.size() + size + slack, [](char*, size_t size) { return size; });
        return lowered.data() + used;
    };
    const char* const readable_end = m_text.data() + m_text.size();
    std::vector<Span> names(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const std::string_view name = text(m_entries[i].name);
        if (text::lower_ascii(name, readable_end, make_room(name.size()))) {
            names[i] = {used, name.size()};
        } else {
            const std::string lower = text::to_lower(name);
            std::memcpy(make_room(lower.size()), lower.data(), lower.size());
            names[i] = {used, lower.size()};
        }
        used += names[i].size;
    }

    struct Key {
        uint64_t high;
        uint64_t low;
        size_t index;
    };
    std::vector<Key> keys(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const auto [high, low] = text::ordered_head(lowered.data() + names[i].offset, names[i].size);
        keys[i] = {high, low, i};
    }
    const auto name_of = [&](size_t index) {
        return std::string_view(lowered.data() + names[index].offset, names[index].size);
    };
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        const std::string_view x = name_of(a.index), y = name_of(b.index);
        // Within the shorter name's length the heads agree byte for byte; past it, a zero byte of
        // the longer one agreed with the head's padding.
        const size_t known = std::min({x.size(), y.size(), size_t {16}});
        if (const int order = text::compare_bytes(x, y, known)) return order < 0;
        return a.index < b.index;
    });
    std::vector<Entry> sorted;
    sorted.reserve(m_entries.size());
    for (const Key& key : keys)
        sorted.push_back(m_entries[key.index]);
    m_entries = std::move(sorted);
}

namespace {

// The keys and punctuation of a model's object, a number of 20 digits, the quotation marks of
// four texts, and the sixteen bytes a block copy may write past a text.
constexpr size_t object_room = 160;

// Writes one model's object at a cursor with room for it all when its texts need no escape: one
// check of the room per model instead of one per piece. A text that needs escapes is handed to
// `json::put_string` with the cursor committed first.
class ModelWriter {
public:
    // `texts` is the size of the texts the object holds.
    ModelWriter(json::Sink& out, size_t texts, const char* readable_end)
        : m_out(out)
        , m_readable_end(readable_end)
        , m_texts_left(texts)
        , m_start(out.room(object_room + texts))
        , m_cursor(m_start)
    {
    }
    ~ModelWriter() { commit(); }

    template<size_t N>
    void literal(const char (&text)[N])
    {
        std::memcpy(m_cursor, text, N - 1);
        m_cursor += N - 1;
    }

    void number(uint64_t value) { m_cursor = std::to_chars(m_cursor, m_cursor + 20, value).ptr; }

    void text(std::string_view text)
    {
        m_texts_left -= text.size();
        if (copy_plain(text)) return;
        commit();
        json::put_string(text, m_out);
        m_start = m_cursor = m_out.room(object_room + m_texts_left);
    }

private:
    void commit()
    {
        m_out.advance(static_cast<size_t>(m_cursor - m_start));
        m_start = m_cursor;
    }

    // The text with its quotation marks; false, with nothing committed, when it holds a byte to
    // escape. The copy may read past the text within its buffer, up to `m_readable_end`, and write
    // past it within the room, which has sixteen bytes to spare.
    bool copy_plain(std::string_view text)
    {
        if (!text::copy_unescaped(text, m_readable_end, m_cursor + 1)) return false;
        *m_cursor = '"';
        m_cursor[1 + text.size()] = '"';
        m_cursor += text.size() + 2;
        return true;
    }

    json::Sink& m_out;
    const char* m_readable_end;
    size_t m_texts_left;
    char* m_start;
    char* m_cursor;
};

} // namespace

void AiModelList::write(const Entry& entry, json::Sink& out) const
{
    // An absent text's span is empty.
    ModelWriter writer(out,
        entry.id.size + entry.name.size + entry.prompt_price.size + entry.completion_price.size,
        m_text.data() + m_text.size());
    writer.literal("{\"id\":");
    writer.text(text(entry.id));
    writer.literal(",\"name\":");
    writer.text(text(entry.name));
    writer.literal(",\"contextLength\":");
    writer.number(entry.context_length);
    writer.literal(",\"promptPrice\":");
    if (entry.prompt_price.offset == Span::absent)
        writer.literal("null");
    else
        writer.text(text(entry.prompt_price));
    writer.literal(",\"completionPrice\":");
    if (entry.completion_price.offset == Span::absent)
        writer.literal("null");
    else
        writer.text(text(entry.completion_price));
    writer.literal(",\"toolCapable\":");
    if (entry.tool_capable < 0)
        writer.literal("null}");
    else if (entry.tool_capable)
        writer.literal("true}");
    else
        writer.literal("false}");
}

std::string AiModelList::to_json_text() const
{
    std::string out;
    {
        json::Sink sink(out);
        // Sized once for the usual case (nothing to escape) instead of doubling through a list of
        // thousands of models.
        sink.room(2 + m_text.size() + m_entries.size() * object_room);
        sink.put('[');
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (i) sink.put(',');
            write(m_entries[i], sink);
        }
        sink.put(']');
    }
    return out;
}

} // namespace ai
