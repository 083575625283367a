#pragma once

// The running editor as the window shell sees it: one GtkApplication, its one window "main", the
// three URI schemes the page uses (its own "kestrovan" origin, "ipc" for commands, "asset" for
// local files) and the application handle the core borrows.
//
// Threads: everything here runs on the GTK main thread except the AppHandle methods, which any
// thread may call, and command replies and channel messages, which come back through
// post_to_main.

#include "app/dispatcher.h"
#include "app/state.h"
#include "bridge/bridge.h"
#include "platform/glib/gobject_ptr.h"
#include "platform/result.h"
#include "project/project_paths.h"
#include "shell/transport/asset_scope.h"
#include "shell/transport/transport.h"
#include "shell/window/main_window.h"
#include "shell/window/shell_context.h"
#include "shell/window/test_report.h"

#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <webkit/webkit.h>

namespace shell {

class ShellApp final : public bridge::AppHandle, public std::enable_shared_from_this<ShellApp> {
public:
    // Fails when there is no display to open.
    static Result<std::shared_ptr<ShellApp>> create(ShellContext context);
    ~ShellApp() override;

    // Runs the application until its window has closed. Fails when start-up fails (the setup
    // hook's error) or the application cannot be started.
    Result<void> run();

    const bridge::AppConfig& config() const override { return m_context.config; }
    const bridge::AppFolders& folders() const override { return *m_folders; }
    Result<void> allow_asset_folder(const std::filesystem::path& folder) override
    {
        if (!m_assets.allow_project_folder(folder)) return fail(project::own_folder_refusal(folder));
        return {};
    }
    Result<std::filesystem::path> editor_executable() const override;
    Result<void> open_url(const std::string& url) override;
    void spawn(std::function<void()> task) override;

private:
    using Responder = std::function<void(bridge::Reply)>;

    explicit ShellApp(ShellContext context);

    // Start-up, in the order GTK calls them; the handlers of the application's signals, whose data
    // is a weak reference to the shell.
    Result<void> set_up();
    void activate();
    void register_schemes();
    static void on_startup(GApplication* application, gpointer data);
    static void on_activate(GApplication* application, gpointer data);

    // One open file dialog, and the handler of its answer, whose data it is.
    struct DialogCall;
    static void on_dialog_response(GtkNativeDialog* dialog, int response, gpointer data);

    // The page's own origin and local files.
    void serve_page(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);

    // Commands: a request is checked, its body read, then the call is served.
    void receive_call(WebKitURISchemeRequest* request);
    void serve_call(glib::GObjectPtr<WebKitURISchemeRequest> request, std::string command,
        bridge::Headers headers, std::string body);
    Responder responder(
        glib::GObjectPtr<WebKitURISchemeRequest> request, std::string command, size_t request_bytes);
    void finish_call(WebKitURISchemeRequest* request, const std::string& command, size_t request_bytes,
        bridge::Reply reply);
    Result<void> check_caller(WebKitURISchemeRequest* request, const bridge::Headers& headers) const;

    // The built-in facilities on the same transport.
    void serve_builtin(const BuiltinName& name, const json::Value& args, Responder respond);
    void open_dialog(const json::Value& args, Responder respond);

    void title_changed(const std::string& title);
    void run_test_script();
    // The answer to the test script, whose data is a weak reference to the shell.
    static void on_test_script_done(GObject* view, GAsyncResult* result, gpointer data);

    ShellContext m_context;
    glib::GObjectPtr<GtkApplication> m_application;
    std::optional<bridge::AppFolders> m_folders;
    std::unique_ptr<app::AppState> m_state;
    std::unique_ptr<app::Dispatcher> m_dispatcher;
    std::optional<std::string> m_setup_error;
    AllowedAssets m_assets;
    std::shared_ptr<MainWindow> m_window;
    std::unique_ptr<TestReport> m_report;
    bool m_test_script_started = false;
    // Per command, the size of its last raw body: the first guess for the next one's buffer.
    std::map<std::string, size_t, std::less<>> m_body_size_hints;
};

} // namespace shell
