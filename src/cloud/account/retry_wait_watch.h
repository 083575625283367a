#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace cloud {

// Called with the key and attempt of every back-off wait that `transfer_retry_delay` works out.
using RetryWaitWatcher = std::function<void(std::string_view retry_key, uint64_t attempt)>;

// Test builds let a test see which attempt each back-off was asked for, which the waits' lengths
// alone cannot show. An empty watcher stops watching. Returns false, and watches nothing, in builds
// without the test hooks.
bool watch_retry_waits(RetryWaitWatcher watcher);

// Hands one wait to the watcher, if any.
void note_retry_wait(std::string_view retry_key, uint64_t attempt);

} // namespace cloud
