#include "platform/process.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>

using namespace std::chrono_literals;

// A child that never reads: with the default 64 KiB pipe a 512 KiB write would block until the
// child ends; with a 1 MiB pipe it returns at once.
TEST(ProcessPipeSize, ALargerStdinPipeTakesABigWriteThatTheChildHasNotRead)
{
    process::Options options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.stdin_mode = process::Stdio::Piped;
    options.stdin_pipe_size = 1 << 20;
    auto child = process::Child::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const std::string block(512 * 1024, 'x');
    auto written = std::async(std::launch::async, [&] { return child->write_stdin(block); });
    const bool returned = written.wait_for(20s) == std::future_status::ready;
    // Killing the child ends a write that is stuck, so the test cannot hang.
    ASSERT_TRUE(child->kill());
    EXPECT_TRUE(returned) << "the write waited for the child";
    EXPECT_TRUE(written.get());
}
