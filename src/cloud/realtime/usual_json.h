#pragma once

// The usual form of the backend's JSON, read in place: compact text (no white space), strings of
// printable ASCII without escapes, numbers that are counts (or, only checked, without exponent).
// Head updates come by the thousand and nearly all look like this; the scanner takes them at a
// fraction of the general readers' cost and gives up on anything else, which the general readers
// then decide. It only ever accepts valid JSON.
//
// For the realtime client's reader and queue only.

#include "cloud/realtime/sync_protocol.h"
#include "platform/json/plain_run.h"
#include "platform/json/text_bytes.h"
#include "platform/json/value.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace cloud {

// A cursor over one text; each reading function moves past what it read, or answers false.
class UsualScan {
public:
    explicit UsualScan(std::string_view text)
        : m_pos(text.data())
        , m_end(text.data() + text.size())
    {
    }

    bool at_end() const { return m_pos == m_end; }
    const char* position() const { return m_pos; }

    bool eat(char c)
    {
        if (m_pos == m_end || *m_pos != c) return false;
        ++m_pos;
        return true;
    }

    bool string(std::string_view& out)
    {
        if (!eat('"')) return false;
        const char* start = m_pos;
        m_pos += json::detail::plain_run(m_pos, m_end);
        if (m_pos == m_end || *m_pos != '"') return false;
        out = std::string_view(start, static_cast<size_t>(m_pos - start));
        ++m_pos;
        return true;
    }

    // A key and its colon.
    bool key(std::string_view& out) { return string(out) && eat(':'); }

    // The key `token` stands for, when it comes next: `token` is the key as the text holds it,
    // quotation marks and colon included. A key written any other way (with an escape, say) is
    // not taken; `key` then reads it, and sees no plain-ASCII spelling of it.
    bool member(std::string_view token)
    {
        if (static_cast<size_t>(m_end - m_pos) < token.size()
            || std::memcmp(m_pos, token.data(), token.size()))
            return false;
        m_pos += token.size();
        return true;
    }

    // An integer the general reader reads as unsigned; up to 19 digits, so it cannot overflow.
    bool count(uint64_t& out)
    {
        const char* start = m_pos;
        uint64_t value = 0;
        while (m_pos != m_end && json::detail::is_digit(*m_pos) && m_pos - start < 19)
            value = value * 10 + static_cast<uint64_t>(*m_pos++ - '0');
        const size_t digits = static_cast<size_t>(m_pos - start);
        if (digits == 0 || (digits > 1 && *start == '0')) return false;
        if (m_pos != m_end
            && (json::detail::is_digit(*m_pos) || *m_pos == '.' || *m_pos == 'e' || *m_pos == 'E'))
            return false;
        out = value;
        return true;
    }

    // Any value, only checked.
    bool value(size_t depth)
    {
        if (m_pos == m_end) return false;
        switch (*m_pos) {
        case '"': {
            std::string_view ignored;
            return string(ignored);
        }
        case '{':
        case '[': {
            // Far below the general reader's limit; deeper values are its to judge.
            if (depth >= 32) return false;
            const bool object = *m_pos++ == '{';
            if (eat(object ? '}' : ']')) return true;
            do {
                std::string_view ignored;
                if (object && !key(ignored)) return false;
                if (!value(depth + 1)) return false;
            } while (eat(','));
            return eat(object ? '}' : ']');
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default: {
            // Exponents and long literals may be out of range: the general reader's call.
            const auto number = json::detail::number_literal(m_pos, m_end);
            if (!number || number->exponent || number->end - m_pos > 24) return false;
            m_pos = number->end;
            return true;
        }
        }
    }

    // {"querySet":N,"identity":N,"ts":"…"} in any order, with other members checked and skipped.
    bool version(sync_protocol::StateVersion& out)
    {
        if (!eat('{')) return false;
        bool query_set = false;
        bool identity = false;
        bool ts = false;
        do {
            if (member(R"("querySet":)")) {
                if (query_set || !count(out.query_set)) return false;
                query_set = true;
            } else if (member(R"("identity":)")) {
                if (identity || !count(out.identity)) return false;
                identity = true;
            } else if (member(R"("ts":)")) {
                std::string_view text;
                if (ts || !string(text)) return false;
                const auto decoded = sync_protocol::decode_timestamp(text);
                if (!decoded) return false;
                out.ts = *decoded;
                ts = true;
            } else {
                std::string_view ignored;
                if (!key(ignored) || !value(2)) return false;
            }
        } while (eat(','));
        return eat('}') && query_set && identity && ts;
    }

    // The value at the cursor as `json::parse` makes it (spans and key ends counted from
    // `origin`, where the text began), for the usual forms only; false for anything else, and
    // then the caller asks `json::parse`, which also judges a repeated key.
    bool build(json::Value& out, size_t depth, const char* origin)
    {
        if (m_pos == m_end) return false;
        const char* begin = m_pos;
        switch (*m_pos) {
        case '"': {
            std::string_view text;
            if (!string(text)) return false;
            out = json::Value(text);
            break;
        }
        case '{': {
            if (depth >= 32) return false;
            ++m_pos;
            json::Object object;
            if (!eat('}')) {
                object.reserve(4); // a head row's three members without growing
                do {
                    std::string_view name;
                    if (!string(name)) return false;
                    const auto key_end = static_cast<uint32_t>(m_pos - origin);
                    if (!eat(':')) return false;
                    for (const json::Member& member : object)
                        if (member.key == name) return false;
                    json::Value value;
                    if (!build(value, depth + 1, origin)) return false;
                    object.push_back(std::string(name), std::move(value), key_end);
                } while (eat(','));
                if (!eat('}')) return false;
            }
            out = json::Value(std::move(object));
            break;
        }
        case '[': {
            if (depth >= 32) return false;
            ++m_pos;
            json::Array array;
            if (!eat(']')) {
                do {
                    if (!build(array.emplace_back(), depth + 1, origin)) return false;
                } while (eat(','));
                if (!eat(']')) return false;
            }
            out = json::Value(std::move(array));
            break;
        }
        case 't':
            if (!literal("true")) return false;
            out = json::Value(true);
            break;
        case 'f':
            if (!literal("false")) return false;
            out = json::Value(false);
            break;
        case 'n':
            if (!literal("null")) return false;
            out = json::Value();
            break;
        default: {
            uint64_t number = 0;
            if (!count(number)) return false;
            out = json::Value(static_cast<unsigned long long>(number));
            break;
        }
        }
        out.set_span({static_cast<uint32_t>(begin - origin), static_cast<uint32_t>(m_pos - origin)});
        return true;
    }

private:
    bool literal(std::string_view word)
    {
        if (static_cast<size_t>(m_end - m_pos) < word.size() || std::string_view(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        return true;
    }

    const char* m_pos;
    const char* m_end;
};

} // namespace cloud
