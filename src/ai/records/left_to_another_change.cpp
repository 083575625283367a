/*
 * Fills in the sentence and takes its ending from the shared constant, which keeps the two
 * identical.
 */
#include "ai/records/left_to_another_change.h"

#include <fmt/format.h>

namespace ai {

std::string left_to_another_change_text(std::string_view scene_name, std::string_view during)
{
    return fmt::format(
        "Another change saved scene {} during this {}{}", scene_name, during, left_as_that_change_made_it);
}

} // namespace ai
