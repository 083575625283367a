// A session without a session bus (a bare window manager, a server reached over ssh) has no store
// to share: the store says it is absent, so that signing in still works there with the session held
// in memory, but no call answers "nothing stored", as the keyring's files may hold entries that a
// later session reads. A bus on which nothing provides the service (one that was there is closed)
// is a store that cannot be reached: every call fails. Each case runs in a forked child, because
// GLib keeps the first session bus a process reaches for the rest of its life.

#include "../../support/child_process.h"
#include "../../support/temp_dir.h"
#include "platform/credentials/credential_store.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

// What the real store answers to a read, a removal and a write, and whether it is absent, as
// "read|remove|write|absent"; a removal that failed says whether its text says the entry may stay.
std::string secret_service_answers()
{
    credentials::SecretServiceStore store;
    const std::string service = "com.kestrovan.test.no-service";
    const auto read = store.read(service, "production:kestrovan");
    const auto removed = store.remove(service, "production:kestrovan");
    const auto written = store.write(service, "production:kestrovan", credentials::Secret("value"));
    std::string answers = !read ? "read failed" : *read ? "read a secret" : "missing";
    answers += removed ? "|removed"
        : removed.error().find("it may still hold the entry") != std::string::npos
        ? "|remove failed, may remain"
        : "|remove failed: " + removed.error();
    answers += written ? "|written" : "|write failed";
    answers += store.absent() ? "|absent" : "|present";
    return answers;
}

// A private session bus that knows no services and can start none, with the policy of the
// standard session bus (without its receive rule, no reply reaches a caller).
struct BareSessionBus {
    std::string address;
    pid_t pid = 0;
};

BareSessionBus start_bare_session_bus(const std::filesystem::path& folder)
{
    const auto config = folder / "bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=)"
        << folder.string() << R"(</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
</policy></busconfig>)";
    const std::string command = "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file="
        + config.string() + " 2>/dev/null";
    BareSessionBus bus;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char line[512];
        if (std::fgets(line, sizeof line, out)) bus.address = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, out)) bus.pid = static_cast<pid_t>(std::atol(line));
        ::pclose(out);
    }
    return bus;
}

} // namespace

TEST(SecretServiceStore, WithoutASessionBusTheStoreIsAbsentAndNoCallAnswersForIt)
{
    const std::string answers = test_support::run_in_child([] {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        return secret_service_answers();
    });
    EXPECT_EQ(answers, "read failed|remove failed, may remain|write failed|absent");
}

TEST(SecretServiceStore, OnABusWhereNoProgramProvidesTheServiceEveryCallFailsAndTheStoreIsThere)
{
    if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dbus-daemon is not installed";
    test_support::TempDir folder;
    const std::string answers = test_support::run_in_child([&] {
        const BareSessionBus bus = start_bare_session_bus(folder.path());
        if (bus.address.empty() || bus.pid <= 0) return std::string("no bus could be started");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
        std::string seen = secret_service_answers();
        ::kill(bus.pid, SIGTERM);
        return seen;
    });
    EXPECT_EQ(answers, "read failed|remove failed, may remain|write failed|present");
}
