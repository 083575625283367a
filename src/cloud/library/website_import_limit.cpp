#include "cloud/library/website_import.h"

#if defined(KESTROVAN_TEST_HOOKS)
#include <atomic>
#endif

namespace cloud {

#if defined(KESTROVAN_TEST_HOOKS)

namespace {

// Zero: the constant.
std::atomic<std::chrono::milliseconds::rep> shortened {0};

} // namespace

std::chrono::milliseconds website_import_time_limit_now()
{
    const auto limit = shortened.load();
    return limit > 0 ? std::chrono::milliseconds(limit) : website_import_time_limit;
}

bool shorten_website_import_time_limit(std::chrono::milliseconds limit)
{
    shortened = limit.count();
    return true;
}

#else

std::chrono::milliseconds website_import_time_limit_now()
{
    return website_import_time_limit;
}

bool shorten_website_import_time_limit(std::chrono::milliseconds)
{
    return false;
}

#endif

} // namespace cloud
