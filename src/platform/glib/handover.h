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

} // namespace glib
