#include "shell/window/main_window.h"

#include "platform/glib/handover.h"

#include <cstdlib>
#include <cstring>

namespace shell {
namespace {

// Signal handlers receive a heap copy of their C++ callback, freed with the connection. GTK and
// WebKit call every one of these (and the handlers below) through glib::entered_from_library, so
// that the thread sanitizer build checks them as our code (platform/glib/handover.h).
template<class F>
void free_callback(gpointer data, GClosure*)
{
    std::unique_ptr<F> owned(static_cast<F*>(data));
}

template<class F>
constexpr GClosureNotify free_callback_entry = glib::entered_from_library<&free_callback<F>>;

using Destroyed = std::function<void()>;
using Pages = std::shared_ptr<PageEpoch>;
using Title = std::function<void(const std::string&)>;
using Dropped = std::function<void(const std::vector<std::filesystem::path>&)>;

void window_destroyed(GtkWidget*, gpointer data)
{
    (*static_cast<Destroyed*>(data))();
}

// The page's per-call channels end with the page: a reload or a new page starts a new epoch.
void view_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_STARTED) (*static_cast<Pages*>(data))->advance();
}

void view_title_changed(GObject* view, GParamSpec*, gpointer data)
{
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    (*static_cast<Title*>(data))(title ? title : "");
}

gboolean files_dropped(GtkDropTarget*, const GValue* value, double, double, gpointer data)
{
    std::vector<std::filesystem::path> paths;
    auto* files = static_cast<GdkFileList*>(g_value_get_boxed(value));
    GSList* list = files ? gdk_file_list_get_files(files) : nullptr;
    for (GSList* item = list; item; item = item->next) {
        glib::GCharPtr path(g_file_get_path(G_FILE(item->data)));
        if (path) paths.emplace_back(path.get());
    }
    g_slist_free(list);
    (*static_cast<Dropped*>(data))(paths);
    return TRUE;
}

void undo_zoom(GObject* object, GParamSpec*, gpointer)
{
    auto* web_view = WEBKIT_WEB_VIEW(object);
    if (webkit_web_view_get_zoom_level(web_view) != 1.0) webkit_web_view_set_zoom_level(web_view, 1.0);
}

bool developer_tools_requested()
{
    const char* value = std::getenv("KESTROVAN_DEVTOOLS");
    return value && std::strcmp(value, "1") == 0;
}

void configure_settings(WebKitWebView* view)
{
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, developer_tools_requested());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

// The page is laid out for 100 %; whatever asks for another zoom level (a key binding, a pinch
// translated by the engine) is undone at once.
void pin_zoom(WebKitWebView* view)
{
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(glib::entered_from_library<&undo_zoom>), nullptr);
}

} // namespace

std::shared_ptr<MainWindow> MainWindow::create(
    GtkApplication* application, const WindowSettings& settings, Events events)
{
    std::shared_ptr<MainWindow> main(new MainWindow());
    main->m_label = settings.label;

    GtkWidget* window = gtk_application_window_new(application);
    main->m_window = glib::add_ref(GTK_WINDOW(window));
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    gtk_window_set_decorated(GTK_WINDOW(window), settings.decorated);
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);

    GtkWidget* view = webkit_web_view_new();
    main->m_view = glib::add_ref(WEBKIT_WEB_VIEW(view));
    // The minimum inner size: GTK does not let a window shrink below its child's request.
    gtk_widget_set_size_request(view, settings.min_width, settings.min_height);
    configure_settings(WEBKIT_WEB_VIEW(view));
    pin_zoom(WEBKIT_WEB_VIEW(view));
    gtk_window_set_child(GTK_WINDOW(window), view);

    main->connect(std::move(events));
    gtk_window_present(GTK_WINDOW(window));
    return main;
}

MainWindow::~MainWindow()
{
    if (m_presses) g_signal_handlers_disconnect_by_data(m_presses.get(), this);
}

void MainWindow::connect(Events events)
{
    // Presses are watched before the page sees them, and never consumed, so that a drag the page
    // asks for later can name the press that started it.
    GtkEventController* presses = gtk_event_controller_legacy_new();
    m_presses = glib::add_ref(presses);
    gtk_event_controller_set_propagation_phase(presses, GTK_PHASE_CAPTURE);
    g_signal_connect(presses, "event", G_CALLBACK(glib::entered_from_library<&MainWindow::on_event>), this);
    gtk_widget_add_controller(GTK_WIDGET(m_window.get()), presses);

    g_signal_connect_data(m_window.get(), "destroy",
        G_CALLBACK(glib::entered_from_library<&window_destroyed>),
        std::make_unique<Destroyed>(std::move(events.destroyed)).release(), free_callback_entry<Destroyed>,
        GConnectFlags {});

    g_signal_connect_data(m_view.get(), "load-changed",
        G_CALLBACK(glib::entered_from_library<&view_load_changed>),
        std::make_unique<Pages>(m_pages).release(), free_callback_entry<Pages>, GConnectFlags {});

    g_signal_connect_data(m_view.get(), "notify::title",
        G_CALLBACK(glib::entered_from_library<&view_title_changed>),
        std::make_unique<Title>(std::move(events.title_changed)).release(), free_callback_entry<Title>,
        GConnectFlags {});

    // Files dropped onto the window are the shell's to handle: they join the asset scope. The
    // target listens in the capture phase so that it sees file drops before the page does.
    GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
    g_signal_connect_data(drop, "drop", G_CALLBACK(glib::entered_from_library<&files_dropped>),
        std::make_unique<Dropped>(std::move(events.files_dropped)).release(), free_callback_entry<Dropped>,
        GConnectFlags {});
    gtk_widget_add_controller(GTK_WIDGET(m_window.get()), GTK_EVENT_CONTROLLER(drop));
}

gboolean MainWindow::on_event(GtkEventControllerLegacy*, GdkEvent* event, gpointer self)
{
    if (gdk_event_get_event_type(event) != GDK_BUTTON_PRESS) return GDK_EVENT_PROPAGATE;
    auto* main = static_cast<MainWindow*>(self);
    Press press;
    press.device = glib::add_ref(gdk_event_get_device(event));
    press.button = gdk_button_event_get_button(event);
    // Event positions are relative to the surface, which is what a move request takes.
    gdk_event_get_position(event, &press.x, &press.y);
    press.time = gdk_event_get_time(event);
    main->m_last_press = std::move(press);
    return GDK_EVENT_PROPAGATE;
}

void MainWindow::load(const std::string& uri)
{
    webkit_web_view_load_uri(m_view.get(), uri.c_str());
}

void MainWindow::evaluate(const std::string& script)
{
    webkit_web_view_evaluate_javascript(m_view.get(), script.data(), static_cast<gssize>(script.size()),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::close()
{
    gtk_window_close(m_window.get());
}

void MainWindow::minimize()
{
    gtk_window_minimize(m_window.get());
}

void MainWindow::toggle_maximize()
{
    if (gtk_window_is_maximized(m_window.get()))
        gtk_window_unmaximize(m_window.get());
    else
        gtk_window_maximize(m_window.get());
}

Result<void> MainWindow::start_dragging()
{
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window.get()));
    if (!surface || !GDK_IS_TOPLEVEL(surface))
        return fail("Could not start dragging the window: it is not shown.");
    if (!m_last_press || !m_last_press->device)
        return fail("Could not start dragging the window: no pointer button was pressed on it.");
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), m_last_press->device.get(),
        static_cast<int>(m_last_press->button), m_last_press->x, m_last_press->y, m_last_press->time);
    return {};
}

} // namespace shell
