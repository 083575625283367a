// kestrovan-invoke: the headless command driver. Builds the application state as the editor does
// (without a window and without a launch report) and runs commands read as JSON lines:
//
//   {"id":"a","cmd":"open_project","args":{"projectPath":"/tmp/p"}}
//   {"id":"b","cmd":"write_export_frame","headers":{"x-kestrovan-export-session":"s"},"bodyBase64":"AAAA"}
//
// An argument whose value is the string "$channel" becomes a channel whose messages are printed.
// Every reply, error and channel message is one JSON line on stdout, flushed at once.
//
// Like the editor, it is also the 3D scene materializer's worker: a materialization starts the
// running executable again with the worker flag, so the driver must answer it before it builds
// anything of the application (the worker runs with an empty environment).

#include "app/headless.h"
#include "three_materializer/three_materializer.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (three_materializer::maybe_run_worker_from_args(argc, argv)) return 0;
    auto app = app::HeadlessApp::from_environment();
    if (!app) {
        std::fprintf(stderr, "kestrovan-invoke: %s\n", app.error().c_str());
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        (*app)->run_line(line);
    }
    (*app)->wait_idle();
    return 0;
}
