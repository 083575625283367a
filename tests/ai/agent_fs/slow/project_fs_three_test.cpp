// Writes of a 3D scene's solver through the real materializer worker (the built editor), and an
// editor save through the dispatcher while a tool write holds the project.

#include "../project_fs_fixture.h"
#include "three_materializer/three_materializer.h"

#include <fcntl.h>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent_fs_test {
namespace {

using ::testing::StartsWith;

// A solver is one function expression: the worker wraps it, so no statement may follow it.
constexpr std::string_view throwing_solver
    = "async ({ scene }) => {\n  throw new Error('solver broke');\n}\n";

class ProjectFsThree : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        add_scene("Intro");
        add_scene("Orbit", "threejs");
    }

    void TearDown() override
    {
        ProjectFsFixture::TearDown();
        three_materializer::set_worker_executable(KESTROVAN_EXECUTABLE);
    }

    std::string write_args(const std::string& path, std::string_view content)
    {
        return args({{"action", "write"}, {"path", path}, {"content", std::string(content)}});
    }
};

TEST_F(ProjectFsThree, ASolverThatThrowsGetsItsCodeAndSceneFileBack)
{
    start(FrontEnd::Answers);
    const std::string code = read("code/orbit.js");
    const std::string scene = read("scenes/orbit.json");

    const std::string message = error_of(write_args("code/orbit.js", throwing_solver));
    EXPECT_THAT(
        message, StartsWith("The Three solver edit was rolled back because editor materialization failed: "));
    EXPECT_THAT(message, ::testing::HasSubstr("solver broke"));
    EXPECT_EQ(read("code/orbit.js"), code);
    EXPECT_EQ(read("scenes/orbit.json"), scene);

    const std::string replaced = error_of(args({{"action", "replace"}, {"path", "code/orbit.js"},
        {"oldText", "=>"}, {"newText", "=> { throw new Error('solver broke'); }; const unused = () =>"}}));
    EXPECT_THAT(replaced,
        StartsWith("The Three solver edit was rolled back because editor materialization failed: "));
    EXPECT_EQ(read("code/orbit.js"), code);
    EXPECT_EQ(read("scenes/orbit.json"), scene);
    EXPECT_EQ(revision(), 0u);
    EXPECT_TRUE(events().empty());
}

TEST_F(ProjectFsThree, AKeptSolverWriteIsMaterializedAgain)
{
    start(FrontEnd::Answers);
    const std::string scene = read("scenes/orbit.json");
    const std::string code = "// a comment changes the code's hash\n" + read("code/orbit.js");
    const json::Value reply = call(write_args("code/orbit.js", code));
    ASSERT_TRUE(reply.is_object()) << json::to_compact(reply);
    EXPECT_EQ(reply.find("projectStatus")->as_string(), "valid and reloaded in the editor");
    EXPECT_EQ(read("code/orbit.js"), code);
    EXPECT_NE(read("scenes/orbit.json"), scene);
    EXPECT_EQ(revision(), 1u);
}

// The worker is a script that reports on one pipe that it has started (the tool then holds the
// project's lock, inside its write) and waits on another before it runs the real worker.
class HeldWorker {
public:
    explicit HeldWorker(const fs::path& folder)
        : m_started(folder / "started")
        , m_go(folder / "go")
        , m_script(folder / "worker.sh")
    {
        ::mkfifo(m_started.c_str(), 0600);
        ::mkfifo(m_go.c_str(), 0600);
        std::ofstream(m_script) << "#!/bin/sh\necho started > '" << m_started.string() << "'\nread line < '"
                                << m_go.string() << "'\nexec '" << KESTROVAN_EXECUTABLE << "' \"$@\"\n";
        fs::permissions(m_script, fs::perms::owner_all);
        three_materializer::set_worker_executable(m_script);
    }

    // Blocks until the worker has started.
    void wait_started()
    {
        std::ifstream in(m_started);
        std::string line;
        std::getline(in, line);
    }
    void release() { std::ofstream(m_go) << "go\n"; }

private:
    fs::path m_started;
    fs::path m_go;
    fs::path m_script;
};

TEST_F(ProjectFsThree, AnEditorSaveDuringAToolWriteWaitsForItsRollback)
{
    start(FrontEnd::Answers);
    test_support::TempDir pipes;
    HeldWorker worker(pipes.path());
    const std::string editor_code = "async ({ scene }) => {\n  // the user's own edit\n}\n";

    auto tool_write = std::async(
        std::launch::async, [&] { return error_of(write_args("code/orbit.js", throwing_solver)); });
    worker.wait_started();
    ASSERT_EQ(read("code/orbit.js"), throwing_solver);

    std::atomic<bool> editor_done {false};
    auto editor_save = std::async(std::launch::async, [&] {
        auto saved = command("save_scene_code", json::Object {{"sceneId", "orbit"}, {"code", editor_code}});
        editor_done.store(true);
        return saved ? std::string("(saved)") : saved.error();
    });
    // Whatever the editor's thread has reached, it cannot have saved while the tool holds the project.
    EXPECT_FALSE(editor_done.load());
    worker.release();

    EXPECT_THAT(tool_write.get(),
        StartsWith("The Three solver edit was rolled back because editor materialization failed: "));
    EXPECT_EQ(editor_save.get(), "(saved)");
    // The rollback came first and the user's save last, whole.
    EXPECT_EQ(read("code/orbit.js"), editor_code);
    EXPECT_EQ(revision(), 0u);
}

} // namespace
} // namespace agent_fs_test
