// Two editor processes on one project, as two windows have them (`open_new_window` starts a
// process of its own): every change a process is told succeeded is on disk at the end, and a save
// made from an outdated copy of the manifest is refused with the reason.

#include "invoke_session.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_store.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/lock_waiters.h"
#include "support/sample_project.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using invoke_test::InvokeSession;
using invoke_test::request;

namespace {

constexpr auto hang_guard = std::chrono::seconds(240);

std::unique_ptr<InvokeSession> start(const fs::path& home)
{
    auto session = InvokeSession::start(home);
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
}

json::Value open_request(const std::string& id, const fs::path& root)
{
    return request(id, "open_project", {{"projectPath", json::Value(root.string())}});
}

// Sends the whole script, closes the input and returns every reply once the process has ended.
std::vector<json::Value> run_script(InvokeSession& session, const std::vector<json::Value>& script)
{
    for (const auto& line : script)
        EXPECT_TRUE(session.send(line));
    session.close_input();
    std::vector<json::Value> replies;
    const auto deadline = invoke_test::Clock::now() + hang_guard;
    while (auto reply = session.next_reply(deadline))
        replies.push_back(std::move(*reply));
    return replies;
}

std::set<std::string> listed_ids(const fs::path& root)
{
    const auto manifest = project::read_project_manifest(root / "project.json");
    EXPECT_TRUE(manifest) << manifest.error();
    std::set<std::string> ids;
    if (manifest)
        for (const auto& scene : manifest->scenes)
            ids.insert(scene.id);
    return ids;
}

} // namespace

TEST(ProjectLockAcrossProcesses, IncrementsFromManyProcessesUnderTheLockAreNeverLost)
{
    test_support::TempDir dir;
    const fs::path counter = dir / "counter";
    test_support::write_text(counter, "0");
    constexpr int processes = 4;
    constexpr int rounds = 300;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < rounds; ++i) {
                const auto lock = project::lock_project(dir.path());
                const int seen = std::stoi(test_support::read_text(counter));
                test_support::write_text(counter, std::to_string(seen + 1));
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(test_support::read_text(counter), std::to_string(processes * rounds));
}

TEST(ProjectLockAcrossProcesses, AProcessWaitingWhileTheFolderIsReplacedLocksTheFolderNowInPlace)
{
    // A pull swaps a new folder into the project's place under the lock. A process that waited for
    // the lock meanwhile must then lock the folder in place, not the old one now kept as a backup,
    // or it would work on the project beside whoever locks the new folder.
    test_support::TempDir dir;
    const fs::path root = dir / "project";
    fs::create_directories(root / ".kestrovan");
    test_support::write_text(root / project::project_lock_file, "");
    const auto lock_file = [](const fs::path& folder) {
        const int fd = ::open((folder / project::project_lock_file).c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        return fd;
    };
    const int old_lock = lock_file(root);
    ASSERT_GE(old_lock, 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lock belongs to the open file the child shares with the test: only the test holds it.
        ::close(old_lock);
        {
            const auto lock = project::lock_project(root);
            test_support::write_text(root / "worked", "yes");
        }
        ::_exit(0);
    }
    ASSERT_TRUE(test_support::eventually([&] { return test_support::waits_for_lock(child); }));

    // The swap, as a pull makes it: the new folder in place, the old one moved away.
    fs::create_directories(dir / "incoming" / ".kestrovan");
    test_support::write_text(dir / "incoming" / project::project_lock_file, "");
    fs::rename(root, dir / "old");
    fs::rename(dir / "incoming", root);
    const int new_lock = lock_file(root);
    struct stat status { };
    ASSERT_EQ(::fstat(new_lock, &status), 0);
    ::close(old_lock);

    int exit_status = 0;
    const auto ended = [&] { return ::waitpid(child, &exit_status, WNOHANG) == child; };
    bool exited = false;
    ASSERT_TRUE(test_support::eventually([&] {
        exited = exited || ended();
        return exited || test_support::waits_for_lock(child, status.st_ino);
    }));
    EXPECT_FALSE(exited) << "the waiting process took the lock of the folder that was moved away";
    EXPECT_FALSE(fs::exists(root / "worked"));
    ::close(new_lock);
    if (!exited) {
        ASSERT_EQ(::waitpid(child, &exit_status, 0), child);
    }
    ASSERT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
    EXPECT_EQ(test_support::read_text(root / "worked"), "yes");
}

TEST(TwoEditorProcesses, ConcurrentAdditionsDeletionsAndSavesKeepEveryChangeTheyReportedDone)
{
    test_support::TempDir dir;
    test_support::TempDir homes;
    const fs::path root = dir / "project";
    fs::create_directories(root);
    test_support::write_sample_project(root, {test_support::sample_scene("intro")});

    // Forty additions in each process at once.
    auto first = start(homes / "first");
    auto second = start(homes / "second");
    std::vector<json::Value> first_script {open_request("open", root)};
    std::vector<json::Value> second_script {open_request("open", root)};
    for (int i = 1; i <= 40; ++i) {
        const auto add = [&](const char* prefix) {
            return request(fmt::format("add-{}", i), "add_scene",
                {{"input",
                    json::Value(json::Object {{"name", json::Value(fmt::format("{} {}", prefix, i))},
                        {"durationFrames", json::Value(30)}})}});
        };
        first_script.push_back(add("First"));
        second_script.push_back(add("Second"));
    }
    for (const auto& line : first_script)
        ASSERT_TRUE(first->send(line));
    const auto second_replies = run_script(*second, second_script);
    first->close_input();
    std::vector<json::Value> first_replies;
    while (auto reply = first->next_reply(invoke_test::Clock::now() + hang_guard))
        first_replies.push_back(std::move(*reply));
    ASSERT_EQ(first_replies.size(), 41u);
    ASSERT_EQ(second_replies.size(), 41u);
    for (const auto& reply : first_replies)
        EXPECT_TRUE(invoke_test::is_ok(reply)) << invoke_test::error_of(reply);
    for (const auto& reply : second_replies)
        EXPECT_TRUE(invoke_test::is_ok(reply)) << invoke_test::error_of(reply);
    const auto after_additions = listed_ids(root);
    EXPECT_EQ(after_additions.size(), 81u);
    for (int i = 1; i <= 40; ++i) {
        EXPECT_TRUE(after_additions.contains(fmt::format("first-{}", i))) << i;
        EXPECT_TRUE(after_additions.contains(fmt::format("second-{}", i))) << i;
    }

    // Forty deletions in one process against forty saves in the other, each save made from the
    // manifest of the editor's last reply, as a window keeps it.
    auto deleter = start(homes / "deleter");
    auto saver = start(homes / "saver");
    std::vector<json::Value> deletions {open_request("open", root)};
    for (int i = 1; i <= 40; ++i)
        deletions.push_back(request(fmt::format("delete-{}", i), "delete_scene",
            {{"sceneId", json::Value(fmt::format("first-{}", i))}}));
    for (const auto& line : deletions)
        ASSERT_TRUE(deleter->send(line));
    deleter->close_input();

    const auto deadline = invoke_test::Clock::now() + hang_guard;
    ASSERT_TRUE(saver->send(open_request("open", root)));
    auto reply = saver->next_reply(deadline);
    ASSERT_TRUE(reply && invoke_test::is_ok(*reply));
    json::Value manifest = *reply->find("reply")->find("manifest");
    std::string last_saved_name;
    std::set<std::string> refusals;
    int saved = 0;
    for (int i = 1; i <= 40; ++i) {
        const std::string name = fmt::format("Save {}", i);
        manifest.as_object().set("name", json::Value(name));
        ASSERT_TRUE(saver->send(request("save", "save_project_manifest", {{"manifest", manifest}})));
        reply = saver->next_reply(deadline);
        ASSERT_TRUE(reply);
        if (invoke_test::is_ok(*reply)) {
            ++saved;
            last_saved_name = name;
            manifest = *reply->find("reply")->find("manifest");
            continue;
        }
        refusals.insert(invoke_test::error_of(*reply));
        // The window reloads the project and goes on from there.
        ASSERT_TRUE(saver->send(open_request("reopen", root)));
        reply = saver->next_reply(deadline);
        ASSERT_TRUE(reply && invoke_test::is_ok(*reply)) << (reply ? invoke_test::error_of(*reply) : "");
        manifest = *reply->find("reply")->find("manifest");
    }
    std::vector<json::Value> deletion_replies;
    while (auto done = deleter->next_reply(deadline))
        deletion_replies.push_back(std::move(*done));

    // How many of the forty saves meet an unchanged scene set depends on the interleaving; once
    // the deletions are done, a save from a fresh copy must go through.
    ASSERT_TRUE(saver->send(open_request("reopen", root)));
    reply = saver->next_reply(deadline);
    ASSERT_TRUE(reply && invoke_test::is_ok(*reply)) << (reply ? invoke_test::error_of(*reply) : "");
    manifest = *reply->find("reply")->find("manifest");
    manifest.as_object().set("name", json::Value("After the deletions"));
    ASSERT_TRUE(saver->send(request("save", "save_project_manifest", {{"manifest", manifest}})));
    reply = saver->next_reply(deadline);
    ASSERT_TRUE(reply && invoke_test::is_ok(*reply)) << (reply ? invoke_test::error_of(*reply) : "");
    last_saved_name = "After the deletions";
    saver->close_input();

    ASSERT_EQ(deletion_replies.size(), 41u);
    for (const auto& done : deletion_replies)
        EXPECT_TRUE(invoke_test::is_ok(done)) << invoke_test::error_of(done);
    const auto at_end = listed_ids(root);
    EXPECT_EQ(at_end.size(), 41u);
    for (int i = 1; i <= 40; ++i) {
        EXPECT_FALSE(at_end.contains(fmt::format("first-{}", i)))
            << "deleted scene first-" << i << " is back";
        EXPECT_FALSE(fs::exists(root / fmt::format("scenes/first-{}.json", i)));
    }
    EXPECT_EQ(project::read_project_manifest(root / "project.json")->name, last_saved_name);
    for (const auto& refusal : refusals)
        EXPECT_EQ(refusal, "Use the add/delete scene commands to change the project scene set.");

    test_support::must(project::load_project_from_root(root), "the project loads at the end");
    std::cout << saved << " of 40 racing saves went through, " << 40 - saved << " were refused as outdated\n";
}
