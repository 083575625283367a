#include "ai/providers/model_list_reader.h"

#include "ai/providers/model_list_fetch.h"
#include "platform/json/plain_run.h"
#include "platform/json/reader.h"
#include "platform/json/text_bytes.h"

#include <charconv>
#include <cstring>
#include <span>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ai {

namespace {

using json::detail::is_digit;
using json::detail::plain_run;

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

// The escapes a string may hold besides \u, and the bytes they stand for.
constexpr std::string_view escape_letters = "\"\\/bfnrt";
constexpr std::string_view escaped_bytes = "\"\\/\b\f\n\r\t";

// Accepts exactly what `json::FlatDocument` accepts, or less: every `false` below makes the
// caller read the text with the general reader instead.
class ListReader {
public:
    ListReader(AiProvider provider, std::string_view text)
        : m_provider(provider)
        , m_format(format_of(provider))
        , m_text(text)
        , m_pos(text.data())
        , m_end(text.data() + text.size())
    {
    }

    std::optional<AiModelList> read()
    {
        if (!read_reply()) return std::nullopt;
        skip_whitespace();
        if (m_pos != m_end) return std::nullopt;
        return std::move(m_models);
    }

private:
    // Called before every token, and list replies are mostly written without white space: the
    // first test settles the usual case.
    [[gnu::always_inline]] void skip_whitespace()
    {
        if (m_pos != m_end && static_cast<unsigned char>(*m_pos) > ' ') [[likely]]
            return;
        while (m_pos != m_end && (*m_pos == ' ' || *m_pos == '\n' || *m_pos == '\r' || *m_pos == '\t'))
            ++m_pos;
    }

    // White space, then `c`, stepped over.
    bool take(char c)
    {
        skip_whitespace();
        if (m_pos == m_end || *m_pos != c) return false;
        ++m_pos;
        return true;
    }

    // With the cursor after an object's or array's opening bracket: true when it closes at once.
    // `more` then tells, after each member or element, whether another follows.
    bool closes_at_once(char close)
    {
        skip_whitespace();
        if (m_pos != m_end && *m_pos == close) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool more(char close, bool& ok)
    {
        skip_whitespace();
        if (m_pos == m_end) return ok = false;
        const char c = *m_pos++;
        if (c == close) return false;
        if (c != ',') return ok = false;
        return true;
    }

    bool key(std::string_view& out)
    {
        skip_whitespace();
        if (m_pos == m_end || *m_pos != '"' || !take_string(out)) return false;
        return take(':');
    }

    bool read_reply()
    {
        // Anything but an object holds no list.
        skip_whitespace();
        if (m_pos == m_end) return false;
        if (*m_pos != '{') return skip_value(0);
        ++m_pos;
        if (closes_at_once('}')) return true;
        bool ok = true;
        do {
            std::string_view name;
            if (!key(name)) return false;
            if (name != m_format.list) {
                if (!skip_value(1)) return false;
                continue;
            }
            // A repeated list replaces the earlier one.
            m_models = AiModelList();
            skip_whitespace();
            if (m_pos == m_end || *m_pos != '[') {
                if (!skip_value(1)) return false;
                continue;
            }
            ++m_pos;
            if (closes_at_once(']')) continue;
            bool elements_ok = true;
            do {
                skip_whitespace();
                if (m_pos == m_end) return false;
                if (*m_pos != '{') {
                    if (!skip_value(2)) return false;
                } else if (!read_model()) {
                    return false;
                }
            } while (more(']', elements_ok));
            if (!elements_ok) return false;
        } while (more('}', ok));
        return ok;
    }

    const Field* field(std::string_view name) const
    {
        for (const Field& f : m_format.fields)
            if (f.key.size() == name.size() && f.key[0] == name[0]
                && std::memcmp(f.key.data(), name.data(), name.size()) == 0)
                return &f;
        return nullptr;
    }

    // A model object, cursor on its opening brace, at depth 2.
    bool read_model()
    {
        ++m_pos;
        m_decoded.clear();
        Fields fields;
        if (!closes_at_once('}')) {
            bool ok = true;
            size_t member = 0;
            do {
                const Field* f = nullptr;
                if (!member_key(member++, f)) return false;
                if (!(f ? read_field(*f, fields) : skip_member_value(3))) return false;
            } while (more('}', ok));
            if (!ok) return false;
        }
        AiModelView model;
        if (build_model(m_provider, fields, model)) m_models.push_back(model);
        return true;
    }

    // The key of a model's member and what it is read for (nothing for a member the rules do not
    // use), with the cursor then on its value. The objects of a list are written alike, so the
    // key is first looked for as the bytes of the key at the same place in the previous object,
    // which costs less than reading it and looking it up.
    bool member_key(size_t member, const Field*& f)
    {
        skip_whitespace();
        if (member < m_known_keys.size()) {
            const KnownKey& known = m_known_keys[member];
            if (at_bytes(known.token)) {
                m_pos += known.token.size();
                f = known.field;
                return true;
            }
            m_known_keys.resize(member);
        }
        const char* const start = m_pos;
        std::string_view name;
        if (!key(name)) return false;
        f = field(name);
        if (member < max_known_keys)
            m_known_keys.push_back({std::string_view(start, static_cast<size_t>(m_pos - start)), f});
        return true;
    }

    // Whether the text at the cursor begins with `token`, a piece of the text before it: sixteen
    // bytes a step where the text holds them, since a library call per key cost more than the
    // comparing.
    bool at_bytes(std::string_view token) const
    {
        const auto left = static_cast<size_t>(m_end - m_pos);
        if (left < token.size()) return false;
#if defined(__SSE2__)
        if (token.size() <= 32 && left >= 32) {
            const auto equal_mask = [](const char* a, const char* b) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
                return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
            };
            // The token lies before the cursor, so the 32 bytes from its start are in the text too.
            const uint32_t equal
                = equal_mask(m_pos, token.data()) | equal_mask(m_pos + 16, token.data() + 16) << 16;
            const uint32_t wanted = token.size() == 32 ? ~0u : (1u << token.size()) - 1;
            return (equal & wanted) == wanted;
        }
#endif
        return std::memcmp(m_pos, token.data(), token.size()) == 0;
    }

    bool read_text(std::optional<std::string_view>& slot, size_t depth)
    {
        skip_whitespace();
        if (m_pos == m_end) return false;
        slot.reset();
        if (*m_pos != '"') return skip_value(depth);
        std::string_view text;
        if (!take_string(text)) return false;
        slot = text;
        return true;
    }

    bool read_field(const Field& f, Fields& fields)
    {
        skip_whitespace();
        if (m_pos == m_end) return false;
        switch (f.use) {
        case Use::Text:
            return read_text(fields.text[f.slot], 3);
        case Use::Length: {
            auto& slot = fields.length[f.slot];
            slot.reset();
            if (*m_pos == '-' || is_digit(*m_pos)) return read_number(&slot);
            return skip_value(3);
        }
        case Use::Holds:
        case Use::Capability: {
            const bool holds = f.use == Use::Holds;
            if (holds)
                fields.holds = false;
            else
                fields.capability.reset();
            if (*m_pos != '[') return skip_value(3);
            ++m_pos;
            bool found = false;
            if (!closes_at_once(']')) {
                bool ok = true;
                do {
                    skip_whitespace();
                    if (m_pos == m_end) return false;
                    if (*m_pos != '"') {
                        if (!skip_value(4)) return false;
                        continue;
                    }
                    std::string_view word;
                    if (!take_string(word)) return false;
                    if (!found) found = holds ? word == m_format.wanted : tool_capability_word(word);
                } while (more(']', ok));
                if (!ok) return false;
            }
            if (holds)
                fields.holds = found;
            else
                fields.capability = found;
            return true;
        }
        case Use::Prices: {
            fields.prompt_price.reset();
            fields.completion_price.reset();
            if (*m_pos != '{') return skip_value(3);
            ++m_pos;
            if (closes_at_once('}')) return true;
            bool ok = true;
            do {
                std::string_view name;
                if (!key(name)) return false;
                bool read = true;
                if (name == "prompt")
                    read = read_text(fields.prompt_price, 4);
                else if (name == "completion")
                    read = read_text(fields.completion_price, 4);
                else
                    read = skip_member_value(4);
                if (!read) return false;
            } while (more('}', ok));
            return ok;
        }
        }
        return false;
    }

    // The same as `skip_value` with the usual members, a string or a number, taken here.
    bool skip_member_value(size_t depth)
    {
        skip_whitespace();
        if (m_pos == m_end) return false;
        if (*m_pos == '"') return skip_string();
        if (is_digit(*m_pos)) return read_number(nullptr);
        return skip_value(depth);
    }

    // The value at the cursor, checked and not kept; `depth` is its nesting as the general
    // reader counts it.
    bool skip_value(size_t depth)
    {
        // Whether each open container is an object; not kept as bytes, whose stores the compiler
        // must assume change the cursor.
        bool closers_object[json::max_depth];
        size_t open = 0;
        for (;;) {
            skip_whitespace();
            if (m_pos == m_end) return false;
            switch (*m_pos) {
            case '"':
                if (!skip_string()) return false;
                break;
            case '{':
            case '[': {
                if (depth + open >= json::max_depth) return false;
                const bool object = *m_pos == '{';
                ++m_pos;
                if (closes_at_once(object ? '}' : ']')) break;
                closers_object[open++] = object;
                if (object && !skip_key()) return false;
                continue;
            }
            case 't':
                if (!literal("true")) return false;
                break;
            case 'f':
                if (!literal("false")) return false;
                break;
            case 'n':
                if (!literal("null")) return false;
                break;
            default:
                if (!(*m_pos == '-' || is_digit(*m_pos)) || !read_number(nullptr)) return false;
                break;
            }
            for (;;) {
                if (open == 0) return true;
                skip_whitespace();
                if (m_pos == m_end) return false;
                const char c = *m_pos++;
                if (c == (closers_object[open - 1] ? '}' : ']')) {
                    --open;
                    continue;
                }
                if (c != ',') return false;
                if (closers_object[open - 1] && !skip_key()) return false;
                break;
            }
        }
    }

    bool skip_key()
    {
        skip_whitespace();
        if (m_pos == m_end || *m_pos != '"' || !skip_string()) return false;
        return take(':');
    }

    // A string, cursor on its opening quotation mark; `out` views its decoded text. Most hold
    // nothing to decode and end at their first special byte.
    [[gnu::always_inline]] bool take_string(std::string_view& out)
    {
        const char* const begin = m_pos + 1;
        const char* const after = begin + plain_run(begin, m_end);
        if (after != m_end && *after == '"') {
            out = std::string_view(begin, static_cast<size_t>(after - begin));
            m_pos = after + 1;
            return true;
        }
        return read_string(&out);
    }

    // A string checked and not kept, cursor on its opening quotation mark: most end at their
    // first special byte, which is then their closing quotation mark.
    [[gnu::always_inline]] bool skip_string()
    {
        const char* const after = m_pos + 1 + plain_run(m_pos + 1, m_end);
        if (after != m_end && *after == '"') {
            m_pos = after + 1;
            return true;
        }
        return read_string(nullptr);
    }

    // Room for decoded strings, taken once the first escape is met: a decoded string is never
    // longer than its text, so it never moves and the views into it stay valid.
    void reserve_decoded()
    {
        if (m_decoded.capacity() < m_text.size()) m_decoded.reserve(m_text.size());
    }

    // A string, cursor on its opening quotation mark; `out` (when wanted) views its decoded text.
    [[gnu::noinline]] bool read_string(std::string_view* out)
    {
        const char* open = m_pos++;
        const char* run = m_pos;
        size_t decoded_start = std::string::npos;
        for (;;) {
            m_pos += plain_run(m_pos, m_end);
            if (m_pos == m_end) return false;
            const char c = *m_pos;
            if (c == '"') {
                const std::string_view tail(run, static_cast<size_t>(m_pos - run));
                ++m_pos;
                if (!out) return true;
                if (decoded_start == std::string::npos) {
                    *out = tail;
                } else {
                    m_decoded.append(tail);
                    *out = std::string_view(m_decoded).substr(decoded_start);
                }
                return true;
            }
            if (c != '\\') break; // a control character or a UTF-8 sequence
            if (++m_pos == m_end) return false;
            const size_t which = escape_letters.find(*m_pos);
            if (which == std::string_view::npos) break; // \u, or an invalid escape
            if (out) {
                if (decoded_start == std::string::npos) {
                    reserve_decoded();
                    decoded_start = m_decoded.size();
                }
                m_decoded.append(run, m_pos - 1);
                m_decoded.push_back(escaped_bytes[which]);
            }
            run = ++m_pos;
        }
        if (decoded_start != std::string::npos) m_decoded.resize(decoded_start);
        return read_string_elsewhere(open, out);
    }

    // A string with \u escapes, bytes beyond ASCII or a fault: the strict reader reads the
    // literal alone.
    bool read_string_elsewhere(const char* open, std::string_view* out)
    {
        const char* close = open + 1;
        while (close < m_end && *close != '"')
            close += *close == '\\' ? 2 : 1;
        if (close >= m_end) return false;
        const std::string_view literal(open, static_cast<size_t>(close + 1 - open));
        auto value = json::parse(literal);
        if (!value || !value->is_string()) return false;
        m_pos = close + 1;
        if (!out) return true;
        const std::string& text = value->as_string();
        if (text.size() > literal.size()) return false;
        reserve_decoded();
        const size_t start = m_decoded.size();
        m_decoded.append(text);
        *out = std::string_view(m_decoded).substr(start);
        return true;
    }

    // A number; `out` (when wanted) gets its value when the general reader takes it for an
    // unsigned integer, and stays empty otherwise.
    bool read_number(std::optional<uint64_t>* out)
    {
        const char* begin = m_pos;
        const bool negative = *m_pos == '-';
        const auto literal = json::detail::number_literal(m_pos, m_end);
        if (!literal) return false;
        m_pos = literal->end;
        const char* integer_end = literal->integer_end;
        const bool exponent = literal->exponent;
        const std::string_view text(begin, static_cast<size_t>(m_pos - begin));
        if ((exponent || text.size() > 24) && !json::parse(text)) return false;
        if (out && !negative && integer_end == m_pos) {
            // Nineteen digits always fit; the library call, which costs as much as the rest of
            // the number's reading, decides only the longer ones.
            uint64_t value = 0;
            if (m_pos - begin <= 19) {
                for (const char* digit = begin; digit != m_pos; ++digit)
                    value = value * 10 + static_cast<uint64_t>(*digit - '0');
                *out = value;
            } else if (const auto [stop, error] = std::from_chars(begin, m_pos, value);
                       error == std::errc() && stop == m_pos) {
                *out = value;
            }
        }
        return true;
    }

    bool literal(std::string_view word)
    {
        if (static_cast<size_t>(m_end - m_pos) < word.size() || std::memcmp(m_pos, word.data(), word.size()))
            return false;
        m_pos += word.size();
        return true;
    }

    AiProvider m_provider;
    Format m_format;
    std::string_view m_text;
    const char* m_pos;
    const char* m_end;
    std::string m_decoded;
    AiModelList m_models;
    struct KnownKey {
        std::string_view token; // from the opening quotation mark through the colon
        const Field* field;
    };
    static constexpr size_t max_known_keys = 64;
    std::vector<KnownKey> m_known_keys;
};

} // namespace

std::optional<AiModelList> read_model_list(AiProvider provider, std::string_view text)
{
    return ListReader(provider, text).read();
}

} // namespace ai
