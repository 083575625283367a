#pragma once

// RAII for GLib handles. Adopting (the result of a *_new() or a "transfer full" call) and adding a
// reference (a borrowed pointer) are separate named calls so that reference mistakes show in review.
// Header only: the platform library itself links no GLib; a module that includes this links
// `platform_gobject`.

#include <glib-object.h>
#include <glib.h>
#include <memory>

namespace glib {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template<class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template<class T>
GObjectPtr<T> adopt_ref(T* fresh)
{
    return GObjectPtr<T>(fresh);
}

template<class T>
GObjectPtr<T> add_ref(T* borrowed)
{
    if (borrowed) g_object_ref(borrowed);
    return GObjectPtr<T>(borrowed);
}

// A GLib handle that is no GObject, released by its own function (g_free, g_error_free, a
// type's *_unref).
template<auto release>
struct ReleaseWith {
    template<class T>
    void operator()(T* handle) const
    {
        release(handle);
    }
};

using GCharPtr = std::unique_ptr<char, ReleaseWith<g_free>>;
using GErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, ReleaseWith<g_bytes_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, ReleaseWith<g_main_context_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, ReleaseWith<g_main_loop_unref>>;
// A source's own reference; one attached to a context stays there until g_source_destroy.
using GSourcePtr = std::unique_ptr<GSource, ReleaseWith<g_source_unref>>;

} // namespace glib
