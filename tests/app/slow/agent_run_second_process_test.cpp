// A second editor process (the command driver, on the same folders) asked to resume a run that
// this process is still running.

#include "ai/desktop_agent_runs/local_agent_run_handle.h"
#include "ai/desktop_agent_runs/local_agent_run_journal.h"
#include "ai/desktop_agent_runs/terminal_run.h"
#include "platform/json/writer.h"
#include "support/agent_run.h"
#include "support/invoke_driver.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace desktop_agent_runs;
namespace fs = std::filesystem;

namespace {

const fs::path driver = KESTROVAN_INVOKE;

struct DriverResume {
    std::vector<std::string> types;
    std::string error;
};

// Opens the project in a fresh driver process and resumes `run_id` there.
DriverResume resume_in_driver(const fs::path& home, const fs::path& root, const std::string& run_id)
{
    auto run = test_support::run_driver(driver, home,
        {R"({"id":1,"cmd":"open_project","args":{"projectPath":)" + json::quote_json(root.string()) + "}}",
            R"({"id":2,"cmd":"resume_motion_agent","args":{"runId":")" + run_id
                + R"(","onEvent":"$channel"}})"});
    EXPECT_TRUE(run.status.success()) << run.err;
    DriverResume out;
    for (const auto& reply : run.replies) {
        const json::Value* id = reply.find("id");
        if (!id || id->as_unsigned() != 2) continue;
        if (const json::Value* message = reply.find("message"))
            out.types.push_back(message->find("type")->as_string());
        else if (const json::Value* error = reply.find("error"))
            out.error = error->as_string();
        else
            out.error = "(replied " + json::to_compact(reply) + ")";
    }
    return out;
}

// A sample project and the agent conversations folder the driver uses with `home` as its XDG home.
struct Folders {
    test_support::TempDir home;
    fs::path root = home / "project";
    fs::path conversations = home / "data" / "com.kestrovan.studio" / "agent-conversations";

    Folders()
    {
        fs::create_directories(root);
        test_support::write_sample_project(root);
    }
};

} // namespace

TEST(ResumeInASecondProcess, ARunThisProcessStillRunsIsReplayedButNeitherEndedNorMarkedInterrupted)
{
    const Folders folders;
    const fs::path& root = folders.root;
    const fs::path& conversations = folders.conversations;

    test_support::AgentRunFixture run(conversations, root);
    ASSERT_TRUE(run.sink.send({model::AgentStreamEvent::Started {"run-1"}}));
    // Progress reaches the file from the run's background writer.
    run.handle.flush();

    const DriverResume resumed = resume_in_driver(folders.home.path(), root, "run-1");
    EXPECT_EQ(resumed.types, std::vector<std::string>({"started"}));
    EXPECT_EQ(resumed.error, running_elsewhere_text);
    EXPECT_EQ(run.journal().status, LocalAgentRunStatus::Running);
    EXPECT_FALSE(run.journal().error);

    // The live run ends normally; a later resume in another process replays its end.
    ASSERT_TRUE(test_support::end_run(run.handle, AgentRunTerminal::failed("The provider refused the key.")));
    const DriverResume after = resume_in_driver(folders.home.path(), root, "run-1");
    EXPECT_EQ(after.types, std::vector<std::string>({"started", "error"}));
    EXPECT_EQ(after.error, "The provider refused the key.");
}

TEST(ResumeInASecondProcess, ARunWhoseProcessEndedIsMarkedInterruptedByTheNextProcess)
{
    const Folders folders;
    const fs::path& root = folders.root;
    const fs::path& conversations = folders.conversations;

    fs::path journal_file;
    {
        // A process that ended mid-run: its journal says running and nobody holds the run.
        test_support::AgentRunFixture run(conversations, root);
        journal_file = run.handle.journal_path();
    }
    ASSERT_EQ(read_journal(journal_file, "legacy")->status, LocalAgentRunStatus::Running);

    const DriverResume resumed = resume_in_driver(folders.home.path(), root, "run-1");
    EXPECT_EQ(resumed.types, std::vector<std::string>({"error"}));
    EXPECT_EQ(resumed.error, std::string(interrupted_text));
    EXPECT_EQ(read_journal(journal_file, "legacy")->status, LocalAgentRunStatus::Interrupted);
}

TEST(ResumeInASecondProcess, ADriverReadingWhileTheRunJournalsFindsAWholeJournalEveryTime)
{
    const Folders folders;
    const fs::path& root = folders.root;

    test_support::AgentRunFixture run(folders.conversations, root);
    ASSERT_TRUE(run.sink.send({model::AgentStreamEvent::Started {"run-1"}}));
    // The started event is in the file before any read; the usage events follow from the run's
    // background writer.
    run.handle.flush();
    // Durable events go on being journaled in this process while the driver reads the journal
    // again and again; it stops once the driver is done.
    std::atomic<bool> driver_done = false;
    std::atomic<uint64_t> sent = 0;
    std::thread writer([&] {
        for (uint64_t i = 1; !driver_done.load(); ++i) {
            if (!run.sink.send({model::AgentStreamEvent::Usage {i, i, 2 * i}})) return;
            sent.store(i);
        }
    });

    constexpr int resumes = 40;
    std::vector<std::string> lines {
        R"({"id":1,"cmd":"open_project","args":{"projectPath":)" + json::quote_json(root.string()) + "}}"};
    for (int i = 0; i < resumes; ++i)
        lines.push_back(R"({"id":)" + std::to_string(2 + i)
            + R"(,"cmd":"resume_motion_agent","args":{"runId":"run-1","onEvent":"$channel"}})");
    auto driven = test_support::run_driver(driver, folders.home.path(), lines);
    driver_done.store(true);
    writer.join();
    ASSERT_TRUE(driven.status.success()) << driven.err;

    // Every resume read a whole journal: the started event and then usage events 1 to n, or once
    // the journal is full, the last 500 usage events; never an unreadable file. (The driver runs
    // the resumes side by side, so their order says nothing about which read first.)
    std::vector<std::vector<uint64_t>> replayed(resumes);
    std::vector<bool> started(resumes, false);
    int answered = 0;
    for (const auto& reply : driven.replies) {
        const uint64_t id = reply.find("id")->as_unsigned();
        if (id < 2) continue;
        if (const json::Value* message = reply.find("message")) {
            const std::string& type = message->find("type")->as_string();
            if (type == "usage")
                replayed.at(id - 2).push_back(message->find("inputTokens")->as_unsigned());
            else if (type == "started")
                started.at(id - 2) = replayed.at(id - 2).empty();
            else
                ADD_FAILURE() << "unexpected " << type;
        } else {
            ++answered;
            const json::Value* error = reply.find("error");
            ASSERT_NE(error, nullptr) << json::to_compact(reply);
            EXPECT_EQ(error->as_string(), running_elsewhere_text) << "resume " << id - 1;
        }
    }
    EXPECT_EQ(answered, resumes);
    for (int i = 0; i < resumes; ++i) {
        const auto& events = replayed[i];
        const uint64_t newest = events.empty() ? 0 : events.back();
        EXPECT_LE(newest, sent.load()) << "resume " << i + 1;
        const uint64_t first = newest < 500 ? 1 : newest - 499;
        EXPECT_EQ(started[i], newest < 500) << "resume " << i + 1;
        ASSERT_EQ(events.size(), newest - first + 1) << "resume " << i + 1;
        for (size_t k = 0; k < events.size(); ++k)
            ASSERT_EQ(events[k], first + k) << "resume " << i + 1;
    }
    // The writer really wrote while the driver read.
    EXPECT_GT(sent.load(), 0u);
}
