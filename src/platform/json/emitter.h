#pragma once

// Writes JSON text straight into one growing buffer, token by token, without building a tree:
// records write themselves through it (record.h), and values already held as trees are copied in.
// The compact layout has no white space; the pretty layout is the one write_pretty produces
// (two-space indentation, one member or element per line, ": " after keys, "{}" and "[]" for
// empties), starting at a given nesting level so the text can sit inside a larger document.
//
// The caller keeps the nesting balanced; the text is complete once the emitter is gone.

#include "platform/json/value.h"
#include "platform/json/writer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class TextLayout : uint8_t { Compact, Pretty };

class Emitter {
public:
    // Appends to `out`. `depth` is the nesting level of the first value written (0 for a whole
    // document); its closing brace is indented to that level, its members one level deeper.
    Emitter(std::string& out, TextLayout layout, size_t depth = 0);
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    TextLayout layout() const { return m_layout; }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member's key inside an object; its value follows.
    void key(std::string_view key);

    void null();
    void boolean(bool value);
    void string(std::string_view text);
    void number(uint64_t value);
    void number(int64_t value);
    void number(double value);
    // A whole tree in this layout, at the current nesting level.
    void value(const Value& value);

private:
    struct Level {
        bool is_array;
        bool has_items;
    };

    // The separator and line start an array element needs; nothing after a key.
    void before_value();
    void close(char bracket);
    size_t depth() const { return m_base + m_levels.size(); }

    Sink m_sink;
    TextLayout m_layout;
    size_t m_base;
    std::vector<Level> m_levels;
};

} // namespace json
