// The executable's two modes: the scene materializer worker, or the editor window.

#include "shell/launcher.h"

#include <cstdio>
#include <cstring>

// The worker mode: the first argument after the program path selects it. The materializer is not
// part of this build yet, so the one exchange answers that it is unavailable.
static bool maybe_run_worker_from_args(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--kestrovan-three-materializer") != 0) return false;
    std::puts(R"({"ok":false,"error":"The 3D materializer is not available in this build yet."})");
    return true;
}

int main(int argc, char** argv)
{
    if (maybe_run_worker_from_args(argc, argv)) return 0;
    return shell::launch_editor();
}
