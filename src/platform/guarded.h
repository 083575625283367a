#pragma once

// A value behind a mutex that remembers being abandoned mid-change. A holder destroyed while an
// exception unwinds may have left the value half-updated, so from then on every lock() fails with
// the text given at construction instead of handing out a value nobody can trust.
// Thread-safe; a Guard must be released on the thread that took it.

#include "platform/result.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

template<class T>
class Guarded {
public:
    // Holds the lock for its lifetime and gives access to the value.
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard()
        {
            if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_start)
                m_owner->m_poisoned.store(true, std::memory_order_relaxed);
        }

        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        friend class Guarded;
        Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
            : m_owner(&owner)
            , m_lock(std::move(lock))
            , m_exceptions_at_start(std::uncaught_exceptions())
        {
        }

        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_start;
    };

    // `poisoned_text` is the error every lock() returns once the value is poisoned, for example
    // "Project state lock was poisoned.".
    explicit Guarded(std::string poisoned_text, T value = T {})
        : m_value(std::move(value))
        , m_poisoned_text(std::move(poisoned_text))
    {
    }

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the value is free.
    Result<Guard> lock()
    {
        std::unique_lock lock(m_mutex);
        if (m_poisoned.load(std::memory_order_relaxed)) return fail(m_poisoned_text);
        return Guard(*this, std::move(lock));
    }

    // Tests see that a holder which unwound poisoned the lock without taking it.
    bool is_poisoned() const { return m_poisoned.load(std::memory_order_relaxed); }

private:
    std::mutex m_mutex;
    T m_value;
    std::string m_poisoned_text;
    // Written only while m_mutex is held; atomic so is_poisoned() can look without taking it.
    std::atomic<bool> m_poisoned {false};
};
