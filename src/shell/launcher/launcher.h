#pragma once

// Loads the window shell, a shared library installed next to the executable, and runs the
// editor from it. The executable itself links no GUI library: the worker mode starts once per 3D
// materialization and must not pay for loading GTK and WebKit. No GTK here.

namespace shell {

// The editor's exit status; 101 when the shell library cannot be loaded.
int launch_editor();

} // namespace shell
