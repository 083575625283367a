/*
 * Gives the limit in force, which can be replaced at run time only where test hooks are compiled
 * in.
 */
#include "platform/shortenable_limit.h"

namespace platform {

#if defined(KESTROVAN_TEST_HOOKS)

std::chrono::milliseconds ShortenableLimit::now() const
{
    // Read once, so the check and the result agree.
    const auto shortened = m_shortened.load();
    return shortened > 0 ? std::chrono::milliseconds(shortened) : m_limit;
}

bool ShortenableLimit::shorten(std::chrono::milliseconds limit)
{
    m_shortened = limit.count();
    return true;
}

#else

std::chrono::milliseconds ShortenableLimit::now() const
{
    return m_limit;
}

bool ShortenableLimit::shorten(std::chrono::milliseconds)
{
    return false;
}

#endif

} // namespace platform
