#pragma once

// GLib hands a source attached from one thread to the thread that runs its main context under a
// futex, which ThreadSanitizer cannot see, so the work that one thread attaches looks raced with
// the callback that runs it on the other. `handing_over(work)` just before attaching it and
// `taking_over(work)` first in its callback state that order to the sanitizer, and nothing more:
// what the callback does afterwards is still checked against the attaching thread. Both do nothing
// in the other builds.

#if defined(__SANITIZE_THREAD__)
#define KESTROVAN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTROVAN_THREAD_SANITIZER 1
#endif
#endif

#include <type_traits>

#ifdef KESTROVAN_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace glib {

inline void handing_over([[maybe_unused]] const void* work)
{
#ifdef KESTROVAN_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(work));
#endif
}

inline void taking_over([[maybe_unused]] const void* work)
{
#ifdef KESTROVAN_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(work));
#endif
}

// The sanitizer records, for each function of ours that runs, the place it was called from; where
// that is a library whose functions have no names to give (WebKit), the thread sanitizer build's
// suppressions can name only the whole library, and would so silence every race in a callback of
// ours that the library calls itself. Such a callback is given to the library as
// `entered_from_library<callback>`: the entry is not instrumented and is never inlined, nor is the
// callback into it (the compiler inlines nothing across a difference in instrumentation), nor is
// the call a jump that would leave the library's address as the callback's caller; so the place
// the sanitizer records for the callback is the entry, in our code, and what the callback does is
// checked like the rest of ours. A plain call in the other builds.
//
// GTK emits most of its signals through marshallers of its own, inside libgtk-4, which the
// suppressions name as a whole too: so every callback that the shell gives GTK or WebKit (signal
// handlers, the notifications that free their data, URI scheme handlers) goes through such an entry.
// Signal handlers are passed as G_CALLBACK(entered_from_library<handler>).
template<auto callback>
struct LibraryEntry;

template<class Result, class... Args, Result (*callback)(Args...)>
struct LibraryEntry<callback> {
#ifdef KESTROVAN_THREAD_SANITIZER
    [[gnu::no_sanitize_thread, gnu::noinline]]
#endif
    static Result
    enter(Args... args)
    {
        if constexpr (std::is_void_v<Result>) {
            callback(args...);
#ifdef KESTROVAN_THREAD_SANITIZER
            __asm__ volatile("" ::: "memory"); // an instruction after the call keeps it a call
#endif
        } else {
            Result result = callback(args...);
#ifdef KESTROVAN_THREAD_SANITIZER
            __asm__ volatile("" ::: "memory");
#endif
            return result;
        }
    }
};

template<auto callback>
inline constexpr auto entered_from_library = &LibraryEntry<callback>::enter;

} // namespace glib
