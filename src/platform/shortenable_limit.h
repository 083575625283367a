#pragma once

// A time limit that builds with test hooks let the tests shorten, so that a test of what happens
// when it runs out need not wait for it; every other build always gives the constant and refuses
// to shorten it. Safe to read and shorten from any thread.

#include <atomic>
#include <chrono>

namespace platform {

class ShortenableLimit {
public:
    explicit constexpr ShortenableLimit(std::chrono::milliseconds limit)
        : m_limit(limit)
    {
    }

    // The limit in force: the constant, or what a test shortened it to.
    std::chrono::milliseconds now() const;
    // Shortens it to `limit` (zero: the constant again). False in builds without test hooks.
    bool shorten(std::chrono::milliseconds limit);

private:
    const std::chrono::milliseconds m_limit;
    // Zero: the constant.
    std::atomic<std::chrono::milliseconds::rep> m_shortened {0};
};

} // namespace platform
