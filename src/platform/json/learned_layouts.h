#pragma once

// The few layouts a stream's frequent texts come in, learned from the texts themselves. A vendor
// writes each kind of delta event in one layout for the whole stream, changing only its strings and
// counts, so after the first of a kind an event is read by comparing bytes with the layout.

#include "platform/json/scanner.h"

#include <array>
#include <cstddef>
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
        // The layout that matched last is tried first: events of one kind come in runs.
        for (size_t tried = 0; tried < m_count; ++tried) {
            const size_t at = (m_last + tried) % m_count;
            const Entry& entry = *m_entries[at];
            fields = entry.fields;
            Scanner scanner(text, scratch);
            if (scanner.matches(entry.layout, fields.strings.data(), fields.numbers.data())) {
                m_last = at;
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
    }

private:
    struct Entry {
        Layout layout;
        Fields fields;
    };
    std::array<std::optional<Entry>, Capacity> m_entries {};
    size_t m_count = 0;
    size_t m_last = 0;
    size_t m_oldest = 0;
};

} // namespace json
