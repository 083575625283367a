/*
 * Streams JSON tokens into the caller's string, using a stack of open containers to place commas
 * and line starts. Array elements get their separator from before_value, object members from key,
 * so a value after a key adds none. Calls must nest properly, since keys and closings use the
 * innermost level unchecked.
 */
#include "platform/json/emitter.h"

#include <utility>

namespace json {

Emitter::Emitter(std::string& out, TextLayout layout, size_t depth)
    : m_sink(out)
    , m_layout(layout)
    , m_base(depth)
{
    m_levels.reserve(16);
}

void Emitter::before_value()
{
    if (m_levels.empty() || !m_levels.back().is_array) return;
    Level& level = m_levels.back();
    if (level.has_items) m_sink.put(',');
    level.has_items = true;
    if (m_layout == TextLayout::Pretty) put_line_start(depth(), m_sink);
}

void Emitter::begin_object()
{
    // Must precede the push: the separator belongs to the enclosing array, not to the new object.
    before_value();
    m_sink.put('{');
    m_levels.push_back({false, false});
}

void Emitter::begin_array()
{
    before_value();
    m_sink.put('[');
    m_levels.push_back({true, false});
}

void Emitter::close(char bracket)
{
    const bool had_items = m_levels.back().has_items;
    // Popped before depth() is read, so the bracket lines up with its container's start: with base
    // 0 and one open array, elements sit at level 1 and the bracket at 0. Without items it follows
    // the opening directly.
    m_levels.pop_back();
    if (had_items && m_layout == TextLayout::Pretty) put_line_start(depth(), m_sink);
    m_sink.put(bracket);
}

void Emitter::end_object()
{
    close('}');
}

void Emitter::end_array()
{
    close(']');
}

void Emitter::key(std::string_view key)
{
    Level& level = m_levels.back();
    // Marks the level as used and tells whether this member needs a comma before it.
    const bool after_member = std::exchange(level.has_items, true);
    if (m_layout == TextLayout::Compact) {
        put_key(key, after_member, m_sink);
        return;
    }
    if (after_member) m_sink.put(',');
    put_line_start(depth(), m_sink);
    put_string(key, m_sink);
    m_sink.put(": ", 2);
}

void Emitter::null()
{
    before_value();
    m_sink.put("null", 4);
}

void Emitter::boolean(bool value)
{
    before_value();
    if (value)
        m_sink.put("true", 4);
    else
        m_sink.put("false", 5);
}

void Emitter::string(std::string_view text)
{
    before_value();
    put_string(text, m_sink);
}

void Emitter::number(uint64_t value)
{
    before_value();
    put_unsigned(value, m_sink);
}

void Emitter::number(int64_t value)
{
    before_value();
    put_signed(value, m_sink);
}

void Emitter::number(double value)
{
    before_value();
    put_double(value, m_sink);
}

void Emitter::value(const Value& value)
{
    before_value();
    if (m_layout == TextLayout::Pretty)
        write_pretty(value, depth(), m_sink);
    else
        write_compact(value, m_sink);
}

} // namespace json
