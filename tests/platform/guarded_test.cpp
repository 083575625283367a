/*
 * Checks that a Guarded value is reached through a lock whose result is either a guard or the
 * error text given at construction. A guard destroyed by the unwinding of its own scope leaves the
 * value poisoned; one released normally does not, even while another exception is in flight. The
 * last cases cover moving a guard and locking from several threads.
 */
#include "platform/guarded.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* poisoned_text = "Project state lock was poisoned.";

// Throws while a guard is held, the way a command that fails half-way through an update would.
void throw_while_holding(Guarded<std::string>& guarded)
{
    // The guard lives inside the try block, so unwinding destroys it before the handler runs: the
    // caller sees no exception, only its effect on the lock.
    try {
        auto guard = guarded.lock();
        ASSERT_TRUE(guard.has_value());
        **guard = "half-updated";
        throw std::runtime_error("interrupted");
    } catch (const std::runtime_error&) {
    }
}

} // namespace

TEST(Guarded, ALockGivesTheValueAndKeepsChangesForTheNextHolder)
{
    Guarded<std::string> guarded(poisoned_text, "first");
    {
        auto guard = guarded.lock();
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(**guard, "first");
        (*guard)->append(" second");
    }
    auto guard = guarded.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, "first second");
    // "first" (5) plus " second" (7) gives 12.
    EXPECT_EQ((*guard)->size(), 12u);
}

TEST(Guarded, AHolderUnwoundByAnExceptionPoisonsEveryLaterLock)
{
    Guarded<std::string> guarded(poisoned_text);
    throw_while_holding(guarded);

    EXPECT_TRUE(guarded.is_poisoned());
    // The second attempt shows that a refused lock does not clear the poison.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto guard = guarded.lock();
        ASSERT_FALSE(guard.has_value());
        EXPECT_EQ(guard.error(), poisoned_text);
    }
}

TEST(Guarded, AnExceptionCaughtInsideTheHoldingScopeDoesNotPoison)
{
    Guarded<int> guarded(poisoned_text, 1);
    {
        auto guard = guarded.lock();
        ASSERT_TRUE(guard.has_value());
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
            **guard = 2;
        }
    }
    EXPECT_FALSE(guarded.is_poisoned());
    EXPECT_EQ(**guarded.lock(), 2);
}

TEST(Guarded, AGuardTakenDuringAnotherUnwindAndReleasedNormallyDoesNotPoison)
{
    // A destructor that runs during unwinding may lock and release cleanly; only a holder that is
    // itself being unwound has abandoned its change.
    Guarded<int> guarded(poisoned_text, 0);
    // One exception is already in flight when this guard is taken and still is when it is
    // released, so the mere presence of an exception must not count as poisoning.
    struct TouchOnDestroy {
        Guarded<int>& guarded;
        ~TouchOnDestroy()
        {
            auto guard = guarded.lock();
            if (guard) **guard = 7;
        }
    };
    try {
        TouchOnDestroy touch {guarded};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(guarded.is_poisoned());
    EXPECT_EQ(**guarded.lock(), 7);
}

TEST(Guarded, AMovedGuardKeepsTheLockUntilItsLastHolderEnds)
{
    Guarded<int> guarded(poisoned_text, 0);
    auto result = guarded.lock();
    ASSERT_TRUE(result.has_value());
    auto guard = std::move(*result);
    result = fail("dropped"); // destroys the moved-from guard, which owns nothing
    *guard = 5;
    std::jthread other([&] { EXPECT_EQ(**guarded.lock(), 5); });
    // The other thread can only read 5 after this guard is gone.
    {
        // Needed to end the test: `other` is destroyed before `guard` and joins its thread, which
        // would wait forever for a lock still held here.
        auto released = std::move(guard);
    }
}

TEST(Guarded, ConcurrentHoldersNeverLoseAnUpdate)
{
    Guarded<int> guarded(poisoned_text, 0);
    {
        // Leaving this block joins all four threads, so the total is read after 4 × 1000
        // increments.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // The temporary guard lasts for the whole statement, so the read and the write of
                // each increment happen under one lock.
                for (int i = 0; i < 1000; ++i)
                    ++**guarded.lock();
            });
    }
    EXPECT_EQ(**guarded.lock(), 4000);
}
