#include "platform/http/line_reader.h"

namespace http {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

} // namespace

std::vector<SseEvent> SseParser::feed(std::string_view chunk)
{
    std::vector<SseEvent> out;
    feed_events(chunk, [&](const SseEventView& event) {
        out.push_back(SseEvent {std::string(event.type), std::string(event.data), std::string(event.id)});
    });
    return out;
}

bool SseParser::start_decided() const
{
    return m_start.size() >= byte_order_mark.size() || !byte_order_mark.starts_with(m_start);
}

std::string_view SseParser::without_byte_order_mark(std::string_view text)
{
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    return text;
}

bool SseParser::finish()
{
    const bool unterminated = !m_lines.finish().empty();
    const bool dropped = m_open || unterminated || !m_start.empty();
    m_start.clear();
    reset();
    return dropped;
}

void SseParser::reset()
{
    m_type.clear();
    m_type_view = {};
    m_data.clear();
    m_data_view = {};
    m_has_data = false;
    m_open = false;
}

void SseParser::keep_data()
{
    if (!m_type_view.empty() && m_type_view.data() != m_type.data()) {
        m_type.assign(m_type_view);
        m_type_view = m_type;
    }
    const bool data_kept
        = m_data_view.data() >= m_data.data() && m_data_view.data() <= m_data.data() + m_data.size();
    if (m_has_data && !data_kept) {
        m_data.assign(m_data_view);
        m_data_view = m_data;
    }
}

size_t SseParser::through_blank_line(std::string_view text, bool carriage_returns) const
{
    // A line end first ends a blank line when the text starts a line; elsewhere a blank line is
    // two line ends of a kind in a row.
    if (m_lines.at_line_start() && text.starts_with('\n')) return 1;
    size_t end = text.size();
    if (carriage_returns) {
        if (m_lines.at_line_start() && text.starts_with("\r\n")) return 2;
        // The pair of its usual lines first: the line feeds of a text that has none in a row are
        // found one by one, all through it.
        if (const size_t crlf = text.find("\r\n\r\n"); crlf != std::string_view::npos) end = crlf + 4;
    }
    const size_t pair = text.substr(0, end).find("\n\n");
    return pair == std::string_view::npos ? end : pair + 2;
}

bool SseParser::take_line(std::string_view line, std::string_view chunk)
{
    if (line.empty()) {
        if (m_has_data) return true;
        reset();
        return false;
    }
    if (line.front() == ':') return false;
    m_open = true;
    // Nearly every line is data: its field is told by its first five bytes.
    if (line.starts_with("data:")) {
        std::string_view value = line.substr(5);
        if (value.starts_with(' ')) value.remove_prefix(1);
        take_data(line, value, chunk);
        return false;
    }
    if (line.starts_with("event:")) {
        std::string_view value = line.substr(6);
        if (value.starts_with(' ')) value.remove_prefix(1);
        take_type(line, value, chunk);
        return false;
    }
    std::string_view field = line;
    std::string_view value;
    // Field names are a few bytes long: a plain loop finds the colon before memchr has started.
    size_t colon = 0;
    while (colon < line.size() && line[colon] != ':')
        ++colon;
    if (colon < line.size()) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "event") {
        take_type(line, value, chunk);
    } else if (field == "data") {
        take_data(line, value, chunk);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) m_last_id = value;
    }
    return false;
}

void SseParser::take_type(std::string_view line, std::string_view value, std::string_view chunk)
{
    // Most event lines lie within the chunk: the type views it until the event is handed out.
    const bool in_chunk = line.data() >= chunk.data() && line.data() < chunk.data() + chunk.size();
    if (in_chunk) {
        m_type_view = value;
    } else {
        m_type.assign(value);
        m_type_view = m_type;
    }
}

void SseParser::take_data(std::string_view line, std::string_view value, std::string_view chunk)
{
    // A line the splitter joined across chunks lives in its buffer only until this returns.
    const bool in_chunk = line.data() >= chunk.data() && line.data() < chunk.data() + chunk.size();
    if (!m_has_data && in_chunk) {
        m_data_view = value;
    } else if (!m_has_data && !value.empty() && m_lines.joined(line)) {
        // One data line of megabytes (a whole call's arguments) arrives over many chunks: the
        // splitter's buffer is taken rather than copied, and gets this one's back to reuse.
        const auto offset = static_cast<size_t>(value.data() - line.data());
        m_data.swap(m_lines.joined_buffer());
        m_data_view = std::string_view(m_data).substr(offset, value.size());
    } else {
        if (!m_has_data)
            m_data.clear();
        else if (m_data_view.data() != m_data.data())
            m_data.assign(m_data_view);
        if (m_has_data) m_data.push_back('\n');
        m_data.append(value);
        m_data_view = m_data;
    }
    m_has_data = true;
}

} // namespace http
