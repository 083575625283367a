#include "shell/window/main_thread.h"

#include <glib.h>

namespace shell::detail {

namespace {

using Work = std::move_only_function<void()>;

gboolean run_work(gpointer data)
{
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
    g_source_set_callback(source, run_work, std::make_unique<Work>(std::move(work)).release(), free_work);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

} // namespace shell::detail
