// kestrovan-invoke: the headless command driver. Builds the application state as the editor does
// (without a window and without a launch report) and runs commands read as JSON lines:
//
//   {"id":"a","cmd":"open_project","args":{"projectPath":"/tmp/p"}}
//   {"id":"b","cmd":"write_export_frame","headers":{"x-kestrovan-export-session":"s"},"bodyBase64":"AAAA"}
//
// An argument whose value is the string "$channel" becomes a channel whose messages are printed.
// Every reply, error and channel message is one JSON line on stdout, flushed at once.
//
// Like the editor, it is also the 3D scene materializer's worker: a materialization starts the
// running executable again with the worker flag, so the driver must answer it before it builds
// anything of the application (the worker runs with an empty environment).

#include "app/headless.h"
#include "three_materializer/three_materializer.h"

#include <cstdio>
#include <iostream>
#include <string>

#if defined(KESTROVAN_TEST_HOOKS)
#include "cloud/account/session_vault.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

namespace {

// The tests' check that a sanitizer report in a driver fails the test that started it
// (tests/support/sanitizer_logs.h): with KESTROVAN_TEST_SANITIZER_REPORT set, the driver does what
// its build's sanitizer reports, once its requests are answered. Nothing in an unsanitized build.
void make_a_sanitizer_report()
{
    if (!std::getenv("KESTROVAN_TEST_SANITIZER_REPORT")) return;
#if defined(__SANITIZE_THREAD__)
    // A relaxed flag orders nothing for the sanitizer, so the read races with the write every time.
    int shared = 0;
    std::atomic<bool> written {false};
    std::thread writer([&] {
        shared = 1;
        written.store(true, std::memory_order_relaxed);
    });
    while (!written.load(std::memory_order_relaxed))
        std::this_thread::yield();
    [[maybe_unused]] volatile int seen = shared;
    writer.join();
#elif defined(__SANITIZE_ADDRESS__)
    // Signed overflow: the undefined behaviour sanitizer's trap, which the address sanitizer reports.
    volatile int most = INT_MAX;
    [[maybe_unused]] volatile int past = most + 1;
#endif
}

// Tests of windows that wait for a stopped one shorten the Cloud session lock's wait through
// KESTROVAN_TEST_SESSION_LOCK_WAIT_MS, so that they need not wait out the real one.
void shorten_limits_from_environment()
{
    if (const char* ms = std::getenv("KESTROVAN_TEST_SESSION_LOCK_WAIT_MS"))
        cloud::shorten_session_lock_wait(std::chrono::milliseconds(std::strtol(ms, nullptr, 10)));
}

} // namespace
#endif

int main(int argc, char** argv)
{
    if (three_materializer::maybe_run_worker_from_args(argc, argv)) return 0;
#if defined(KESTROVAN_TEST_HOOKS)
    shorten_limits_from_environment();
#endif
    auto app = app::HeadlessApp::from_environment();
    if (!app) {
        std::fprintf(stderr, "kestrovan-invoke: %s\n", app.error().c_str());
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        (*app)->run_line(line);
    }
    (*app)->wait_idle();
#if defined(KESTROVAN_TEST_HOOKS)
    make_a_sanitizer_report();
#endif
    return 0;
}
