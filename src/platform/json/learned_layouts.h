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

namespace json {

// `Fields` is what a reader takes from one text: arrays `strings` and `numbers`, which a layout's
// slots fill, and anything else the reader decided (a kind, a flag), which a layout keeps as it was
// in the text it was learned from. Not thread-safe; one per stream.
template<class Fields, size_t Capacity = 4>
class LearnedLayouts {
public:
    // Whether `text` has a layout learned before; then `fields` holds what the member reading
    // would have taken from it. On false `fields` is unspecified.
    bool read(std::string_view text, std::string& scratch, Fields& fields)
    {
        if (read_frame(text, scratch, fields)) {
            m_frame_misses = 0;
            return true;
        }
        // The layout that matched last is tried first: events of one kind come in runs.
        for (size_t tried = 0; tried < m_count; ++tried) {
            const size_t at = (m_last + tried) % m_count;
            const Entry& entry = *m_entries[at];
            fields = entry.fields;
            Scanner scanner(text, scratch);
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

    // The bytes of the last text read around its one taken string, and what the reading took
    // from it besides. A text of the same bytes around a plain string in that place is the same
    // text with another string in that slot, which the reading takes as a value only.
    struct Frame {
        std::string bytes {}; // before the string (up to its opening quote), then after it
        size_t before = 0;
        size_t slot = 0;
        Fields fields {};
        bool valid = false;
    };

    bool read_frame(std::string_view text, std::string& scratch, Fields& fields) const
    {
        if (!m_frame.valid) return false;
        const size_t before = m_frame.before;
        const size_t after = m_frame.bytes.size() - before;
        if (text.size() < before + after) return false;
        const char* const end = text.data() + text.size();
        if (std::memcmp(text.data(), m_frame.bytes.data(), before) != 0
            || std::memcmp(end - after, m_frame.bytes.data() + before, after) != 0)
            return false;
        const char* const string = text.data() + before;
        const auto size = static_cast<size_t>(end - after - string);
        std::string_view taken(string, size);
        if (detail::plain_run(string, end - after) != size) {
            // Escapes and multi-byte characters are read as every string is; the token must end
            // at the frame's closing quotation mark, which no white space can stand before.
            Scanner scanner(std::string_view(string - 1, size + 2), scratch);
            if (!scanner.string(taken) || !scanner.finish()) return false;
        }
        fields = m_frame.fields;
        fields.strings[m_frame.slot] = taken;
        return true;
    }

    // Keeps the frame of `text` as `fields` read it, when it took exactly one string and that one
    // as it stands in the text (a decoded one is not where the text has it); otherwise the frame
    // before stays.
    void remember_frame(std::string_view text, const Fields& fields)
    {
        size_t slot = fields.strings.size();
        for (size_t at = 0; at < fields.strings.size(); ++at) {
            if (fields.strings[at].data() == nullptr) continue;
            if (slot != fields.strings.size()) return;
            slot = at;
        }
        if (slot == fields.strings.size()) return;
        const std::string_view string = fields.strings[slot];
        const char* const end = text.data() + text.size();
        if (string.data() <= text.data() || string.data() + string.size() >= end || string.data()[-1] != '"'
            || string.data()[string.size()] != '"')
            return;
        m_frame.before = static_cast<size_t>(string.data() - text.data());
        m_frame.bytes.assign(text.data(), m_frame.before);
        m_frame.bytes.append(string.data() + string.size(), end);
        m_frame.slot = slot;
        m_frame.fields = fields;
        m_frame.fields.strings = {};
        m_frame.valid = true;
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
