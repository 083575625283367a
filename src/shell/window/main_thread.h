#pragma once

// The one way work comes back to the GTK main thread. Commands answer, and channels deliver, from
// any thread; everything that touches GTK or WebKit happens on the main thread through here.

#include <functional>
#include <memory>

namespace shell {

namespace detail {
// Queues `work` on the default main context; it runs on a later turn of the main loop, also
// when called from the main thread itself. Thread-safe. Work queued when the loop has ended
// never runs.
void queue_on_main(std::move_only_function<void()> work);
} // namespace detail

// Runs `work` on the main thread if `receiver` still exists then. The receiver is checked on the
// main thread, where receivers are destroyed, so it cannot go away while `work` runs.
template<class T>
void post_to_main(std::weak_ptr<T> receiver, std::move_only_function<void(T&)> work)
{
    detail::queue_on_main([receiver = std::move(receiver), work = std::move(work)]() mutable {
        if (auto alive = receiver.lock()) work(*alive);
    });
}

} // namespace shell
