#pragma once

// The editor mode of the executable. Lives in the shell library, which the executable loads only
// for this mode, so that the worker mode never pays for loading the GUI libraries.

namespace shell {

// Builds the application context (on a thread with an 8 MiB stack), then runs the window shell
// until the window closes. Returns the process's exit status: 0, or 101 after a fatal start-up
// failure, which has been written to standard error.
int run_editor();

} // namespace shell

// The one symbol the shell library exports; see launcher.h.
extern "C" int kestrovan_run_editor();
