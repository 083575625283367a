#pragma once

// The editor mode of the executable. Lives in the shell library, which the executable loads only
// for this mode, so that the worker mode never pays for loading the GUI libraries.

namespace shell {

// Builds the application context (on a thread with an 8 MiB stack), then runs the window shell
// until the window closes, and ends the process there: status 0, or 101 after a fatal failure,
// which has been written to standard error. Returns (101) only when the context cannot be built.
int run_editor();

} // namespace shell

// The one symbol the shell library exports; see launcher.h.
extern "C" int kestrovan_run_editor();
