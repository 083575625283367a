// The shell's built-in facilities on the command transport, under the one permission grant: the
// window "main" of the application's own origin may close, minimise, drag and maximise its
// window, open the file dialog and read the application's identity. Everything else is refused.

#include "platform/glib/handover.h"
#include "shell/window/main_thread.h"
#include "shell/window/shell_app.h"

#include <array>
#include <fmt/format.h>

namespace shell {
namespace {

struct Grant {
    std::string_view facility;
    std::string_view operation;
};

// Listing a pair here only lets it through; serve_builtin must also handle it. A new "window"
// operation without a branch there would be answered with null and do nothing, and a new "dialog"
// or "app" operation would act as the existing one, because those two are told apart by facility
// alone.
constexpr std::array<Grant, 6> granted {{
    {"window", "close"},
    {"window", "minimize"},
    {"window", "toggle_maximize"},
    {"window", "start_dragging"},
    {"dialog", "open"},
    {"app", "info"},
}};

// Both parts must match exactly, letter case included, so "plugin:window" with its empty operation
// is refused.
bool is_granted(const BuiltinName& name)
{
    return std::any_of(granted.begin(), granted.end(), [&](const Grant& grant) {
        return grant.facility == name.facility && grant.operation == name.operation;
    });
}

// Success has no value to carry, so the page receives null; a failure passes its text on.
bridge::Reply reply_of(Result<void> result)
{
    return result ? bridge::Reply::json_text("null") : bridge::Reply::error(std::move(result).error());
}

// An optional argument of the dialog: absent and null both give the fallback.
template<class T>
Result<T> dialog_arg(const json::Value& args, std::string_view key, T fallback)
{
    const json::Value* value = args.find(key);
    if (!value || value->is_null()) return fallback;
    // Any type other than bool takes the string branch, so T is either bool or std::string. A
    // value of the wrong type is an error and not a reason to use the fallback: "multiple": "yes"
    // fails and names the key.
    if constexpr (std::is_same_v<T, bool>) {
        if (value->is_bool()) return value->as_bool();
        return fail(
            fmt::format("invalid args `{}` for command `plugin:dialog|open`: expected a boolean", key));
    } else {
        if (value->is_string()) return value->as_string();
        return fail(
            fmt::format("invalid args `{}` for command `plugin:dialog|open`: expected a string", key));
    }
}

} // namespace

void ShellApp::serve_builtin(const BuiltinName& name, const json::Value& args, Responder respond)
{
    // The grant is checked before anything else, so the branches below can assume one of the
    // listed pairs.
    if (!is_granted(name))
        return respond(bridge::Reply::error(fmt::format("{}.{} not allowed", name.facility, name.operation)));
    if (name.facility == "app") {
        json::Object info {{"name", m_context.config.product_name}, {"version", m_context.config.version},
            {"identifier", m_context.config.identifier}};
        return respond(bridge::Reply::json(json::Value(std::move(info))));
    }
    if (name.facility == "dialog") return open_dialog(args, std::move(respond));
    // Only window operations get this far. The identity and the dialog are served above because
    // they work without a window.
    if (!m_window) return respond(bridge::Reply::error("The window is gone."));
    if (name.operation == "start_dragging") return respond(reply_of(m_window->start_dragging()));
    if (name.operation == "minimize") {
        m_window->minimize();
    } else if (name.operation == "toggle_maximize") {
        m_window->toggle_maximize();
    } else if (name.operation == "close") {
        // The reply goes out first; the window closes on the next turn of the loop, and with it
        // the application.
        respond(bridge::Reply::json_text("null"));
        post_to_main<MainWindow>(m_window, [](MainWindow& window) { window.close(); });
        // Returning here keeps the shared reply at the end from answering the same call twice.
        return;
    }
    respond(bridge::Reply::json_text("null"));
}

// One dialog call: it owns the dialog until the user answers.
struct ShellApp::DialogCall {
    // GTK does not keep a native dialog alive by itself, so this reference must last until the
    // user answers.
    glib::GObjectPtr<GtkFileChooserNative> chooser;
    bool multiple;
    Responder respond;
    // Weak, so an open dialog does not prolong the shell's life; the response handler checks
    // whether it still exists.
    std::weak_ptr<ShellApp> shell;
};

void ShellApp::on_dialog_response(GtkNativeDialog* dialog, int response, gpointer data)
{
    // Takes back the ownership that open_dialog released, so each return below frees the call and
    // drops its reference to the chooser.
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    // The handler's data is freed on return, so it is disconnected first and cannot run again with
    // a dangling pointer.
    g_signal_handlers_disconnect_by_data(dialog, data);
    // Cancelling or closing the dialog is not an error: the page gets null.
    if (response != GTK_RESPONSE_ACCEPT) return call->respond(bridge::Reply::json_text("null"));
    json::Array paths;
    auto files = glib::adopt_ref(gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog)));
    auto shell = call->shell.lock();
    for (guint i = 0; i < g_list_model_get_n_items(files.get()); ++i) {
        auto file = glib::adopt_ref(G_FILE(g_list_model_get_item(files.get(), i)));
        glib::GCharPtr path(g_file_get_path(file.get()));
        // A file without a local path, such as one on some remote mounts, gives null and is left
        // out of the answer.
        if (!path) continue;
        // What the user picked, the page may show.
        if (shell) shell->m_assets.allow(path.get());
        paths.emplace_back(std::string(path.get()));
    }
    // Covers a selection in which no file had a local path, and keeps front() below from reading
    // an empty array.
    if (paths.empty()) return call->respond(bridge::Reply::json_text("null"));
    // The shape follows the request, not the number picked: one file gives ["/a/b.png"] when
    // multiple was asked for and plain "/a/b.png" otherwise.
    if (call->multiple) return call->respond(bridge::Reply::json(json::Value(std::move(paths))));
    call->respond(bridge::Reply::json(paths.front()));
}

void ShellApp::open_dialog(const json::Value& args, Responder respond)
{
    // All arguments are checked before any GTK object is made, so a bad one is answered without a
    // dialog appearing. The folder flag is read first because the default title depends on it.
    auto directory = dialog_arg(args, "directory", false);
    if (!directory) return respond(bridge::Reply::error(std::move(directory).error()));
    auto multiple = dialog_arg(args, "multiple", false);
    if (!multiple) return respond(bridge::Reply::error(std::move(multiple).error()));
    auto title = dialog_arg(args, "title", std::string(*directory ? "Open Folder" : "Open File"));
    if (!title) return respond(bridge::Reply::error(std::move(title).error()));

    // Without a window the dialog opens with no parent.
    GtkWindow* parent = m_window ? m_window->window() : nullptr;
    auto call = std::make_unique<DialogCall>(DialogCall {
        .chooser = glib::adopt_ref(gtk_file_chooser_native_new(title->c_str(), parent,
            *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
            "_Cancel")),
        .multiple = *multiple,
        .respond = std::move(respond),
        .shell = weak_from_this(),
    });
    // Kept as a plain pointer because call is empty once it is released to the signal handler,
    // while the dialog still has to be shown.
    GtkFileChooserNative* chooser = call->chooser.get();
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), *multiple);
    // From here the handler owns the call and the reply. It is connected before the dialog is
    // shown, so no answer can be missed.
    g_signal_connect(
        chooser, "response", G_CALLBACK(glib::entered_from_library<&on_dialog_response>), call.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

} // namespace shell
