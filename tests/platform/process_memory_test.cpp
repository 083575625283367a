#include "platform/process.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// A child's resident memory as the kernel counts it: something while it runs, and nothing once its
// exit is collected, when its process id may already name another process.
TEST(ProcessMemory, ARunningChildHasResidentMemoryAndACollectedOneHasNone)
{
    process::Options options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    auto child = process::Child::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto running = child->resident_bytes();
    ASSERT_TRUE(running) << running.error();
    ASSERT_TRUE(*running);
    EXPECT_GT(**running, 0u);

    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    auto collected = child->resident_bytes();
    ASSERT_TRUE(collected) << collected.error();
    EXPECT_EQ(*collected, std::nullopt);
}

TEST(ProcessMemory, MemoryTheChildTouchesShowsInItsFigure)
{
    // The shell holds 64 MiB in one variable, says so, and waits on its input with the variable
    // still set; the figure then holds at least that much.
    process::Options options;
    options.program = "/bin/sh";
    options.args = {"-c", "x=$(head -c 67108864 /dev/zero | tr '\\0' x); echo ready; read -r _"};
    options.stdin_mode = process::Stdio::Piped;
    options.stdout_mode = process::Stdio::Piped;
    auto child = process::Child::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    char line[6] = {};
    ASSERT_EQ(::read(out.get(), line, 6), 6);
    ASSERT_EQ(std::string(line, 6), "ready\n");
    auto figure = child->resident_bytes();
    ASSERT_TRUE(figure) << figure.error();
    ASSERT_TRUE(*figure);
    EXPECT_GE(**figure, size_t(64) << 20);
}
