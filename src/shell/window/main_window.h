#pragma once

// The one window and its web view. Main thread only. The shell drops its MainWindow when GTK
// destroys the window, so a live MainWindow always has a live window and view.

#include "platform/glib/gobject_ptr.h"
#include "platform/result.h"
#include "shell/window/page_channel.h"
#include "shell/window/shell_context.h"

#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit/webkit.h>

namespace shell {

class MainWindow final : public ScriptTarget {
public:
    struct Events {
        // The window is being destroyed; drop the MainWindow.
        std::function<void()> destroyed;
        // Files dropped onto the window.
        std::function<void(const std::vector<std::filesystem::path>&)> files_dropped;
        // The page's title changed.
        std::function<void(const std::string&)> title_changed;
    };

    // Creates the window with every setting of `settings`, shown and focused, with an empty page.
    static std::shared_ptr<MainWindow> create(
        GtkApplication* application, const WindowSettings& settings, Events events);

    const std::string& label() const { return m_label; }
    GtkWindow* window() const { return m_window.get(); }
    WebKitWebView* view() const { return m_view.get(); }

    void load(const std::string& uri);
    // Advances whenever the view starts loading a page (a reload too); thread-safe to read.
    std::shared_ptr<const PageEpoch> pages() const { return m_pages; }
    // Runs a script in the page without waiting for its result.
    void evaluate(const std::string& script) override;

    void close();
    void minimize();
    void toggle_maximize();
    // Hands the pointer to the window manager for a move, from the last button press seen.
    Result<void> start_dragging();

private:
    struct Press {
        glib::GObjectPtr<GdkDevice> device;
        guint button = 0;
        double x = 0;
        double y = 0;
        guint32 time = 0;
    };

    MainWindow() = default;
    void connect(Events events);

public:
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

private:
    static gboolean on_event(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);

    std::string m_label;
    glib::GObjectPtr<GtkWindow> m_window;
    glib::GObjectPtr<WebKitWebView> m_view;
    std::optional<Press> m_last_press;
    std::shared_ptr<PageEpoch> m_pages = std::make_shared<PageEpoch>();
    // Holds `this` as its handler's data; disconnected when the MainWindow goes.
    glib::GObjectPtr<GtkEventController> m_presses;
};

} // namespace shell
