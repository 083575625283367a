#include "shell/window/shell_app.h"

#include "app/windows.h"
#include "platform/glib/handover.h"
#include "platform/json/reader.h"
#include "platform/tasks.h"
#include "shell/window/main_thread.h"

#include <chrono>
#include <fmt/format.h>
#include <future>

namespace shell {
namespace {

constexpr std::string_view application_id = "com.kestrovan.studio";

// GLib signal and scheme callbacks carry a heap weak reference to the shell.
using WeakShell = std::weak_ptr<ShellApp>;

void free_weak(gpointer data, GClosure*)
{
    std::unique_ptr<WeakShell> owned(static_cast<WeakShell*>(data));
}

WeakShell* new_weak(const std::shared_ptr<ShellApp>& shell)
{
    return std::make_unique<WeakShell>(shell).release();
}

bool on_main_thread()
{
    return g_main_context_is_owner(g_main_context_default());
}

// What a scheme's handler serves with: the shell, while it exists, and its function for the scheme.
struct SchemeTarget {
    WeakShell shell;
    void (ShellApp::*handler)(WebKitURISchemeRequest*);
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer data)
{
    auto* target = static_cast<SchemeTarget*>(data);
    if (auto shell = target->shell.lock()) return (shell.get()->*target->handler)(request);
    glib::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The editor is shutting down."));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void free_scheme_target(gpointer data)
{
    std::unique_ptr<SchemeTarget> owned(static_cast<SchemeTarget*>(data));
}

} // namespace

ShellContext ShellContext::build()
{
    ShellContext context {.config = bridge::AppConfig::build(), .window = {}};
    context.window.title = context.config.product_name;
    return context;
}

ShellApp::ShellApp(ShellContext context)
    : m_context(std::move(context))
    , m_report(TestReport::from_environment())
{
}

ShellApp::~ShellApp() = default;

Result<std::shared_ptr<ShellApp>> ShellApp::create(ShellContext context)
{
    if (!gtk_init_check()) return fail("could not open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
    std::shared_ptr<ShellApp> shell(new ShellApp(std::move(context)));
    // Every editor process opens its own window: a further editor is a further process, never a
    // second window of a running one, so the application does not claim its name on the bus.
    shell->m_application
        = glib::adopt_ref(gtk_application_new(std::string(application_id).c_str(), G_APPLICATION_NON_UNIQUE));
    g_signal_connect_data(shell->m_application.get(), "startup",
        G_CALLBACK(glib::entered_from_library<&on_startup>), new_weak(shell),
        glib::entered_from_library<&free_weak>, GConnectFlags {});
    g_signal_connect_data(shell->m_application.get(), "activate",
        G_CALLBACK(glib::entered_from_library<&on_activate>), new_weak(shell),
        glib::entered_from_library<&free_weak>, GConnectFlags {});
    return shell;
}

void ShellApp::on_startup(GApplication* application, gpointer data)
{
    auto shell = static_cast<WeakShell*>(data)->lock();
    if (!shell) return;
    if (auto ready = shell->set_up(); !ready) {
        shell->m_setup_error = std::move(ready).error();
        g_application_quit(application);
    }
}

void ShellApp::on_activate(GApplication*, gpointer data)
{
    if (auto shell = static_cast<WeakShell*>(data)->lock(); shell && !shell->m_setup_error) shell->activate();
}

Result<void> ShellApp::run()
{
    // Further arguments are not the application's: GTK sees the program name only.
    char program[] = "kestrovan";
    char* argv[] = {program, nullptr};
    int status = g_application_run(G_APPLICATION(m_application.get()), 1, argv);
    // The process exits without tearing the state down (see run_editor): exports still open end
    // here, so that no FFmpeg outlives the editor and no partial file stays behind.
    if (m_state) m_state->export_sessions.end_all();
    if (m_setup_error) return fail(*m_setup_error);
    if (status != 0) return fail(fmt::format("the application ended with status {}", status));
    return {};
}

Result<void> ShellApp::set_up()
{
    m_folders = TRY(bridge::AppFolders::from_environment(m_context.config));
    // One credential store serves the provider keys and the cloud session.
    auto credentials = std::make_shared<credentials::SecretServiceStore>();
    m_state = app::AppState::create(*m_folders, m_context.config, std::move(credentials));
    m_dispatcher = std::make_unique<app::Dispatcher>(*m_state, *this);
    // The shell and its state live until the process ends (see run_editor), so the task may
    // borrow them.
    spawn_waiting([this] { app::telemetry::report_launch(*this, *m_state); });
    if (m_report) m_report->write({{"event", "setUp"}});
    return {};
}

void ShellApp::activate()
{
    if (m_window) {
        gtk_window_present(m_window->window());
        return;
    }
    register_schemes();
    WeakShell weak = weak_from_this();
    MainWindow::Events events {
        .destroyed =
            [weak] {
                if (auto shell = weak.lock()) shell->m_window.reset();
            },
        .files_dropped =
            [weak](const std::vector<std::filesystem::path>& paths) {
                if (auto shell = weak.lock()) {
                    for (const auto& path : paths)
                        shell->m_assets.allow(path);
                }
            },
        .title_changed =
            [weak](const std::string& title) {
                if (auto shell = weak.lock()) shell->title_changed(title);
            },
    };
    m_window = MainWindow::create(m_application.get(), m_context.window, std::move(events));
    m_window->load(fmt::format("{}/{}", app_origin, m_context.window.page));
}

void ShellApp::register_schemes()
{
    WebKitWebContext* context = webkit_web_context_get_default();
    using Handler = void (ShellApp::*)(WebKitURISchemeRequest*);
    struct Scheme {
        const char* name;
        Handler handler;
    };
    for (const Scheme& scheme : {Scheme {"kestrovan", &ShellApp::serve_page},
             Scheme {"ipc", &ShellApp::receive_call}, Scheme {"asset", &ShellApp::serve_asset}}) {
        // WebKit calls these itself: through the entry that keeps their races reported.
        webkit_web_context_register_uri_scheme(context, scheme.name,
            glib::entered_from_library<&serve_scheme>,
            std::make_unique<SchemeTarget>(SchemeTarget {weak_from_this(), scheme.handler}).release(),
            glib::entered_from_library<&free_scheme_target>);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure, so the page is a secure context and its calls are not mixed content; CORS-enabled,
    // so the page may fetch across origins from its own scheme.
    for (const char* scheme : {"kestrovan", "ipc", "asset"})
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    for (const char* scheme : {"ipc", "asset"})
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

Result<std::filesystem::path> ShellApp::editor_executable() const
{
    return app::running_executable();
}

Result<void> ShellApp::open_url(const std::string& url)
{
    auto launch = [url]() -> Result<void> {
        GError* raw_error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) return {};
        glib::GErrorPtr error(raw_error);
        return fail(fmt::format("Could not open {}: {}", url, error ? error->message : "unknown error"));
    };
    if (on_main_thread()) return launch();
    // Launching belongs to the main thread; a caller elsewhere waits for its answer there.
    auto answer = std::make_shared<std::promise<Result<void>>>();
    auto result = answer->get_future();
    post_to_main<ShellApp>(weak_from_this(), [answer, launch](ShellApp&) { answer->set_value(launch()); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return fail(fmt::format("Could not open {}: the editor did not answer.", url));
    return result.get();
}

void ShellApp::spawn(std::function<void()> task)
{
    tasks::spawn_detached(std::move(task));
}

void ShellApp::title_changed(const std::string& title)
{
    if (!m_report) return;
    m_report->write({{"event", "title"}, {"title", title}});
    // The page sets its title once its first call has been answered; that is when a test's script
    // can start driving it.
    if (m_report->script() && !m_test_script_started
        && title.starts_with(m_context.config.product_name + " \u2014 ")) {
        m_test_script_started = true;
        run_test_script();
    }
}

void ShellApp::run_test_script()
{
    const std::string& script = *m_report->script();
    webkit_web_view_call_async_javascript_function(m_window->view(), script.data(),
        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        glib::entered_from_library<&on_test_script_done>, new_weak(shared_from_this()));
}

void ShellApp::on_test_script_done(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<WeakShell> weak(static_cast<WeakShell*>(data));
    GError* raw_error = nullptr;
    auto value = glib::adopt_ref(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
    glib::GErrorPtr error(raw_error);
    auto shell = weak->lock();
    if (!shell || !shell->m_report) return;
    if (error) return shell->m_report->write({{"event", "script"}, {"error", error->message}});
    glib::GCharPtr text(value ? jsc_value_to_json(value.get(), 0) : nullptr);
    auto parsed = text ? json::parse(text.get()) : Result<json::Value>(json::Value());
    shell->m_report->write({{"event", "script"}, {"result", parsed ? std::move(*parsed) : json::Value()}});
}

} // namespace shell
