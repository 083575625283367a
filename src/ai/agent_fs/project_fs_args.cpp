#include "ai/agent_fs/project_fs_args.h"

#include "platform/json/record.h"

namespace agent_fs {

namespace {

using W = ProjectFsWriteArgs;
using A = ProjectFsArgs;

constexpr auto write_fields = json::record<W>(
    "ProjectFsWriteArgs", json::required("path", &W::path), json::required("content", &W::content))
                                  .array_form();

// The three flags default only when absent: their reader refuses null. "revision" is optional
// rather than defaulted, so the array form must reach it (11 values) while the two lists after it
// may be cut off.
constexpr auto args_fields = json::record<A>("ProjectFsArgs", json::required("action", &A::action),
    json::optional("path", &A::path), json::optional("destination", &A::destination),
    json::optional("content", &A::content), json::optional("query", &A::query),
    json::optional("oldText", &A::old_text), json::optional("newText", &A::new_text),
    json::defaulted("replaceAll", &A::replace_all), json::defaulted("recursive", &A::recursive),
    json::defaulted("caseSensitive", &A::case_sensitive), json::optional("revision", &A::revision),
    json::defaulted("paths", &A::paths), json::defaulted("writes", &A::writes))
                                 .array_form();

} // namespace

JSON_DEFINE_READ(ProjectFsWriteArgs, write_fields)
JSON_DEFINE_READ(ProjectFsArgs, args_fields)

Result<ProjectFsArgs> ProjectFsArgs::from_text(std::string_view text)
{
    return json::from_text(text, args_fields);
}

} // namespace agent_fs
