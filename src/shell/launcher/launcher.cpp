/*
 * Finds the shell library beside the executable, loads it and calls its exported entry function,
 * so a missing library or symbol becomes a message on standard error and a status of 101.
 */
#include "shell/launcher/launcher.h"

#include <cstdio>
#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace shell {
namespace {

constexpr int fatal_status = 101;
constexpr const char* library_name = "libkestrovan-shell.so";

// The folder of the running executable, from the kernel rather than argv[0].
std::string executable_folder()
{
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    // readlink writes no terminating null, so the string is built from the returned length.
    std::string folder(path, static_cast<size_t>(length));
    size_t slash = folder.rfind('/');
    return slash == std::string::npos ? "." : folder.substr(0, slash);
}

} // namespace

int launch_editor()
{
    std::string path = executable_folder() + "/" + library_name;
    // The slash in the path makes dlopen skip its search folders; RTLD_NOW makes unresolved
    // symbols fail here, not later inside the editor.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(
            stderr, "error while running Kestrovan: could not load %s: %s\n", path.c_str(), dlerror());
        return fatal_status;
    }
    using Run = int (*)();
    auto run = reinterpret_cast<Run>(dlsym(library, "kestrovan_run_editor"));
    if (!run) {
        std::fprintf(
            stderr, "error while running Kestrovan: %s has no editor: %s\n", path.c_str(), dlerror());
        return fatal_status;
    }
    // The library stays loaded until the process ends.
    return run();
}

} // namespace shell
