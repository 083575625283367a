// The executable's two modes: the scene materializer worker, or the editor window.

#include "shell/launcher/launcher.h"
#include "three_materializer/three_materializer.h"

int main(int argc, char** argv)
{
    if (three_materializer::maybe_run_worker_from_args(argc, argv)) return 0;
    return shell::launch_editor();
}
