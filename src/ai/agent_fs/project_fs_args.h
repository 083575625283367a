#pragma once

// The arguments of one call of the model's tool "project_fs", read from the text the model sent.

#include "platform/json/read_context.h"
#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_fs {

// One element of "writes": {"path", "content"}, both required; other keys are skipped. Also read
// from an array of its two values. Expecting "struct ProjectFsWriteArgs".
struct ProjectFsWriteArgs {
    std::string path;
    std::string content;

    JSON_READ_MEMBERS(ProjectFsWriteArgs);
};

// Null reads as absent for the texts and "revision", and as a type error for the three flags and
// the two lists. Keys outside the thirteen are skipped, a repeated key is refused. Also read from
// an array of the values in field order: at least 11 of them, "paths" and "writes" may be left off.
// Expecting "struct ProjectFsArgs".
struct ProjectFsArgs {
    std::string action;
    std::optional<std::string> path;
    std::optional<std::string> destination;
    std::optional<std::string> content;
    std::optional<std::string> query;
    std::optional<std::string> old_text;
    std::optional<std::string> new_text;
    bool replace_all = false;
    bool recursive = false;
    bool case_sensitive = false;
    std::optional<uint64_t> revision;
    std::vector<std::string> paths;
    std::vector<ProjectFsWriteArgs> writes;

    JSON_READ_MEMBERS(ProjectFsArgs);

    // The call's whole argument text; nothing may follow the value but white space. Errors are the
    // reader's, with the line and column of the fault.
    static Result<ProjectFsArgs> from_text(std::string_view text);
};

} // namespace agent_fs
