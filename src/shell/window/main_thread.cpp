/*
 * Moves a callable into a heap box and passes it through GLib's C callbacks to the default main
 * context, which runs it once and then frees it.
 */
#include "shell/window/main_thread.h"

#include "platform/glib/handover.h"

#include <glib.h>

namespace shell::detail {

namespace {

using Work = std::move_only_function<void()>;

gboolean run_work(gpointer data)
{
    glib::taking_over(data);
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void free_work(gpointer data)
{
    std::unique_ptr<Work> owned(static_cast<Work*>(data));
}

} // namespace

void queue_on_main(Work work)
{
    // Default priority, not idle: replies must not wait behind painting and layout.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    Work* const boxed = std::make_unique<Work>(std::move(work)).release();
    g_source_set_callback(source, run_work, boxed, free_work);
    // Comes before the attach: from then on the main thread may run and free the box at any
    // moment.
    glib::handing_over(boxed);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

} // namespace shell::detail
