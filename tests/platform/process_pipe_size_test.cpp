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

// Big writes hand their pages to the pipe without copying; the buffer must still be free for
// reuse the moment a write returns. Refilling one buffer between writes would show up in cat's
// output if the reader could still see a page after that.
TEST(ProcessPipeSize, ABufferRefilledRightAfterEachBigWriteReachesTheChildIntact)
{
    for (const size_t pipe_size : {size_t(0), size_t(1) << 20}) {
        process::Options options;
        options.program = "/bin/cat";
        options.stdin_mode = process::Stdio::Piped;
        options.stdout_mode = process::Stdio::Piped;
        options.stdin_pipe_size = pipe_size;
        auto child = process::Child::spawn(options);
        ASSERT_TRUE(child) << child.error();
        auto reader = process::BoundedReader::start(child->take_stdout(), 64u << 20);
        ASSERT_TRUE(reader) << reader.error();

        std::string buffer(3u << 20, '\0');
        std::string expected;
        for (int block = 0; block < 8; ++block) {
            for (size_t i = 0; i < buffer.size(); ++i)
                buffer[i] = char((i * 31 + size_t(block) * 7) & 0xff);
            expected += buffer;
            ASSERT_TRUE(child->write_stdin(buffer));
        }
        child->close_stdin();
        auto output = reader->join();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->bytes == expected) << "pipe size " << pipe_size;
        EXPECT_TRUE(child->wait());
    }
}
