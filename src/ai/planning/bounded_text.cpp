/*
 * Shortens progress text by passing it to the shared text::bounded helper.
 */
#include "ai/planning/bounded_text.h"

#include "platform/text/text.h"

namespace ai {

std::string bounded_progress_text(std::string_view text, size_t max_scalars)
{
    return text::bounded(text, max_scalars);
}

} // namespace ai
