/*
 * Holds one cancel grace for the whole process, starting at `managed_run_cancel_grace`; callers
 * read its current value or ask to shorten it.
 */
#include "cloud/managed_runs/managed_agent_run.h"
#include "platform/shortenable_limit.h"

namespace cloud {

namespace {

platform::ShortenableLimit cancel_grace {managed_run_cancel_grace};

} // namespace

std::chrono::milliseconds managed_run_cancel_grace_now()
{
    return cancel_grace.now();
}

bool shorten_managed_run_cancel_grace(std::chrono::milliseconds grace)
{
    return cancel_grace.shorten(grace);
}

} // namespace cloud
