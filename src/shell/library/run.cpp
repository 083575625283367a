#include "shell/library/run.h"

#include "shell/window/shell_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <pthread.h>

namespace shell {
namespace {

constexpr int fatal_status = 101;
constexpr size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<ShellContext> context;
    std::string failure;
};

void* build_context(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = ShellContext::build();
    } catch (const std::exception& error) {
        job->failure = error.what();
    }
    return nullptr;
}

// The context is built on a thread of its own with a generous stack, and the caller waits for it
// at once.
std::optional<ShellContext> build_context_on_large_stack()
{
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread {};
    if (error == 0) error = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        fmt::print(stderr, "unable to create thread with 8MiB stack: {} (os error {})\n",
            std::strerror(error), error);
        return std::nullopt;
    }
    pthread_setname_np(thread, "build-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        fmt::print(stderr, "building the generated application context failed: {}\n", job.failure);
        return std::nullopt;
    }
    return std::move(job.context);
}

} // namespace

int run_editor()
{
    auto context = build_context_on_large_stack();
    if (!context) return fatal_status;
    auto shell = ShellApp::create(std::move(*context));
    auto ran = shell ? (*shell)->run() : Result<void>(fail(shell.error()));
    int status = 0;
    if (!ran) {
        fmt::print(stderr, "error while running Kestrovan: {}\n", ran.error());
        status = fatal_status;
    }
    // The process ends with the event loop. Tasks still running (a launch report, an asynchronous
    // command) borrow the shell and the application state, so nothing is torn down under them:
    // the process exits here without running destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace shell

extern "C" __attribute__((visibility("default"))) int kestrovan_run_editor()
{
    return shell::run_editor();
}
