#include "ai/desktop_agent_runs/journal_event_texts.h"

namespace desktop_agent_runs {

namespace {

constexpr std::string_view separator = ",\n    ";

} // namespace

void JournalEventTexts::push_back(std::string_view text)
{
    if (!m_sizes.empty()) m_joined += separator;
    m_joined += text;
    m_sizes.push_back(text.size());
}

void JournalEventTexts::pop_front()
{
    if (m_sizes.empty()) return;
    const size_t dropped = m_sizes.front();
    m_sizes.pop_front();
    if (m_sizes.empty()) {
        m_joined.clear();
        m_front = 0;
        return;
    }
    m_front += dropped + separator.size();
    // The dropped bytes are let go once they outweigh the kept ones, so each byte is moved at
    // most once on average and the buffer stays within twice the kept text.
    if (m_front > m_joined.size() - m_front) {
        m_joined.erase(0, m_front);
        m_front = 0;
    }
}

} // namespace desktop_agent_runs
