#include "three_materializer/three_materializer.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (three_materializer::maybe_run_worker_from_args(argc, argv)) return 0;
    std::puts("Kestrovan: the editor window is not part of this build yet.");
    return 0;
}
