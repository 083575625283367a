#pragma once

// The few layouts a stream's frequent texts come in, learned from the texts themselves. A vendor
// writes each kind of delta event in one layout for the whole stream, changing only its strings and
// counts, so after the first of a kind an event is read by comparing bytes with the layout.
//
// Most of those events differ from the one before in nothing but the text of their one delta, so
// before any layout an event is compared with the bytes around the delta of the last one read:
// two comparisons and one scan of the delta, where a layout steps through every slot.

#include "platform/json/scanner.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

// `Fields` is what a reader takes from one text: arrays `strings` and `numbers`, which a layout's
// slots fill, and anything else the reader decided (a kind, a flag), which a layout keeps as it was
// in the text it was learned from. A reading whose every number after the string it takes last is
// skipped, deciding nothing, says so with `static constexpr bool skips_numbers_after = true;` in
// its `Fields`: texts that differ there in a plain integer (a count of the events) are then read
// by comparing bytes too. Not thread-safe; one per stream.
template<class Fields, size_t Capacity = 4>
class LearnedLayouts {
public:
    // Whether `text` has a layout learned before; then `fields` holds what the member reading
    // would have taken from it. On false `fields` is unspecified. A string to be decoded past
    // `max_string_bytes` is not read (see `Scanner`).
    bool read(std::string_view text, std::string& scratch, Fields& fields, size_t max_string_bytes = SIZE_MAX)
    {
        if (read_frame(text, scratch, fields, max_string_bytes)) {
            m_frame_misses = 0;
            return true;
        }
        // The layout that matched last is tried first: events of one kind come in runs.
        for (size_t tried = 0; tried < m_count; ++tried) {
            const size_t at = (m_last + tried) % m_count;
            const Entry& entry = *m_entries[at];
            fields = entry.fields;
            Scanner scanner(text, scratch, nullptr, max_string_bytes);
            if (scanner.matches(entry.layout, fields.strings.data(), fields.numbers.data())) {
                if (at != m_last) m_frame_misses = 0;
                m_last = at;
                if (m_frame_misses < max_frame_misses) {
                    ++m_frame_misses;
                    remember_frame(text, fields);
                }
                return true;
            }
        }
        return false;
    }

    // Learns the layout of `text`, which the reader has just taken into `fields` (the very object
    // its scanner filled) with `recording` noting the scanner's tokens. The strings in `fields`
    // must be taken as values only: whatever their content, the reading would have gone the same
    // way. The oldest layout makes room when all places are taken.
    void learn(std::string_view text, const Recording& recording, const Fields& fields)
    {
        auto layout = Layout::learn(text, recording, fields.strings, fields.numbers);
        if (!layout) return;
        Entry entry {std::move(*layout), fields};
        entry.fields.strings = {}; // filled by each match
        size_t at = m_count;
        if (m_count < Capacity)
            ++m_count;
        else
            at = std::exchange(m_oldest, (m_oldest + 1) % Capacity);
        m_entries[at].emplace(std::move(entry));
        m_last = at;
        m_frame_misses = 0;
        remember_frame(text, fields);
    }

private:
    // Events whose other members change too (a sequence number, a time) never fit the frame of
    // the one before: after this many in a row of one layout the frame is no longer kept up.
    static constexpr unsigned max_frame_misses = 16;
    // The most bytes a frame keeps of a text besides its slot. A frequent event is a few hundred;
    // one whose other members run to megabytes (a model name, a signature the reading skipped)
    // was copied whole into the frame, to match no later event.
    static constexpr size_t max_frame_bytes = 16 * 1024;

    // The bytes of the last text read around the string it took last, and what the reading took
    // from it besides. A text of the same bytes around a plain string in that place is the same
    // text with another string in that slot, which the reading takes as a value only. The strings
    // taken before that one stand among the same bytes, so they are the same strings. Where the
    // reading skips every number after that string (see `skips_numbers_after`), a plain integer
    // there may differ too: a sequence number that counts the events, say.
    struct Frame {
        struct Hole {
            size_t offset; // of its digits, in the bytes after the slot
            size_t size;
        };
        struct Taken {
            size_t index; // in `strings`
            size_t offset; // in the text
            size_t size;
        };
        std::string bytes {}; // before the string (up to its opening quote), then after it
        size_t before = 0;
        size_t slot = 0;
        std::vector<Hole> holes {}; // in order
        std::vector<Taken> taken {}; // the other strings taken, all before the slot
        size_t min_size = 0; // of a text that can match: each integer of one digit
        Fields fields {};
        bool valid = false;
    };

    static constexpr size_t max_digits = 19;

    // Where the integer that ends at `end` (not before `floor`) begins, when it is a plain one that
    // a reading would skip as it skipped the one it replaces: 1 to 19 digits, no leading zero.
    static const char* digits_before(const char* end, const char* floor)
    {
        const char* begin = end;
        while (begin != floor && static_cast<size_t>(end - begin) <= max_digits
            && static_cast<unsigned char>(begin[-1] - '0') < 10)
            --begin;
        const auto size = static_cast<size_t>(end - begin);
        if (size == 0 || size > max_digits || (size > 1 && *begin == '0')) return nullptr;
        return begin;
    }

    bool read_frame(
        std::string_view text, std::string& scratch, Fields& fields, size_t max_string_bytes) const
    {
        if (!m_frame.valid) return false;
        const size_t before = m_frame.before;
        if (text.size() < m_frame.min_size || std::memcmp(text.data(), m_frame.bytes.data(), before) != 0)
            return false;
        const char* const string = text.data() + before;
        const char* const string_end = m_frame.holes.empty() ? after_fixed(text) : after_with_holes(text);
        if (!string_end) return false;
        const auto size = static_cast<size_t>(string_end - string);
        std::string_view taken(string, size);
        if (detail::plain_run(string, string_end) != size) {
            // Escapes and multi-byte characters are read as every string is; the token must end
            // at the frame's closing quotation mark, which no white space can stand before.
            Scanner scanner(std::string_view(string - 1, size + 2), scratch, nullptr, max_string_bytes);
            if (!scanner.string(taken) || !scanner.finish()) return false;
        }
        fields = m_frame.fields;
        fields.strings[m_frame.slot] = taken;
        if (!m_frame.taken.empty())
            for (const auto& other : m_frame.taken)
                fields.strings[other.index] = std::string_view(text.data() + other.offset, other.size);
        return true;
    }

    // Where the slot's string ends in `text` (which has the frame's bytes before it), when the
    // bytes after it are the frame's; null otherwise.
    [[gnu::always_inline]] const char* after_fixed(std::string_view text) const
    {
        const size_t after = m_frame.bytes.size() - m_frame.before;
        const char* const string_end = text.data() + text.size() - after;
        if (std::memcmp(string_end, m_frame.bytes.data() + m_frame.before, after) != 0) return nullptr;
        return string_end;
    }
    // The same, with an integer of any plain form in each hole: from the end, literal, integer,
    // literal, ..., the literal that begins with the slot's closing quotation mark.
    [[gnu::noinline]] const char* after_with_holes(std::string_view text) const
    {
        const char* const string = text.data() + m_frame.before;
        const char* const after = m_frame.bytes.data() + m_frame.before;
        const char* cursor = text.data() + text.size();
        size_t literal_end = m_frame.bytes.size() - m_frame.before;
        for (auto hole = m_frame.holes.rbegin(); hole != m_frame.holes.rend(); ++hole) {
            const size_t literal = literal_end - (hole->offset + hole->size);
            if (static_cast<size_t>(cursor - string) < literal
                || std::memcmp(cursor - literal, after + hole->offset + hole->size, literal) != 0)
                return nullptr;
            cursor = digits_before(cursor - literal, string);
            if (!cursor) return nullptr;
            literal_end = hole->offset;
        }
        if (static_cast<size_t>(cursor - string) < literal_end
            || std::memcmp(cursor - literal_end, after, literal_end) != 0)
            return nullptr;
        return cursor - literal_end;
    }

    // Keeps the frame of `text` as `fields` read it, when every string it took stands as it is in
    // the text (a decoded one is not where the text has it); otherwise the frame before stays.
    void remember_frame(std::string_view text, const Fields& fields)
    {
        const char* const begin = text.data();
        const char* const end = text.data() + text.size();
        const auto as_in_text = [&](std::string_view string) {
            return string.data() > begin && string.data() + string.size() < end && string.data()[-1] == '"'
                && string.data()[string.size()] == '"';
        };
        size_t slot = fields.strings.size();
        for (size_t at = 0; at < fields.strings.size(); ++at) {
            const std::string_view string = fields.strings[at];
            if (string.data() == nullptr) continue;
            if (!as_in_text(string)) return;
            if (slot == fields.strings.size() || string.data() > fields.strings[slot].data()) slot = at;
        }
        if (slot == fields.strings.size()) return;
        const std::string_view string = fields.strings[slot];
        if (text.size() - string.size() > max_frame_bytes) return;
        m_frame.taken.clear();
        for (size_t at = 0; at < fields.strings.size(); ++at) {
            const std::string_view other = fields.strings[at];
            if (at == slot || other.data() == nullptr) continue;
            m_frame.taken.push_back({at, static_cast<size_t>(other.data() - begin), other.size()});
        }
        m_frame.before = static_cast<size_t>(string.data() - begin);
        m_frame.bytes.assign(begin, m_frame.before);
        m_frame.bytes.append(string.data() + string.size(), end);
        m_frame.holes.clear();
        if constexpr (requires { Fields::skips_numbers_after; }) {
            if (Fields::skips_numbers_after)
                find_holes(std::string_view(m_frame.bytes).substr(m_frame.before));
        }
        m_frame.min_size = m_frame.bytes.size() + m_frame.holes.size();
        for (const auto& hole : m_frame.holes)
            m_frame.min_size -= hole.size;
        m_frame.slot = slot;
        m_frame.fields = fields;
        m_frame.fields.strings = {};
        m_frame.valid = true;
    }

    // The plain integers in `after` (which begins with the slot's closing quotation mark and is
    // the end of a text the reading took, so valid JSON): the rest of its numbers stay literal.
    void find_holes(std::string_view after)
    {
        for (size_t at = 1; at < after.size();) {
            const char c = after[at];
            if (c == '"') {
                for (++at; at < after.size() && after[at] != '"'; ++at)
                    at += after[at] == '\\';
                ++at;
                continue;
            }
            if (c != '-' && static_cast<unsigned char>(c - '0') >= 10) {
                ++at;
                continue;
            }
            const size_t start = at;
            bool plain = true;
            for (; at < after.size() && std::strchr("0123456789+-.eE", after[at]) && after[at] != '\0'; ++at)
                plain = plain && static_cast<unsigned char>(after[at] - '0') < 10;
            const size_t size = at - start;
            if (plain && size <= max_digits && (size == 1 || after[start] != '0'))
                m_frame.holes.push_back({start, size});
        }
    }

    struct Entry {
        Layout layout;
        Fields fields;
    };
    std::array<std::optional<Entry>, Capacity> m_entries {};
    size_t m_count = 0;
    size_t m_last = 0;
    size_t m_oldest = 0;
    Frame m_frame {};
    unsigned m_frame_misses = 0;
};

} // namespace json
