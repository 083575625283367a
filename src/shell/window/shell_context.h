#pragma once

// The fixed description the window shell is started with: the application's identity and the
// settings of its one window. Built once at start-up (on its own thread, see run.h).

#include "bridge/config.h"

#include <string>

namespace shell {

struct WindowSettings {
    // The name the permission checks use; the only window there is.
    std::string label = "main";
    // Inside the embedded front end, on the application's own origin.
    std::string page = "index.html";
    std::string title;
    int width = 1440;
    int height = 900;
    int min_width = 1080;
    int min_height = 700;
    // The page draws its own title bar and window buttons.
    bool decorated = false;
    bool resizable = true;
};

struct ShellContext {
    bridge::AppConfig config;
    WindowSettings window;

    static ShellContext build();
};

} // namespace shell
