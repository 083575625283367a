// The driver's "bodyFile" is outside input: its size is checked before a byte of it is read.

#include "app/headless.h"
#include "platform/json/reader.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> run_line(const std::string& line, const std::filesystem::path& home)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    bridge::AppConfig config = bridge::AppConfig::build();
    config.telemetry_base = "http://127.0.0.1:9";
    auto driver = app::HeadlessApp::create(
        config, {home / "config", home / "data", home / "cache"}, [&](std::string_view printed) {
            std::lock_guard lock(mutex);
            lines.emplace_back(printed);
        });
    driver->run_line(line);
    driver->wait_idle();
    return lines;
}

std::string body_file_line(const std::filesystem::path& file)
{
    return R"({"id":1,"cmd":"save_encoded_export","headers":{"x-kestrovan-export-name":"clip.webm"},"bodyFile":")"
        + file.string() + R"("})";
}

} // namespace

TEST(BodyFile, AFileOverTheLimitIsRefusedWithoutBeingRead)
{
    test_support::TempDir home;
    // A sparse file one byte over the limit: reading it whole would take 1.5 GB of memory.
    const auto file = home.path() / "huge.webm";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(bridge::max_raw_body_bytes) + 1), 0);
    ::close(fd);
    EXPECT_EQ(run_line(body_file_line(file), home.path()),
        std::vector<std::string> {
            R"({"id":1,"ok":false,"error":"The request body is larger than the 1.5 GB limit for a command."})"});
}

TEST(BodyFile, AFileWithinTheLimitBecomesTheBodyAndAMissingOneIsNamed)
{
    test_support::TempDir home;
    const auto file = home.path() / "clip.webm";
    std::ofstream(file, std::ios::binary) << std::string("\x1a\x45\xdf\xa3", 4) << std::string(100'000, 'v');
    // With the body read and checked, the command goes on to ask for the open project.
    EXPECT_EQ(run_line(body_file_line(file), home.path()),
        std::vector<std::string> {R"({"id":1,"ok":false,"error":"Open or create a project first."})"});
    EXPECT_EQ(run_line(body_file_line(home.path() / "missing.webm"), home.path()),
        std::vector<std::string> {R"x({"id":1,"ok":false,"error":"Could not read )x"
            + (home.path() / "missing.webm").string() + R"x(: No such file or directory (os error 2)"})x"});
}
