/*
 * Finds the path of the running program and starts further editor processes. The new process takes
 * its path from the AppHandle, not directly from running_executable.
 */
#include "app/windows.h"

#include "platform/os_error.h"
#include "platform/process.h"

#include <system_error>

namespace app {

Result<std::filesystem::path> running_executable()
{
    std::error_code error;
    // The error_code overload reports a failed read through `error` instead of throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(os_error_text(error.value()));
    return path;
}

Result<void> open_new_window(const AppHandle& app)
{
    auto executable = app.editor_executable();
    if (!executable) return fail("Could not locate the Kestrovan executable: " + executable.error());
    process::Options options;
    options.program = executable->string();
    if (auto started = process::spawn_detached(options); !started)
        return fail("Could not open a new Kestrovan window: " + started.error());
    return {};
}

} // namespace app
