#pragma once

// RAII for GLib handles. Adopting (the result of a *_new() or a "transfer full" call) and adding a
// reference (a borrowed pointer) are separate named calls so that reference mistakes show in review.

#include <glib-object.h>
#include <glib.h>
#include <memory>

namespace shell {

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

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

} // namespace shell
