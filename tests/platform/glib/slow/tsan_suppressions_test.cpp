// The thread sanitizer build silences the races that GLib's own locks hide from the sanitizer
// (tests/tsan.supp). These cases hold the suppressions to that: a race in our own code still
// fails the process, also where one side runs in a callback that a GLib main loop or GLib's
// thread pool calls, so that GLib frames are on its stack, where WebKit calls it (the handler of a
// URI scheme, from which the editor's commands are served, and a signal handler of the view) and
// where GTK's own marshaller calls a signal handler (the editor's window watches presses so).
// Each race runs in a child process of this binary (the disabled cases below), under the
// suppressions, and must be reported there; the WebKit cases run on an X server of their own.
// Only the thread sanitizer build compiles them.

#ifdef KESTROVAN_TSAN_SUPPRESSIONS

#include "platform/glib/handover.h"
#include "support/editor_session.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <webkit/webkit.h>

namespace {

// The sanitizer orders nothing by relaxed atomics: the reader waits until the writer has written,
// yet the two accesses stay unordered for it, so each race below is reported on every run.
struct Shared {
    int value = 0;
    std::atomic<bool> written {false};
};

void write_shared(Shared& shared)
{
    shared.value = 1;
    shared.written.store(true, std::memory_order_relaxed);
}

int read_shared_once_written(const Shared& shared)
{
    while (!shared.written.load(std::memory_order_relaxed))
        std::this_thread::yield();
    return shared.value;
}

gboolean write_shared_from_the_loop(gpointer data)
{
    write_shared(*static_cast<Shared*>(data));
    return G_SOURCE_REMOVE;
}

void write_shared_from_the_pool(gpointer data, gpointer)
{
    write_shared(*static_cast<Shared*>(data));
}

struct ChildRun {
    int exit_status = -1;
    std::string errors;
};

// Runs one of the disabled cases below in a child process of this binary, under the project's
// suppressions, with the sanitizer's reports on its standard error; `display` for those that open
// a window.
ChildRun run_case_in_child(const std::string& test_case, const std::string& display = {})
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=TsanSuppressionsChild.DISABLED_" + test_case;
    std::vector<char*> argv {const_cast<char*>(self.c_str()),
        const_cast<char*>("--gtest_also_run_disabled_tests"), const_cast<char*>(filter.c_str()), nullptr};
    const std::string options
        = std::string("suppressions=") + KESTROVAN_TSAN_SUPPRESSIONS + ":log_path=stderr";
    gchar** environment = g_environ_setenv(g_get_environ(), "TSAN_OPTIONS", options.c_str(), TRUE);
    if (!display.empty()) {
        environment = g_environ_setenv(environment, "DISPLAY", display.c_str(), TRUE);
        environment = g_environ_setenv(environment, "GDK_BACKEND", "x11", TRUE);
    }
    gchar* errors = nullptr;
    ChildRun run;
    GError* error = nullptr;
    const gboolean spawned = g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_STDOUT_TO_DEV_NULL,
        nullptr, nullptr, nullptr, &errors, &run.exit_status, &error);
    g_strfreev(environment);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (errors) run.errors = errors;
    g_free(errors);
    return run;
}

// Where the page's race is: in the handler of its URI scheme, in the view's signal handler for its
// load, or nowhere.
enum class PageRace { InTheSchemeHandler, InTheSignalHandler, None };

struct PageLoad {
    PageRace race;
    Shared shared;
    bool finished = false;
};

void serve_page(WebKitURISchemeRequest* request, gpointer data)
{
    auto& load = *static_cast<PageLoad*>(data);
    if (load.race == PageRace::InTheSchemeHandler) write_shared(load.shared);
    static constexpr char page[] = "<!doctype html><title>page</title>";
    GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
    g_object_unref(stream);
}

void page_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto& load = *static_cast<PageLoad*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (load.race == PageRace::InTheSignalHandler) write_shared(load.shared);
    load.finished = true;
}

// As the editor's window watches presses: a handler of a GtkEventControllerLegacy's "event", which
// GTK emits through a marshaller of its own, inside libgtk-4, that calls the handler itself.
gboolean watch_event(GtkEventControllerLegacy*, GdkEvent*, gpointer data)
{
    write_shared(*static_cast<Shared*>(data));
    return GDK_EVENT_PROPAGATE;
}

// Shows a page of a URI scheme of its own in a WebKit view, as the editor does, while another
// thread reads what the race writes.
void load_page(PageRace race)
{
    ASSERT_TRUE(gtk_init_check()) << "no display";
    PageLoad load {race, {}};
    std::optional<std::thread> reader;
    if (race != PageRace::None)
        reader.emplace([&load] { EXPECT_EQ(read_shared_once_written(load.shared), 1); });
    // As the editor gives WebKit its handlers.
    webkit_web_context_register_uri_scheme(
        webkit_web_context_get_default(), "race", glib::entered_from_library<&serve_page>, &load, nullptr);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(&page_load_changed), &load);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "race://page/index.html");
    // A hang guard: under the sanitizer, WebKit's processes can take most of a minute to start.
    const gint64 deadline = g_get_monotonic_time() + 200 * G_TIME_SPAN_SECOND;
    while (!load.finished && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(load.finished) << "the page did not load";
    if (!load.finished) write_shared(load.shared); // so that the reader ends
    if (reader) reader->join();
    gtk_window_destroy(GTK_WINDOW(window));
}

} // namespace

TEST(TsanSuppressionsChild, DISABLED_NoRace)
{
    Shared shared;
    std::thread writer([&shared] { write_shared(shared); });
    writer.join();
    EXPECT_EQ(read_shared_once_written(shared), 1);
}

TEST(TsanSuppressionsChild, DISABLED_TwoThreadsOfOurs)
{
    Shared shared;
    std::thread writer([&shared] { write_shared(shared); });
    EXPECT_EQ(read_shared_once_written(shared), 1);
    writer.join();
}

// The hand-over that the realtime client and the window shell make: work attached to a main
// context that another thread runs.
TEST(TsanSuppressionsChild, DISABLED_ACallbackOfAGLibMainLoop)
{
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread runner([context, loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    Shared shared;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &write_shared_from_the_loop, &shared, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    EXPECT_EQ(read_shared_once_written(shared), 1);
    g_main_loop_quit(loop);
    runner.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

// A thread that GLib started, running our function from its thread pool.
TEST(TsanSuppressionsChild, DISABLED_AJobInAGLibThreadPool)
{
    Shared shared;
    GThreadPool* pool = g_thread_pool_new(&write_shared_from_the_pool, nullptr, 1, FALSE, nullptr);
    g_thread_pool_push(pool, &shared, nullptr);
    EXPECT_EQ(read_shared_once_written(shared), 1);
    g_thread_pool_free(pool, FALSE, TRUE);
}

// A command that the editor serves from its URI scheme: WebKit calls the handler itself.
TEST(TsanSuppressionsChild, DISABLED_ACommandServedFromTheURISchemeHandler)
{
    load_page(PageRace::InTheSchemeHandler);
}

// A GObject signal that WebKit emits, as the editor's window follows its view's loads and title.
TEST(TsanSuppressionsChild, DISABLED_ASignalHandlerOfTheView)
{
    load_page(PageRace::InTheSignalHandler);
}

// A signal that GTK marshals itself, with the handler given to GTK as the editor gives its own.
TEST(TsanSuppressionsChild, DISABLED_AHandlerThatGtkMarshals)
{
    ASSERT_TRUE(gtk_init_check()) << "no display";
    Shared shared;
    std::thread reader([&shared] { EXPECT_EQ(read_shared_once_written(shared), 1); });
    GtkEventController* controller = gtk_event_controller_legacy_new();
    g_signal_connect(controller, "event", G_CALLBACK(glib::entered_from_library<&watch_event>), &shared);
    gboolean handled = TRUE;
    g_signal_emit_by_name(controller, "event", nullptr, &handled);
    EXPECT_FALSE(handled);
    reader.join();
    g_object_unref(controller);
}

// WebKit's own races, which the suppressions name function by function, and nothing of ours.
TEST(TsanSuppressionsChild, DISABLED_APageWithoutARace)
{
    load_page(PageRace::None);
}

namespace {

// An X server for the cases that show a page; nothing when Xvfb is not installed.
std::optional<test_support::VirtualDisplay> page_display()
{
    auto xvfb = test_support::find_program("Xvfb");
    if (!xvfb) return std::nullopt;
    auto display = test_support::start_display(*xvfb);
    EXPECT_TRUE(display) << display.error();
    if (!display) return std::nullopt;
    return std::move(*display);
}

void expect_reported_race(const ChildRun& run)
{
    EXPECT_NE(run.exit_status, 0);
    EXPECT_NE(run.errors.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("write_shared"), std::string::npos) << run.errors;
}

void expect_clean_exit(const ChildRun& run)
{
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.errors.find("WARNING: ThreadSanitizer"), std::string::npos) << run.errors;
}

} // namespace

TEST(TsanSuppressions, ARaceInOurOwnCodeStillFailsTheProcess)
{
    for (const char* test_case : {"TwoThreadsOfOurs", "ACallbackOfAGLibMainLoop", "AJobInAGLibThreadPool"}) {
        SCOPED_TRACE(test_case);
        expect_reported_race(run_case_in_child(test_case));
    }
    const auto display = page_display();
    if (!display) GTEST_SKIP() << "Xvfb is not installed: the WebKit cases need a display (package xvfb).";
    for (const char* test_case :
        {"ACommandServedFromTheURISchemeHandler", "ASignalHandlerOfTheView", "AHandlerThatGtkMarshals"}) {
        SCOPED_TRACE(test_case);
        expect_reported_race(run_case_in_child(test_case, display->name));
    }
}

TEST(TsanSuppressions, AChildWithoutARaceExitsCleanlyUnderThem)
{
    expect_clean_exit(run_case_in_child("NoRace"));
    const auto display = page_display();
    if (!display) GTEST_SKIP() << "Xvfb is not installed: the WebKit case needs a display (package xvfb).";
    expect_clean_exit(run_case_in_child("APageWithoutARace", display->name));
}

#endif
