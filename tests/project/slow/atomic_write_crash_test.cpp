#include "project/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

using test_support::read_text;

namespace {

// Rewrites `target` forever, alternating the two contents, starting with the one it does not hold.
[[noreturn]] void rewrite_forever(const fs::path& target, const std::string& first, const std::string& second)
{
    bool write_first = read_text(target) != first;
    for (;;) {
        if (!project::atomic_write(target, write_first ? first : second)) ::_exit(1);
        write_first = !write_first;
    }
}

} // namespace

TEST(AtomicWriteCrash, AWriterKilledAtAnyMomentLeavesOneCompleteOldOrNewContent)
{
    test_support::TempDir dir;
    const fs::path target = dir / "state.bin";
    const std::string a(64 * 1024, 'A');
    const std::string b(100 * 1024, 'B');
    ASSERT_TRUE(project::atomic_write(target, a));

    std::mt19937 random(std::random_device {}());
    // A write that syncs can take longer than the first range on a busy disk: while no writer
    // has replaced the file, the range doubles every 50 kills.
    int longest_delay_us = 8000;
    int kills = 0;
    int changes = 0;
    std::string previous = a;
    // As many kills as it takes, however slow the machine: 200, and until one writer got to
    // replace the file. No deadline ends the loop: on a loaded machine that would fail the count,
    // which measures the machine rather than the writer (the test's own time limit guards a hang).
    while (kills < 200 || changes == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) rewrite_forever(target, a, b);

        if (changes == 0 && kills > 0 && kills % 50 == 0) longest_delay_us *= 2;
        std::uniform_int_distribution<int> delay_us(0, longest_delay_us);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that exited by itself hit a write error, which would hide what this test looks for.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed before the kill";
        ++kills;

        ASSERT_TRUE(fs::exists(target)) << "after kill " << kills;
        const std::string now = read_text(target);
        ASSERT_TRUE(now == a || now == b) << "after kill " << kills << ": " << now.size() << " bytes";
        if (now != previous) ++changes;
        previous = now;

        // A killed writer cannot remove its temporary file; such leftovers are expected, and
        // cleared here so the folder stays small.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with(".tmp")) fs::remove(entry.path());
    }
    EXPECT_GE(kills, 200);
    // The writer really got to replace the file between kills, so the kills hit live writes.
    EXPECT_GT(changes, 0);
}
