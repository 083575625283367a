// Runs only under the throw-away session bus and keyring that its CTest entry sets up
// (platform/credentials/keyring/run_with_keyring.sh): two command-driver processes, one after the other,
// share the cloud session through the real Secret Service.

#include "cloud/account/session_vault.h"
#include "platform/credentials/credential_store.h"
#include "platform/json/reader.h"
#include "platform/process.h"
#include "platform/time.h"
#include "support/child_sanitizers.h"
#include "support/fake_cloud.h"

#include <cstdlib>
#include <gtest/gtest.h>

using test_support::FakeCloud;

namespace {

// Each run is a fresh process that gets one command line and is read to its end, so a second run
// keeps nothing in memory from the first. The test seeds the keyring, runs the driver twice
// against one fake cloud, then checks the requests the cloud saw and the entry left in the
// keyring.
struct DriverRun {
    process::ExitStatus status;
    std::string out;
    std::string err;
};

DriverRun run_driver(const std::string& api, const std::string& line)
{
    process::Options options;
    options.program = KESTROVAN_INVOKE;
    options.env = {{"KESTROVAN_CLOUD_API_BASE", api}, {"KESTROVAN_TELEMETRY_URL", "http://127.0.0.1:9"}};
    options.stdin_mode = process::Stdio::Piped;
    options.stdout_mode = process::Stdio::Piped;
    options.stderr_mode = process::Stdio::Piped;
    test_support::SanitizerLogs logs("kestrovan-invoke");
    auto child = process::Child::spawn(logs.watch(std::move(options))).value();
    // Both readers start before any input is written and before the wait, so the child can't block
    // on a full output pipe while this side waits for it. They are bounded at 1 MiB for output and
    // 64 KiB for errors.
    auto out = process::BoundedReader::start(child.take_stdout(), 1 << 20).value();
    auto err = process::BoundedReader::start(child.take_stderr(), 1 << 16).value();
    EXPECT_TRUE(child.write_stdin(line + "\n"));
    // End of input is what lets the driver exit; with the pipe left open, the wait below could
    // hang.
    child.close_stdin();
    return {child.wait().value(), out.join().value().bytes, err.join().value().bytes};
}

} // namespace

TEST(CloudSession, TwoDriverProcessesShareTheRefreshedSessionThroughTheRealStore)
{
    // Both checks must come before the first store call: the test writes and removes the entry
    // under the vault's own service and account, which in a normal login session would replace the
    // user's stored session.
    if (const char* reason = std::getenv("KESTROVAN_KEYRING_SKIP")) GTEST_SKIP() << reason;
    if (!std::getenv("KESTROVAN_THROWAWAY_KEYRING"))
        GTEST_SKIP() << "runs only under run_with_keyring.sh, which starts a private bus and keyring";

    const int64_t now = timeutil::system_clock().now_ms();
    credentials::SecretServiceStore store;
    // The first time is one second past, which makes the session due; the second is a day
    // (86,400,000 ms) ahead.
    ASSERT_TRUE(store.write(cloud::vault_service, cloud::vault_account,
        test_support::cloud_session(now - 1'000, now + 86'400'000).to_stored_text()));

    FakeCloud cloud;
    const std::string line = R"({"id":1,"cmd":"cloud_get_account","args":{}})";

    // The first process finds the session due, refreshes it and stores the new tokens.
    auto first = run_driver(cloud.origin(), line);
    EXPECT_TRUE(first.status.success()) << first.status.text() << ": " << first.err;
    EXPECT_NE(first.out.find(R"("signedIn":true,"user":{"id":"user-1","name":"Ada L.")"), std::string::npos)
        << first.out;
    ASSERT_EQ(cloud.count(FakeCloud::refresh_path), 1u);
    EXPECT_EQ(cloud.seen()[0].body, R"({"refreshToken":"refresh-1"})");

    // The second loads the stored tokens: no refresh, the new access token on the account call.
    auto second = run_driver(cloud.origin(), line);
    EXPECT_TRUE(second.status.success()) << second.status.text() << ": " << second.err;
    EXPECT_NE(second.out.find(R"("expiresAt":9000000000000)"), std::string::npos) << second.out;
    // The count runs over both processes, so 1 means that the second added no refresh.
    EXPECT_EQ(cloud.count(FakeCloud::refresh_path), 1u);
    const auto seen = cloud.seen();
    // One refresh and two account calls make three; the size must hold before the entries are
    // indexed.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].authorization, "Bearer access-2");
    EXPECT_EQ(seen[2].authorization, "Bearer access-2");

    auto stored = store.read(cloud::vault_service, cloud::vault_account);
    // A failed read and a missing entry are separate results, and both must be ruled out before
    // the text is reached.
    ASSERT_TRUE(stored && *stored);
    EXPECT_NE((*stored)->view().find(R"("refreshToken":"refresh-2")"), std::string::npos);
    (void)store.remove(cloud::vault_service, cloud::vault_account);
}
