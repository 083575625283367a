#pragma once

// Waiting in tests for something another thread makes true. The limit only guards against a
// hang: a loaded machine is slow, so it is generous, and a test never asserts how soon it held.

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::milliseconds eventually_limit = std::chrono::seconds(60);

// Polls until `condition` holds or `limit` passes; true when it held.
template<class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = eventually_limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace test_support
