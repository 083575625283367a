/*
 * Keeps the website import's time limit in one process-wide object, through which both functions
 * read or shorten it.
 */
#include "cloud/library/website_import.h"
#include "platform/shortenable_limit.h"

namespace cloud {

namespace {

// Starts at ten minutes.
platform::ShortenableLimit time_limit {website_import_time_limit};

} // namespace

std::chrono::milliseconds website_import_time_limit_now()
{
    return time_limit.now();
}

bool shorten_website_import_time_limit(std::chrono::milliseconds limit)
{
    return time_limit.shorten(limit);
}

} // namespace cloud
