// A second editor process (the command driver, on the same folders) asked to resume a run that
// this process is still running.

#include "desktop_agent_runs/local_agent_run_handle.h"
#include "desktop_agent_runs/local_agent_run_journal.h"
#include "desktop_agent_runs/terminal_run.h"
#include "platform/json/writer.h"
#include "support/agent_run.h"
#include "support/invoke_driver.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace desktop_agent_runs;
namespace fs = std::filesystem;

namespace {

const fs::path driver = KESTROVAN_INVOKE;

struct Resumed {
    std::vector<std::string> types;
    std::string error;
};

// Opens the project in a fresh driver process and resumes `run_id` there.
Resumed resume_in_driver(const fs::path& home, const fs::path& root, const std::string& run_id)
{
    auto run = test_support::run_driver(driver, home,
        {R"({"id":1,"cmd":"open_project","args":{"projectPath":)" + json::quote_json(root.string()) + "}}",
            R"({"id":2,"cmd":"resume_motion_agent","args":{"runId":")" + run_id
                + R"(","onEvent":"$channel"}})"});
    EXPECT_TRUE(run.status.success()) << run.err;
    Resumed out;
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

    const Resumed resumed = resume_in_driver(folders.home.path(), root, "run-1");
    EXPECT_EQ(resumed.types, std::vector<std::string>({"started"}));
    EXPECT_EQ(resumed.error, running_elsewhere_text);
    EXPECT_EQ(run.journal().status, LocalAgentRunStatus::Running);
    EXPECT_FALSE(run.journal().error);

    // The live run ends normally; a later resume in another process replays its end.
    ASSERT_TRUE(run.handle.complete(AgentRunTerminal::failed("The provider refused the key.")));
    const Resumed after = resume_in_driver(folders.home.path(), root, "run-1");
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

    const Resumed resumed = resume_in_driver(folders.home.path(), root, "run-1");
    EXPECT_EQ(resumed.types, std::vector<std::string>({"error"}));
    EXPECT_EQ(resumed.error, std::string(interrupted_text));
    EXPECT_EQ(read_journal(journal_file, "legacy")->status, LocalAgentRunStatus::Interrupted);
}
