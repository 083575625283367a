/*
 * Runs the managed agent's run, resume and cancel commands against a scripted fake cloud and
 * checks the reply, the events sent to the page, the requests the cloud saw and the project left
 * on disk. Each test builds a world, queues the answers to the state polls before it starts the
 * command, and reads the outcome afterwards. Several tests count on the last queued answer being
 * given again when polls or commands outnumber the queue. A hook on the state polls lets a test
 * act while a poll is being served, which is how a second command, another open project or a held
 * connection is put in the middle of a run.
 */
#include "cloud/managed_runs/managed_agent_run.h"
#include "support/agent_run.h"
#include "support/managed_run_world.h"
#include "support/secret_runs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::FakeManagedAgentCloud;
using test_support::ManagedRunWorld;

json::Value text_delta(std::string_view text)
{
    return json::Object {{"type", "textDelta"}, {"delta", std::string(text)}};
}

// What the page reads of a run's events: their kinds in order, each run of text pieces as one
// (their text is scrubbed as one stream, which may cut it otherwise than the cloud did), and the
// text those pieces make.
struct PageRead {
    std::vector<std::string> kinds;
    std::string text;
};

// Text is added before the merge check, so a merged piece still counts: pieces "a" and "b"
// followed by a done event give the kinds textDelta, done and the text "ab". Texts on both sides
// of another event are joined without a separator. Each event must have a type, and each text
// piece a delta, since the lookups are dereferenced unchecked.
PageRead page_read(const std::vector<json::Value>& events)
{
    PageRead read;
    for (const json::Value& event : events) {
        const std::string& kind = event.find("type")->as_string();
        if (kind == "textDelta") read.text += event.find("delta")->as_string();
        // Only the latest kind is compared, so text that follows another kind of event opens a new
        // entry instead of joining the earlier text.
        if (kind == "textDelta" && !read.kinds.empty() && read.kinds.back() == kind) continue;
        read.kinds.push_back(kind);
    }
    return read;
}

using Kinds = std::vector<std::string>;

// A missing backups folder sets the ignored error and leaves the loop empty, so no folder and no
// backup read the same. The directory order is unspecified, which is why callers look only at the
// number of names.
std::vector<std::string> backups_of(const fs::path& root)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root / ".kestrovan" / "backups", ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

// The first poll delivers sequences 5, 3, 6, 4, 7 in that order. The text must come out in the
// order of arrival, while the cloud's own done and projectChanged events are held back from the
// page; the single projectChanged it gets is the one for the installed project.
TEST(ManagedAgentRun, EventsAreForwardedInArrivalOrderAndTheInstalledProjectIsAnnouncedOnce)
{
    ManagedRunWorld world;
    const auto result = test_support::returned_result(world.root());
    world.agent().state_with(ManagedRunWorld::running(
        {{5, text_delta("five")}, {3, text_delta("three")}, {6, json::Object {{"type", "done"}}},
            {4, json::Object {{"type", "projectChanged"}, {"revision", 4}}}, {7, text_delta("seven")}}));
    world.agent().state_with(ManagedRunWorld::finished(result));

    const auto call = world.run();
    ASSERT_TRUE(call.reply) << call.reply.error();

    const PageRead page = page_read(call.events);
    // The three texts arrived with a done and a projectChanged between them. That they fold into
    // one entry here shows that neither was passed on.
    EXPECT_EQ(page.kinds, Kinds({"textDelta", "projectChanged"}));
    EXPECT_EQ(page.text, "fivethreeseven");
    ASSERT_FALSE(call.events.empty());
    const json::Value& changed = call.events.back();
    EXPECT_EQ(changed.find("type")->as_string(), "projectChanged");
    // The announced revision is one above the largest sequence received, 7 + 1 = 8, and not the 4
    // that the cloud's own projectChanged carried.
    EXPECT_EQ(changed.find("revision")->as_unsigned(), 8u);
    EXPECT_EQ(changed.find("path")->as_string(), "project.json");
    EXPECT_EQ(changed.find("project")->find("root")->as_string(), world.root().string());

    const auto polls = world.agent().seen(FakeManagedAgentCloud::state_path);
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].body, R"({"runId":"run-1","afterSequence":0})");
    // The second poll asks for what comes after the largest sequence received. After 5, 3, 6, 4, 7
    // that is 7; it would also be the last one received, as both agree here.
    EXPECT_EQ(polls[1].body, R"({"runId":"run-1","afterSequence":7})");
    EXPECT_EQ(polls[1].authorization, "Bearer access-1");

    const auto starts = world.agent().seen(FakeManagedAgentCloud::run_path);
    ASSERT_EQ(starts.size(), 1u);
    const json::Value start = starts[0].json();
    ASSERT_TRUE(start.is_object());
    // The keys are read by index because their order in the body is part of the check: request
    // first, then project.
    EXPECT_EQ(start.as_object()[0].key, "request");
    EXPECT_EQ(start.as_object()[1].key, "project");
    EXPECT_EQ(*start.find("request"), test_support::sample_agent_request().serialize());
    EXPECT_EQ(start.find("project")->find("root")->as_string(), world.root().string());

    // The reply is the cloud's result with the project as installed on disk.
    EXPECT_EQ(call.reply->find("message")->as_string(), "Done on the cloud");
    EXPECT_EQ(call.reply->find("requestId")->as_string(), "request-9");
    EXPECT_EQ(call.reply->find("project")->find("root")->as_string(), world.root().string());
    EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
    EXPECT_EQ(backups_of(world.root()).size(), 1u);
}

// `text` as the cloud streams it: one text piece per `size` bytes, numbered from `first`.
std::vector<std::pair<uint64_t, json::Value>> pieces_of(
    std::string_view text, uint64_t first, size_t size = 12)
{
    // The number of pieces made so far gives the next sequence: 25 bytes with first 1 and size 12
    // become pieces 1, 2 and 3 of 12, 12 and 1 bytes. The cut is by bytes, wherever it falls in
    // the text.
    std::vector<std::pair<uint64_t, json::Value>> pieces;
    for (size_t at = 0; at < text.size(); at += size)
        pieces.emplace_back(first + pieces.size(), text_delta(text.substr(at, size)));
    return pieces;
}

// The key is set through the same command the editor uses, before the run starts, so that it is a
// live secret by the time the cloud's text arrives.
void configure_openai_key(ManagedRunWorld& world, const std::string& key)
{
    const auto configured = world.harness.call(
        "configure_ai_provider", {{"configuration", json::Object {{"provider", "openai"}, {"apiKey", key}}}});
    ASSERT_TRUE(configured) << configured.error();
}

// The session is stored first and the world restarted after it, so that the run under test starts
// from a session carrying this token.
void sign_in_with_token(ManagedRunWorld& world, const std::string& token)
{
    world.store(
        test_support::cloud_session(test_support::cloud_times::far, test_support::cloud_times::far, token));
    world.restart();
}

// Each row makes one secret live, streams it cut into 12-byte pieces over two polls and ends the
// run in its own way. No single piece holds the whole secret, so masking piece by piece could not
// find it; text has to be held back until it is known not to be the start of a secret.
TEST(ManagedAgentRun, ALiveSecretTheCloudStreamsInSmallPiecesReachesThePageOnlyMaskedHoweverTheRunEnds)
{
    const std::string key = "sk-proj-Q7fZ3kLm9XvB2nRt8YwE5aJc1HdG6pUs";
    const std::string token = "ct_live_4Hq9ZtW2mXc7RbN5vLp8KsJd3Fg6";
    struct Row {
        const char* what;
        // A reference to one of the two strings above, which outlive the rows.
        const std::string& secret;
        // Plain function pointers, so the lambdas in the rows must not capture anything; what they
        // need comes in through the world.
        void (*make_live)(ManagedRunWorld&, const std::string& secret);
        FakeManagedAgentCloud::Reply (*end)(ManagedRunWorld&);
        std::optional<std::string> error; // none: installed
    };
    const auto succeeded = [](ManagedRunWorld& world) {
        return ManagedRunWorld::finished(test_support::returned_result(world.root()));
    };
    const Row rows[] = {
        {"a configured provider key, the run succeeding", key, configure_openai_key, succeeded, std::nullopt},
        {"the cloud session's token, the run succeeding", token, sign_in_with_token, succeeded, std::nullopt},
        {"a configured provider key, the run failing", key, configure_openai_key,
            [](ManagedRunWorld&) {
                return FakeManagedAgentCloud::state("failed", {}, {{"failureCode", "quota_exceeded"}});
            },
            "quota_exceeded"},
        {"a configured provider key, the run canceled", key, configure_openai_key,
            [](ManagedRunWorld&) { return FakeManagedAgentCloud::state("canceled"); }, "Stopped by user."},
        {"a configured provider key, the last poll refused", key, configure_openai_key,
            [](ManagedRunWorld&) {
                return FakeManagedAgentCloud::Reply {503, R"({"message":"Run store is down."})"};
            },
            "Run store is down."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ManagedRunWorld world;
        row.make_live(world, row.secret);
        // A text in which the secret stands inside, then another kind of event, then a text that
        // ends in the secret: what is held goes before that event, and when the run ends.
        const std::string quoting = "The provider answered with the key " + row.secret + " in its refusal.";
        // With the secret at the very end no later text can release what is held back, so only the
        // end of the run can, whether it succeeds, fails, is canceled or is refused a poll.
        const std::string ending = "Retrying with " + row.secret;
        const auto first = pieces_of(quoting, 1);
        // The first text takes the sequences 1 to n and the status event n + 1, so the second text
        // starts at n + 2. With either secret the first text makes 8 pieces, the status is 9 and
        // the second text starts at 10.
        const auto second = pieces_of(ending, first.size() + 2);
        // The cut between the polls falls inside the secret too.
        std::vector<std::pair<uint64_t, json::Value>> polled_first(first.begin(), first.begin() + 4);
        // Four pieces are 48 bytes and the secret starts at byte 35, so its first 13 bytes come
        // with the first poll and the rest with the second. A change to the sentence or the piece
        // size must keep the cut inside the secret.
        std::vector<std::pair<uint64_t, json::Value>> polled_second(first.begin() + 4, first.end());
        polled_second.emplace_back(
            first.size() + 1, json::Object {{"type", "modelStatus"}, {"status", "retrying"}});
        polled_second.insert(polled_second.end(), second.begin(), second.end());
        world.agent().state_with(ManagedRunWorld::running(polled_first));
        world.agent().state_with(ManagedRunWorld::running(polled_second));
        world.agent().state_with(row.end(world));

        const auto call = world.run();
        // Two polls carry text and the third ends the run. In the refused row this also shows that
        // the 503 is not tried again.
        EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::state_path).size(), 3u);
        if (row.error) {
            EXPECT_EQ(call.reply ? std::string("(succeeded)") : call.reply.error(), *row.error);
        } else {
            EXPECT_TRUE(call.reply) << call.reply.error();
        }
        for (const json::Value& event : call.events) {
            const std::string text = json::to_compact(event);
            // The whole event is searched as JSON text, so a piece of the secret in a field other
            // than the delta would be found too.
            EXPECT_EQ(test_support::leaked_run(text, row.secret), "") << text.substr(0, 300);
        }
        const PageRead page = page_read(call.events);
        // The status event stays between the two texts: what was held of the first text must be
        // sent before it and not be merged into the second. Only an installed result adds
        // projectChanged.
        Kinds kinds {"textDelta", "modelStatus", "textDelta"};
        if (!row.error) kinds.push_back("projectChanged");
        EXPECT_EQ(page.kinds, kinds);
        // The joined text is compared as well, since a secret spread over several events could
        // pass a look at each event alone. It also proves that masking loses none of the text
        // around the secret.
        EXPECT_EQ(page.text,
            "The provider answered with the key [redacted] in its refusal.Retrying with [redacted]");
    }
}

// Each row answers the very first poll with an outcome that ends the run, and names either the
// exact error or, with none, an installed project. A partial result is installed just like a
// succeeded one.
TEST(ManagedAgentRun, EveryFinalStatusEndsTheRunWithItsOwnOutcome)
{
    struct Row {
        const char* what;
        // Gets the result the cloud would return for this world's project; rows that end without a
        // result ignore it.
        std::function<FakeManagedAgentCloud::Reply(const model::MotionAgentResult&)> reply;
        std::optional<std::string> error; // none: installed
    };
    const Row rows[] = {
        {"canceled", [](const auto&) { return FakeManagedAgentCloud::state("canceled"); },
            "Stopped by user."},
        {"failed with a code",
            [](const auto&) {
                return FakeManagedAgentCloud::state("failed", {}, {{"failureCode", "quota_exceeded"}});
            },
            "quota_exceeded"},
        {"failed without a code",
            [](const auto&) {
                // The field is sent but holds no code, so the general text is expected in place of
                // a code.
                return FakeManagedAgentCloud::state("failed", {}, {{"failureCode", json::Value()}});
            },
            "Managed Agent run failed."},
        {"succeeded without a result", [](const auto&) { return FakeManagedAgentCloud::state("succeeded"); },
            "Managed Agent completed without a project result."},
        {"partial", [](const auto& result) { return ManagedRunWorld::finished(result, {}, "partial"); },
            std::nullopt},
        {"succeeded with a scene missing from the timeline",
            [](auto result) {
                // The lambda takes the result by value and may change its copy. The added path
                // names a scene that the returned timeline does not have, so the install must be
                // refused as a whole.
                result.changed_paths.push_back("scenes/outro.json");
                return ManagedRunWorld::finished(result);
            },
            "managed_agent_install_failed:Managed Agent returned scenes without a canonical timeline; "
            "the local project was not replaced."},
        {"a poll answered 503",
            [](const auto&) {
                return FakeManagedAgentCloud::Reply {503, R"({"message":"Run store is down."})"};
            },
            "Run store is down."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ManagedRunWorld world;
        const std::string code_before = world.intro_code();
        world.agent().state_with(row.reply(test_support::returned_result(world.root())));

        const auto call = world.run();
        EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::state_path).size(), 1u);
        if (!row.error) {
            ASSERT_TRUE(call.reply) << call.reply.error();
            EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
            // The checks below the branch are for runs that install nothing: the code unchanged,
            // no backup made and no projectChanged sent.
            continue;
        }
        EXPECT_EQ(call.reply ? std::string("(succeeded)") : call.reply.error(), *row.error);
        EXPECT_EQ(world.intro_code(), code_before);
        EXPECT_TRUE(backups_of(world.root()).empty());
        for (const auto& event : call.events)
            EXPECT_NE(event.find("type")->as_string(), "projectChanged");
    }
}

// Neither an empty status nor "queued" ends the run, so the poll goes on to the third answer.
TEST(ManagedAgentRun, AStatusThatIsNotFinalKeepsThePollGoing)
{
    ManagedRunWorld world;
    world.agent().state_with(FakeManagedAgentCloud::state(""));
    world.agent().state_with(FakeManagedAgentCloud::state("queued"));
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(world.root())));

    const auto call = world.run();
    ASSERT_TRUE(call.reply) << call.reply.error();
    EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::state_path).size(), 3u);
    ASSERT_EQ(call.events.size(), 1u);
    // No event carried a sequence, so the largest one is still 0 and the revision is 0 + 1 = 1.
    EXPECT_EQ(call.events[0].find("revision")->as_unsigned(), 1u);
}

// The project is switched between the first poll and the final one, so the result arrives while
// another root is active. It must reach neither project: not the one the run started from, nor the
// one now open.
TEST(ManagedAgentRun, AResultIsNotInstalledIntoAProjectOpenedWhileTheRunWent)
{
    ManagedRunWorld world;
    const fs::path other = world.harness.home() / "other";
    fs::create_directories(other);
    // The other project has a scene with the same id, so both hold code/intro.js and an install
    // into the wrong root would show in that file.
    test_support::write_sample_project(other, {test_support::sample_scene("intro")});
    const std::string code_before = world.intro_code();
    const std::string other_code = test_support::read_text(other / "code" / "intro.js");

    world.agent().state_with(ManagedRunWorld::running());
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(world.root())));
    world.agent().on_state([&](size_t index) {
        // Only the first poll switches the project; the finished answer comes with the second.
        if (index != 0) return;
        // The user opens another project through the editor while the cloud works.
        world.harness.app().run_line(
            ManagedRunWorld::line("open", "open_project", {{"projectPath", other.string()}}));
    });

    const auto call = world.run();
    ASSERT_FALSE(call.reply);
    EXPECT_EQ(call.reply.error(),
        "managed_agent_install_failed:Another project was opened while this Managed Agent run went on; "
        "its result was not installed.");
    EXPECT_EQ(world.harness.active_root(), fs::canonical(other));
    EXPECT_EQ(world.intro_code(), code_before);
    EXPECT_EQ(test_support::read_text(other / "code" / "intro.js"), other_code);
    EXPECT_TRUE(backups_of(world.root()).empty());
    EXPECT_TRUE(backups_of(other).empty());
    // No text was streamed, so an empty list means that no projectChanged was announced for the
    // refused install.
    EXPECT_TRUE(call.events.empty());
}

// A resume knows only the run's id. It polls from sequence 0, so the page gets the whole run
// again, and it must not send a start request, which would begin a second run.
TEST(ManagedAgentResume, ReplaysTheRunFromTheFirstEventAndInstallsItsResult)
{
    ManagedRunWorld world;
    world.agent().state_with(ManagedRunWorld::finished(
        test_support::returned_result(world.root()), {{1, text_delta("one")}, {2, text_delta("two")}}));

    const auto call = world.resume();
    ASSERT_TRUE(call.reply) << call.reply.error();
    const auto polls = world.agent().seen(FakeManagedAgentCloud::state_path);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].body, R"({"runId":"run-1","afterSequence":0})");
    const PageRead page = page_read(call.events);
    EXPECT_EQ(page.kinds, Kinds({"textDelta", "projectChanged"}));
    EXPECT_EQ(page.text, "onetwo");
    ASSERT_FALSE(call.events.empty());
    // The largest replayed sequence is 2, so the revision is 3.
    EXPECT_EQ(call.events.back().find("revision")->as_unsigned(), 3u);
    EXPECT_TRUE(world.intro_code().ends_with(test_support::agent_change));
    EXPECT_TRUE(world.agent().seen(FakeManagedAgentCloud::run_path).empty());

    // Nothing survives the command: a later resume starts again from the first event.
    const auto again = world.resume();
    ASSERT_TRUE(again.reply) << again.reply.error();
    EXPECT_EQ(page_read(again.events).kinds, page.kinds);
    EXPECT_EQ(page_read(again.events).text, page.text);
    // Each resume needed one poll, so index 1 is the second resume's. It asks from 0 again, not
    // from the 2 that the first one reached.
    EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::state_path)[1].body,
        R"({"runId":"run-1","afterSequence":0})");
}

// The revision is normally the largest sequence plus one. For the largest 64-bit value that sum
// would wrap to 0, so the revision has to stay where it is.
TEST(ManagedAgentResume, TheRevisionAfterTheLargestSequenceStaysAtTheLargestValue)
{
    ManagedRunWorld world;
    const uint64_t largest = std::numeric_limits<uint64_t>::max();
    world.agent().state_with(ManagedRunWorld::finished(
        test_support::returned_result(world.root()), {{largest, text_delta("last")}}));

    const auto call = world.resume();
    ASSERT_TRUE(call.reply) << call.reply.error();
    const PageRead page = page_read(call.events);
    EXPECT_EQ(page.kinds, Kinds({"textDelta", "projectChanged"}));
    EXPECT_EQ(page.text, "last");
    EXPECT_EQ(call.events.back().find("revision")->as_unsigned(), largest);
}

// The missing project stops the install, not the following: the poll is still made, and the error
// comes only once the result is there.
TEST(ManagedAgentResume, WithNoProjectOpenTheRunIsFollowedToItsEndAndNothingIsInstalled)
{
    ManagedRunWorld world;
    const std::string code_before = world.intro_code();
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(world.root())));
    **world.state().project_root.lock() = std::nullopt;

    const auto call = world.resume();
    ASSERT_FALSE(call.reply);
    EXPECT_EQ(call.reply.error(), "Open or create a project first.");
    EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::state_path).size(), 1u);
    EXPECT_EQ(world.intro_code(), code_before);
    EXPECT_TRUE(call.events.empty());
}

TEST(ManagedAgentResume, ASecondFollowerOfARunBeingFollowedIsRefused)
{
    ManagedRunWorld world;
    world.agent().state_with(ManagedRunWorld::running());
    world.agent().state_with(ManagedRunWorld::finished(test_support::returned_result(world.root())));
    // Stays empty until the hook has run, so the check on it below also proves that the second
    // follower was tried.
    std::optional<Result<cloud::ManagedAgentOutcome>> second;
    auto channel = std::make_shared<test_support::RecordingChannel>();
    // The second follower is started while the first one's poll is being served, when the run is
    // surely being followed.
    world.agent().on_state([&](size_t index) {
        if (index == 0)
            second = cloud::resume_managed_agent(
                world.state().cloud_context, world.endpoints(), "run-1", channel);
    });

    const auto call = world.resume();
    ASSERT_TRUE(call.reply) << call.reply.error();
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), cloud::managed_run_followed_text);
    EXPECT_TRUE(channel->bodies().empty());
    // Both polls belong to the first follower: one running, one finished. The refused one asked
    // the cloud nothing, and the result was installed once, as the single backup shows.
    EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::state_path).size(), 2u);
    EXPECT_EQ(backups_of(world.root()).size(), 1u);

    // The run command refuses too while a resume follows its run.
    world.agent().on_state([&](size_t) {
        second = cloud::run_managed_agent(world.state().cloud_context, world.endpoints(),
            test_support::sample_agent_request(), test_support::returned_project(world.root()), channel);
    });
    ASSERT_TRUE(world.resume().reply);
    EXPECT_EQ(second->error(), cloud::managed_run_followed_text);
    // The run command is refused before it sends anything, so no new run is started on the cloud.
    EXPECT_TRUE(world.agent().seen(FakeManagedAgentCloud::run_path).empty());
}

TEST(ManagedAgentResume, AResultOfAnotherWorkspaceIsNotInstalled)
{
    ManagedRunWorld world;
    auto result = test_support::returned_result(world.root());
    // Only the workspace id is changed. The root still matches the open project, so the root alone
    // must not be enough to accept the result.
    result.project.manifest.workspace_id = "11111111-2222-4333-8444-555555555555";
    world.agent().state_with(ManagedRunWorld::finished(result));
    const std::string code_before = world.intro_code();

    const auto call = world.resume();
    ASSERT_FALSE(call.reply);
    EXPECT_EQ(call.reply.error(),
        "managed_agent_install_failed:The Managed Agent result belongs to another project than the open "
        "one; the local project was not replaced.");
    EXPECT_EQ(world.intro_code(), code_before);
    EXPECT_TRUE(call.events.empty());
}

// The answer's canceled value is passed on as a bare boolean, and other fields are ignored. An
// answer without it is an error, a refusal gives the cloud's message, and a body that is not JSON
// falls back to a text made from the status.
TEST(ManagedAgentCancel, RepliesWhatTheCloudAnswers)
{
    struct Row {
        FakeManagedAgentCloud::Reply answer;
        // Compared as a beginning because the error about an unreadable answer may go on after the
        // quoted part.
        std::string expected; // the reply's JSON text, or the error text (its beginning)
    };
    const Row rows[] = {
        {{200, R"({"canceled":true})"}, "true"},
        {{200, R"({"canceled":false,"extra":1})"}, "false"},
        {{200, R"({"accepted":true})"}, "Cloud returned an invalid response: missing field `canceled`"},
        {{404, R"({"message":"Run not found."})"}, "Run not found."},
        {{500, "oops"}, "Cloud request failed with 500 Internal Server Error."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        ManagedRunWorld world;
        world.agent().answer_on(FakeManagedAgentCloud::cancel_path, row.answer);
        // The empty id is passed on to the cloud as it is, not refused in the editor.
        const auto reply = world.harness.call("cloud_cancel_managed_agent", {{"runId", ""}});
        const std::string got = reply ? json::to_compact(*reply) : reply.error();
        EXPECT_TRUE(got.starts_with(row.expected)) << got;
        const auto sent = world.agent().seen(FakeManagedAgentCloud::cancel_path);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, R"({"runId":""})");
        EXPECT_EQ(sent[0].authorization, "Bearer access-1");
    }

    ManagedRunWorld signed_out;
    signed_out.sign_out();
    EXPECT_EQ(signed_out.harness.error("cloud_cancel_managed_agent", {{"runId", "run-1"}}),
        "Sign in to Kestrovan Cloud first.");
    // Without a session the command fails before any request is made, on whatever path.
    EXPECT_TRUE(signed_out.agent().paths().empty());
}

// Poll 0 says running, poll 1 is held open, and then the cancel is accepted. The follower must
// give up the held poll and ask again; poll 2 says canceled and ends the run. Without that, the
// stop would take effect only when the cloud let go of its answer.
TEST(ManagedAgentCancel, AnAcceptedCancelEndsAFollowerWhosePollTheCloudHoldsOpen)
{
    ManagedRunWorld world;
    world.agent().state_with(ManagedRunWorld::running());
    world.agent().state_with(FakeManagedAgentCloud::state("canceled"));
    world.agent().answer_on(FakeManagedAgentCloud::cancel_path, {200, R"({"canceled":true})"});
    // The second poll is held open until the test lets it go (hang guard: 60 s).
    std::mutex mutex;
    // Used both ways: the hook announces that it is holding the poll, and the test announces that
    // the poll may go. Both flags are read and written under the mutex.
    std::condition_variable changed;
    bool holding = false;
    bool let_go = false;
    bool held_poll_answered = false;
    world.agent().on_state([&](size_t index) {
        if (index != 1) return;
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        // Waiting releases the mutex, so the test can read the flags while the poll is held.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return let_go; });
        held_poll_answered = true;
    });
    auto& harness = world.harness;
    harness.app().run_line(ManagedRunWorld::resume_line());
    {
        // The cancel is sent only once the second poll is known to be open; sent earlier, it could
        // be accepted before there was a held poll to give up.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
    }
    harness.app().run_line(
        ManagedRunWorld::line("cancel", "cloud_cancel_managed_agent", {{"runId", "run-1"}}));
    const std::atomic<bool> never {false};
    // A call that has not replied yet reads as a null reply.
    auto resume_replied = [&] {
        const auto resume = ManagedRunWorld::read(harness.lines(), "resume");
        return !resume.reply || !resume.reply->is_null();
    };
    // The number of lines is taken before the reply is looked for. A line that arrives in between
    // is then either seen by the check or already counts as new for the wait, so it cannot be
    // missed.
    for (size_t seen = harness.lines().size(); !resume_replied(); seen = harness.lines().size())
        ASSERT_TRUE(harness.wait_for_lines(seen, never, std::chrono::seconds(60)));

    // The run ended while its second poll was still held open by the cloud.
    {
        std::lock_guard lock(mutex);
        // The resume has replied by now, and the hook sets this flag only after its wait. Still
        // false, it proves that the reply did not depend on the held poll being answered.
        EXPECT_FALSE(held_poll_answered);
        let_go = true;
    }
    changed.notify_all();
    harness.app().wait_idle();
    const auto resume = ManagedRunWorld::read(harness.lines(), "resume");
    ASSERT_FALSE(resume.reply);
    // The cloud confirmed the cancel in a poll, hence the plain stopped text and not the one for
    // an unconfirmed stop.
    EXPECT_EQ(resume.reply.error(), cloud::managed_run_stopped_text);
    EXPECT_EQ(json::to_compact(*ManagedRunWorld::read(harness.lines(), "cancel").reply), "true");
    EXPECT_EQ(world.agent().seen(FakeManagedAgentCloud::state_path).size(), 3u);
}

} // namespace

namespace {

// The grace after an accepted cancel, shortened for the tests below and set back afterwards.
struct ShortCancelGrace {
    // The grace is set through a free function and so is not tied to one world. The object must
    // exist before the command starts and outlive it.
    ShortCancelGrace()
    {
        EXPECT_TRUE(cloud::shorten_managed_run_cancel_grace(std::chrono::milliseconds(1500)));
    }
    // As a destructor this also runs when a failed assertion leaves the test early, so the short
    // grace does not reach later tests.
    ~ShortCancelGrace() { cloud::shorten_managed_run_cancel_grace(std::chrono::milliseconds(0)); }
};

// As with the backups, a missing folder reads as an empty list, so callers need not know whether a
// run has ever created it.
std::vector<std::string> run_starts_of(const fs::path& root)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root / cloud::managed_run_starts_folder, ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// The cloud accepts the cancel but keeps answering that the run goes on. The follower polls on for
// the grace and then leaves the run with an error of its own, for a run started here as well as
// for a resumed one.
TEST(ManagedAgentCancel, ARunStillGoingAfterItsAcceptedCancelIsLeftAfterTheGraceAndNothingInstalled)
{
    const ShortCancelGrace grace;
    struct Row {
        std::string name;
        bool started_here; // run from this window, or resumed by id
        // The user presses stop again and again, each accepted, until the run is left: the grace
        // runs from the first acceptance, not from the latest.
        bool stopped_again;
    };
    for (const Row& row : {Row {"run", true, false}, Row {"resume", false, false}, Row {"run", true, true}}) {
        SCOPED_TRACE(row.name + (row.stopped_again ? ", stopped again and again" : ""));
        ManagedRunWorld world;
        const std::string code_before = world.intro_code();
        // The run says it goes on, whatever happens.
        std::mutex mutex;
        std::condition_variable changed;
        size_t polls = 0;
        world.agent().on_state([&](size_t) {
            std::lock_guard lock(mutex);
            ++polls;
            changed.notify_all();
        });
        // The only answer queued, so each poll gets it and the run never reaches a final status by
        // itself.
        world.agent().state_with(ManagedRunWorld::running());
        world.agent().answer_on(FakeManagedAgentCloud::cancel_path, {200, R"({"canceled":true})"});
        auto& harness = world.harness;
        harness.app().run_line(row.started_here ? world.run_line() : ManagedRunWorld::resume_line());
        {
            std::unique_lock lock(mutex);
            // The cancel must meet a run that is already being followed, so the first poll is
            // awaited.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return polls >= 1; }));
        }
        if (row.started_here) {
            // A run started from this window stores its start in the project folder while it goes
            // on. This is checked here so that the empty folder at the end means it was removed,
            // not that it was never written.
            EXPECT_EQ(run_starts_of(world.root()).size(), 1u);
        }
        harness.app().run_line(
            ManagedRunWorld::line("cancel", "cloud_cancel_managed_agent", {{"runId", "run-1"}}));

        const std::atomic<bool> never {false};
        auto replied = [&] {
            const auto call = ManagedRunWorld::read(harness.lines(), row.name);
            return !call.reply || !call.reply->is_null();
        };
        // Hang guard: a follower that never gives up fails here.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The counter gives each further cancel a call id of its own, cancel-0, cancel-1 and so
        // on, apart from the first one's, whose reply is read at the end.
        for (int again = 0; !replied(); ++again) {
            ASSERT_LT(std::chrono::steady_clock::now(), guard)
                << "the run is still followed after its accepted cancel";
            // Without further stops the loop only waits, at most a second at a time, and looks
            // again; whether a line came is settled by the check on the reply.
            if (!row.stopped_again) {
                (void)harness.wait_for_lines(harness.lines().size(), never, std::chrono::seconds(1));
                continue;
            }
            harness.app().run_line(ManagedRunWorld::line(
                "cancel-" + std::to_string(again), "cloud_cancel_managed_agent", {{"runId", "run-1"}}));
            // New cancels come about every 100 ms, far closer together than the grace of 1500 ms.
            // If each acceptance started the grace anew, it would never run out and the guard
            // above would fail the test.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        harness.app().wait_idle();

        const auto call = ManagedRunWorld::read(harness.lines(), row.name);
        ASSERT_FALSE(call.reply);
        // A text other than the one for a confirmed stop, since the cloud never reported the run
        // as canceled.
        EXPECT_EQ(call.reply.error(), cloud::managed_run_stop_unconfirmed_text);
        EXPECT_EQ(json::to_compact(*ManagedRunWorld::read(harness.lines(), "cancel").reply), "true");
        // Polled on after the cancel, then left: nothing installed, no backup made, no start left.
        EXPECT_GE(world.agent().seen(FakeManagedAgentCloud::state_path).size(), 2u);
        EXPECT_EQ(world.intro_code(), code_before);
        EXPECT_TRUE(backups_of(world.root()).empty());
        EXPECT_TRUE(run_starts_of(world.root()).empty());
    }
}
