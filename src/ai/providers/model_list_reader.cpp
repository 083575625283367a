#include "ai/providers/model_list_reader.h"

#include "ai/providers/model_list_fetch.h"
#include "platform/json/scanner.h"

#include <cstring>
#include <span>
#include <string>

namespace ai {

namespace {

// What a member of a model object is read for. A member's last occurrence counts, as in the
// general reader, so each occurrence sets its slot anew, to nothing when the type is not the one
// the rules want.
enum class Use : uint8_t {
    Text, // a string
    Length, // an integer from 0 to 2^64 - 1
    Holds, // an array: whether one of its strings is the format's wanted word
    Capability, // an array: whether one of its strings names tool use; nothing when not an array
    Prices, // an object: its "prompt" and "completion" strings
};

struct Field {
    std::string_view key;
    Use use;
    uint8_t slot = 0;
};

// One model object's members, as its format reads them.
struct Fields {
    std::optional<std::string_view> text[3];
    std::optional<uint64_t> length[2];
    bool holds = false;
    std::optional<bool> capability;
    std::optional<std::string_view> prompt_price;
    std::optional<std::string_view> completion_price;
};

constexpr Field openrouter_fields[] = {{"id", Use::Text, 0}, {"name", Use::Text, 1},
    {"context_length", Use::Length, 0}, {"pricing", Use::Prices}, {"supported_parameters", Use::Holds}};
constexpr Field anthropic_fields[] = {{"id", Use::Text, 0}, {"display_name", Use::Text, 1},
    {"name", Use::Text, 2}, {"max_input_tokens", Use::Length, 0}, {"context_length", Use::Length, 1}};
constexpr Field gemini_fields[]
    = {{"baseModelId", Use::Text, 0}, {"name", Use::Text, 1}, {"displayName", Use::Text, 2},
        {"inputTokenLimit", Use::Length, 0}, {"supportedGenerationMethods", Use::Holds}};
constexpr Field ollama_fields[] = {{"model", Use::Text, 0}, {"name", Use::Text, 1},
    {"context_length", Use::Length, 0}, {"capabilities", Use::Capability}};
constexpr Field openai_fields[] = {{"id", Use::Text, 0}, {"name", Use::Text, 1},
    {"display_name", Use::Text, 2}, {"context_length", Use::Length, 0},
    {"max_context_length", Use::Length, 1}, {"capabilities", Use::Capability}};

struct Format {
    std::string_view list;
    std::span<const Field> fields;
    std::string_view wanted;
};

Format format_of(AiProvider provider)
{
    switch (provider) {
    case AiProvider::Openrouter:
        return {"data", openrouter_fields, "tools"};
    case AiProvider::Anthropic:
        return {"data", anthropic_fields, {}};
    case AiProvider::Gemini:
        return {"models", gemini_fields, "generateContent"};
    case AiProvider::Ollama:
        return {"models", ollama_fields, {}};
    case AiProvider::Openai:
    case AiProvider::OpenaiCompatible:
        break;
    }
    return {"data", openai_fields, {}};
}

// The provider's rules over one model's members, into `model`; false when the model does not
// qualify.
bool build_model(AiProvider provider, const Fields& f, AiModelView& model)
{
    switch (provider) {
    case AiProvider::Openrouter:
        if (!f.holds || !f.text[0]) return false;
        model.id = *f.text[0];
        model.name = f.text[1] ? *f.text[1] : *f.text[0];
        model.context_length = f.length[0].value_or(0);
        model.prompt_price = f.prompt_price;
        model.completion_price = f.completion_price;
        model.tool_capable = true;
        return true;
    case AiProvider::Anthropic:
        if (!f.text[0]) return false;
        model.id = *f.text[0];
        model.name = f.text[1] ? *f.text[1] : f.text[2] ? *f.text[2] : *f.text[0];
        model.context_length = f.length[0] ? *f.length[0] : f.length[1].value_or(0);
        model.tool_capable = true;
        return true;
    case AiProvider::Gemini: {
        if (!f.holds) return false;
        const auto id = f.text[0] ? f.text[0] : f.text[1];
        if (!id) return false;
        std::string_view bare = *id;
        if (bare.starts_with("models/")) bare.remove_prefix(7);
        model.id = bare;
        model.name = f.text[2] ? *f.text[2] : bare;
        model.context_length = f.length[0].value_or(0);
        model.tool_capable = true;
        return true;
    }
    case AiProvider::Ollama: {
        const auto id = f.text[0] ? f.text[0] : f.text[1];
        if (!id) return false;
        model.id = *id;
        model.name = *id;
        model.context_length = f.length[0].value_or(0);
        model.tool_capable = f.capability;
        return true;
    }
    case AiProvider::Openai:
    case AiProvider::OpenaiCompatible:
        if (!f.text[0]) return false;
        if (provider == AiProvider::Openai && excluded_openai_id(*f.text[0])) return false;
        model.id = *f.text[0];
        model.name = f.text[1] ? *f.text[1] : f.text[2] ? *f.text[2] : *f.text[0];
        model.context_length = f.length[0] ? *f.length[0] : f.length[1].value_or(0);
        model.tool_capable = f.capability;
        if (provider == AiProvider::Openai && !model.tool_capable) model.tool_capable = true;
        return true;
    }
    return false;
}

// One pass over the reply with the forward-only scanner, which leaves to the general reader
// whatever it is not sure of; then `read` reads the same text with the general reader.
class ListReader {
public:
    ListReader(AiProvider provider, std::string_view text)
        : m_provider(provider)
        , m_format(format_of(provider))
        , m_scanner(text, m_decoded)
    {
    }

    bool read_reply()
    {
        // Anything but an object holds no list.
        if (m_scanner.next() != '{') return m_scanner.skip() && m_scanner.finish();
        const bool read = m_scanner.object([this](std::string_view name) {
            if (name != m_format.list) return m_scanner.skip();
            // A repeated list replaces the earlier one.
            m_models = AiModelList();
            if (m_scanner.next() != '[') return m_scanner.skip();
            return m_scanner.array(
                [this] { return m_scanner.next() == '{' ? read_model() : m_scanner.skip(); });
        });
        return read && m_scanner.finish();
    }

    AiModelList take_models() { return std::move(m_models); }
    // Whether the read stopped at one model past `max_model_list_models`: the rest is not read.
    bool too_many() const { return m_too_many; }

private:
    const Field* field(std::string_view name) const
    {
        for (const Field& f : m_format.fields)
            if (f.key.size() == name.size() && f.key[0] == name[0]
                && std::memcmp(f.key.data(), name.data(), name.size()) == 0)
                return &f;
        return nullptr;
    }

    bool read_model()
    {
        Fields fields;
        const bool read = m_scanner.object(
            m_model_keys, [this](std::string_view name) { return field(name); },
            [&](const Field* f)
                __attribute__((always_inline)) { return f ? read_field(*f, fields) : m_scanner.skip(); });
        if (!read) return false;
        AiModelView model;
        if (build_model(m_provider, fields, model)) m_models.push_back(model);
        // Past the limit the list is refused whatever follows, so nothing more is kept.
        if (m_models.size() > max_model_list_models) m_too_many = true;
        return !m_too_many;
    }

    // A member's last occurrence counts, as in the general reader, so each occurrence sets its
    // slot anew, to nothing when the type is not the one the rules want.
    [[gnu::always_inline]] bool read_text(std::optional<std::string_view>& slot)
    {
        return m_scanner.string_or_skip(slot);
    }

    // Whether one of an array's strings is `wanted` (the format's word) or names tool use.
    [[gnu::always_inline]] bool read_words(bool& found, bool wanted_word)
    {
        found = false;
        return m_scanner.strings([&](std::string_view word) {
            if (!found) found = wanted_word ? word == m_format.wanted : tool_capability_word(word);
        });
    }

    [[gnu::always_inline]] bool read_field(const Field& f, Fields& fields)
    {
        if (f.use == Use::Text) return read_text(fields.text[f.slot]);
        const char next = m_scanner.next();
        switch (f.use) {
        case Use::Text:
            break;
        case Use::Length: {
            auto& slot = fields.length[f.slot];
            slot.reset();
            if (next < '0' || next > '9') return m_scanner.skip();
            uint64_t length = 0;
            if (!m_scanner.unsigned_integer(length)) return false;
            slot = length;
            return true;
        }
        case Use::Holds: {
            fields.holds = false;
            if (next != '[') return m_scanner.skip();
            return read_words(fields.holds, true);
        }
        case Use::Capability: {
            fields.capability.reset();
            if (next != '[') return m_scanner.skip();
            bool found = false;
            if (!read_words(found, false)) return false;
            fields.capability = found;
            return true;
        }
        case Use::Prices:
            fields.prompt_price.reset();
            fields.completion_price.reset();
            if (next != '{') return m_scanner.skip();
            return m_scanner.object([&](std::string_view name) {
                if (json::Scanner::is(name, "prompt")) return read_text(fields.prompt_price);
                if (json::Scanner::is(name, "completion")) return read_text(fields.completion_price);
                return m_scanner.skip();
            });
        }
        return false;
    }

    AiProvider m_provider;
    Format m_format;
    std::string m_decoded;
    json::Scanner m_scanner;
    json::KnownKeys<const Field*> m_model_keys;
    AiModelList m_models;
    bool m_too_many = false;
};

} // namespace

Result<AiModelList> read_model_list(AiProvider provider, std::string_view text)
{
    ListReader reader(provider, text);
    if (reader.read_reply() || reader.too_many()) return reader.take_models();
    return read_general_model_list(provider, text);
}

} // namespace ai
