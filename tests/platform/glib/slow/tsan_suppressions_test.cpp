// The thread sanitizer build silences the races that GLib's own locks hide from the sanitizer
// (tests/tsan.supp). These cases hold the suppressions to that: a race in our own code still
// fails the process, also where one side runs in a callback that a GLib main loop or GLib's
// thread pool calls, so that GLib frames are on its stack. Each race runs in a child process of
// this binary (the disabled cases below), under the suppressions, and must be reported there.
// Only the thread sanitizer build compiles them.

#ifdef KESTROVAN_TSAN_SUPPRESSIONS

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <glib.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sanitizer orders nothing by relaxed atomics: the reader waits until the writer has written,
// yet the two accesses stay unordered for it, so each race below is reported on every run.
struct Shared {
    int value = 0;
    std::atomic<bool> written {false};
};

void write_shared(Shared& shared)
{
    shared.value = 1;
    shared.written.store(true, std::memory_order_relaxed);
}

int read_shared_once_written(const Shared& shared)
{
    while (!shared.written.load(std::memory_order_relaxed))
        std::this_thread::yield();
    return shared.value;
}

gboolean write_shared_from_the_loop(gpointer data)
{
    write_shared(*static_cast<Shared*>(data));
    return G_SOURCE_REMOVE;
}

void write_shared_from_the_pool(gpointer data, gpointer)
{
    write_shared(*static_cast<Shared*>(data));
}

struct ChildRun {
    int exit_status = -1;
    std::string errors;
};

// Runs one of the disabled cases below in a child process of this binary, under the project's
// suppressions, with the sanitizer's reports on its standard error.
ChildRun run_case_in_child(const std::string& test_case)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=TsanSuppressionsChild.DISABLED_" + test_case;
    std::vector<char*> argv {const_cast<char*>(self.c_str()),
        const_cast<char*>("--gtest_also_run_disabled_tests"), const_cast<char*>(filter.c_str()), nullptr};
    const std::string options
        = std::string("suppressions=") + KESTROVAN_TSAN_SUPPRESSIONS + ":log_path=stderr";
    gchar** environment = g_environ_setenv(g_get_environ(), "TSAN_OPTIONS", options.c_str(), TRUE);
    gchar* errors = nullptr;
    ChildRun run;
    GError* error = nullptr;
    const gboolean spawned = g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_STDOUT_TO_DEV_NULL,
        nullptr, nullptr, nullptr, &errors, &run.exit_status, &error);
    g_strfreev(environment);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (errors) run.errors = errors;
    g_free(errors);
    return run;
}

} // namespace

TEST(TsanSuppressionsChild, DISABLED_NoRace)
{
    Shared shared;
    std::thread writer([&shared] { write_shared(shared); });
    writer.join();
    EXPECT_EQ(read_shared_once_written(shared), 1);
}

TEST(TsanSuppressionsChild, DISABLED_TwoThreadsOfOurs)
{
    Shared shared;
    std::thread writer([&shared] { write_shared(shared); });
    EXPECT_EQ(read_shared_once_written(shared), 1);
    writer.join();
}

// The hand-over that the realtime client and the window shell make: work attached to a main
// context that another thread runs.
TEST(TsanSuppressionsChild, DISABLED_ACallbackOfAGLibMainLoop)
{
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread runner([context, loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    Shared shared;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &write_shared_from_the_loop, &shared, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    EXPECT_EQ(read_shared_once_written(shared), 1);
    g_main_loop_quit(loop);
    runner.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

// A thread that GLib started, running our function from its thread pool.
TEST(TsanSuppressionsChild, DISABLED_AJobInAGLibThreadPool)
{
    Shared shared;
    GThreadPool* pool = g_thread_pool_new(&write_shared_from_the_pool, nullptr, 1, FALSE, nullptr);
    g_thread_pool_push(pool, &shared, nullptr);
    EXPECT_EQ(read_shared_once_written(shared), 1);
    g_thread_pool_free(pool, FALSE, TRUE);
}

TEST(TsanSuppressions, ARaceInOurOwnCodeStillFailsTheProcess)
{
    for (const char* test_case : {"TwoThreadsOfOurs", "ACallbackOfAGLibMainLoop", "AJobInAGLibThreadPool"}) {
        SCOPED_TRACE(test_case);
        const ChildRun run = run_case_in_child(test_case);
        EXPECT_NE(run.exit_status, 0);
        EXPECT_NE(run.errors.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("write_shared"), std::string::npos) << run.errors;
    }
}

TEST(TsanSuppressions, AChildWithoutARaceExitsCleanlyUnderThem)
{
    const ChildRun run = run_case_in_child("NoRace");
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.errors.find("WARNING: ThreadSanitizer"), std::string::npos) << run.errors;
}

#endif
