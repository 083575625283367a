// The writing actions as mutations of a real project: kept writes and what they report, rollbacks,
// the one-at-a-time permit, cancellation, staged scenes and the scene-edit guard.

#include "platform/os_error.h"
#include "project/files.h"
#include "project/load.h"
#include "project_fs_fixture.h"
#include "three_materializer/three_materializer.h"

#include <future>
#include <gmock/gmock.h>
#include <sys/stat.h>

namespace agent_fs_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Gives the member names in stored order, so a test can check a reply's fields and their sequence
// at once. A reply that is not an object comes back as one element holding its compact JSON, so a
// failed match prints the error text itself instead of an empty list.
std::vector<std::string> keys(const json::Value& value)
{
    std::vector<std::string> out;
    if (!value.is_object()) return {json::to_compact(value)};
    for (const auto& member : value.as_object())
        out.push_back(member.key);
    return out;
}

// Every test begins with two loadable scenes but no running tool. start() is left to the test
// because each one picks how the front end behaves, and some have to change files on disk first.
class ProjectFsMutation : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        // Intro goes in first, so it is scenes.at(0) in the events checked later. A name maps to
        // lower-case files: Intro has scenes/intro.json and code/intro.js.
        add_scene("Intro");
        add_scene("Outro");
    }

    std::string write_args(const std::string& path, const std::string& content)
    {
        return args({{"action", "write"}, {"path", path}, {"content", content}});
    }

    // The first star opens the lock's result, the second reaches the list behind the guard.
    // Returning by value matters: the guard is a temporary that dies with this statement, so a
    // reference would outlive the lock.
    std::vector<std::string> shared_changed_paths() { return **changed_paths->lock(); }
};

TEST_F(ProjectFsMutation, AKeptWriteAdvancesTheRevisionTellsTheFrontEndAndCarriesItsDiagnostics)
{
    start(FrontEnd::Answers);
    // Starting from 4 shows that the write adds one to the shared counter: 5 must turn up in the
    // reply, in the diagnostics, in the handle and in the event.
    control->handles.revision->store(4);
    const std::string source = pixi_source("kept");
    const json::Value reply = call(write_args("code/intro.js", source));

    // ElementsAre is positional and complete, so an added, missing or reordered field fails here.
    EXPECT_THAT(keys(reply),
        ElementsAre("ok", "action", "revision", "changedPaths", "projectStatus", "recoveredSceneIds",
            "editorDiagnostics"));
    EXPECT_EQ(json::to_compact(*reply.find("changedPaths")), R"(["code/intro.js"])");
    EXPECT_EQ(reply.find("action")->as_string(), "write");
    EXPECT_EQ(reply.find("revision")->as_unsigned(), 5u);
    EXPECT_EQ(reply.find("projectStatus")->as_string(), "valid and reloaded in the editor");
    EXPECT_EQ(json::to_compact(*reply.find("recoveredSceneIds")), "[]");
    const json::Value& diagnostics = *reply.find("editorDiagnostics");
    EXPECT_EQ(diagnostics.find("status")->as_string(), "complete");
    EXPECT_EQ(diagnostics.find("revision")->as_unsigned(), 5u);
    // The fixture's front end reports one error, yet the write stays on disk and the project
    // status stays valid. Engine diagnostics only change the instruction; unlike a load failure,
    // they do not cause a rollback.
    EXPECT_EQ(diagnostics.find("errorCount")->as_unsigned(), 1u);
    EXPECT_EQ(diagnostics.find("instruction")->as_string(),
        "Fix every error, then request diagnostics for the new write revision.");

    EXPECT_EQ(read("code/intro.js"), source);
    EXPECT_EQ(revision(), 5u);
    const auto events = sent();
    ASSERT_EQ(events.size(), 1u);
    // get_if gives null when the event holds another alternative, so the assertion below has to
    // come before the first use of the pointer.
    const auto* changed = std::get_if<model::AgentStreamEvent::ProjectChanged>(&events[0].data);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->revision, 5u);
    EXPECT_EQ(changed->path, "code/intro.js");
    // The event carries the project as loaded after the write, so the front end gets the new
    // source along with the path.
    EXPECT_EQ(changed->project.scenes.at(0).code, source);
    EXPECT_THAT(shared_changed_paths(), ElementsAre("code/intro.js"));
}

// A write does not depend on the editor answering. It is kept as revision 1 and announced, and the
// reply says pending, so the caller can ask for diagnostics again later.
TEST_F(ProjectFsMutation, ASilentFrontEndLeavesTheDiagnosticsPending)
{
    // Nobody answers here, so the call ends only when its own wait runs out; millisecond durations
    // keep the test quick.
    start(FrontEnd::Silent, {std::chrono::milliseconds(5), std::chrono::milliseconds(50)});
    const json::Value reply = call(write_args("code/intro.js", pixi_source("quiet")));
    ASSERT_TRUE(reply.is_object()) << json::to_compact(reply);
    EXPECT_EQ(json::to_compact(*reply.find("editorDiagnostics")),
        R"({"status":"pending","revision":1,"message":"The editor has not returned engine diagnostics for this revision yet. Retry diagnostics."})");
    EXPECT_EQ(events(), std::vector<std::string> {"projectChanged"});
}

// The three other tails a completed mutation can answer with, each word for word: a project that
// does not load, a file the project does not reference, and diagnostics that cannot be read.
enum class Tail { Invalid, Unreferenced, DiagnosticsUnavailable };

// One row of the parameterised test: what is broken beforehand, and which file is then reported as
// changed.
struct TailCase {
    // Used as text inside the generated source, not as the test's name, which comes from
    // tail_name.
    const char* name;
    Tail tail;
    // Both written by the test and handed to mutation_result, so it must be a path relative to the
    // project root.
    std::string path;
};

// Adds a parameter to the existing fixture. WithParamInterface is used because TestWithParam would
// bring in a second ::testing::Test base.
class ProjectFsMutationTail : public ProjectFsMutation, public ::testing::WithParamInterface<TailCase> { };

TEST_P(ProjectFsMutationTail, TheResultSaysWhetherTheProjectLoadsAndWhetherItUsesTheFile)
{
    const TailCase& c = GetParam();
    // The damage goes into the other scene. code/intro.js is given valid source further down, so
    // breaking that file here would be undone before the project is loaded.
    if (c.tail == Tail::Invalid) write("code/outro.js", "// no entry function here\n");
    // No scene JSON is written for this file, so the project still loads but nothing in it points
    // to the file.
    if (c.tail == Tail::Unreferenced) write("code/loose.js", pixi_source("staged"));
    start(FrontEnd::Silent, {std::chrono::milliseconds(5), std::chrono::milliseconds(50)});
    std::string poisoned_text;
    if (c.tail == Tail::DiagnosticsUnavailable) {
        // The guard has to be a named variable inside the try block so that it is still held when
        // the exception passes. Released during unwinding, it leaves the lock poisoned, and later
        // lock() calls return an error instead of a guard.
        try {
            auto held = control->handles.diagnostics->lock();
            throw std::runtime_error("a holder that unwinds");
        } catch (const std::runtime_error&) {
        }
        // Kept so the reply can be compared with the lock's own wording; the other two cases leave
        // it empty.
        poisoned_text = control->handles.diagnostics->lock().error();
    }

    // The file as a caller changed it, then the mutation completed as every kept write completes.
    write(c.path, pixi_source(c.name));
    // Called directly, the completion step skips the checks and the rollback that surround a write
    // action. That is how a project that does not load can be reported here instead of being
    // restored. The revision goes from 0 to 1 in all three cases, the invalid one included.
    const json::Value reply = tool->mutation_result({c.path}, "write");
    ASSERT_TRUE(reply.is_object()) << json::to_compact(reply);
    EXPECT_EQ(json::to_compact(*reply.find("changedPaths")), "[\"" + c.path + "\"]");
    EXPECT_EQ(reply.find("revision")->as_unsigned(), 1u);
    switch (c.tail) {
    case Tail::Invalid: {
        EXPECT_THAT(keys(reply),
            ElementsAre("ok", "action", "revision", "changedPaths", "projectStatus", "projectError"));
        EXPECT_EQ(reply.find("projectStatus")->as_string(), "invalid; continue working until it loads");
        // The expected sentence is taken from the loader itself, so this test does not have to
        // change when the loader's wording does.
        const auto loaded = project::load_project_from_root(root);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(reply.find("projectError")->as_string(), loaded.error());
        // The front end is still told when the project stops loading, but by a different event
        // from projectChanged.
        EXPECT_EQ(events(), std::vector<std::string> {"projectInvalid"});
        break;
    }
    case Tail::Unreferenced:
        EXPECT_THAT(keys(reply),
            ElementsAre("ok", "action", "revision", "changedPaths", "projectStatus", "instruction"));
        EXPECT_EQ(reply.find("projectStatus")->as_string(),
            "valid; files were staged but are not referenced by the current project");
        EXPECT_EQ(reply.find("instruction")->as_string(),
            "Do not stage unreferenced files. The creative-director pipeline owns all new scene creation "
            "and timeline insertion.");
        // The loaded project does not use the file, so there is nothing for the editor to reload
        // and no event goes out.
        EXPECT_TRUE(events().empty());
        break;
    case Tail::DiagnosticsUnavailable:
        // The field names are those of an ordinary kept write. An unreadable diagnostics store
        // affects only the content of editorDiagnostics: the status stays valid and the event is
        // still sent.
        EXPECT_THAT(keys(reply),
            ElementsAre("ok", "action", "revision", "changedPaths", "projectStatus", "recoveredSceneIds",
                "editorDiagnostics"));
        EXPECT_EQ(reply.find("projectStatus")->as_string(), "valid and reloaded in the editor");
        EXPECT_FALSE(poisoned_text.empty());
        EXPECT_EQ(json::to_compact(*reply.find("editorDiagnostics")),
            json::to_compact(json::Object {{"status", "unavailable"}, {"message", poisoned_text}}));
        EXPECT_EQ(events(), std::vector<std::string> {"projectChanged"});
        break;
    }
}

// GoogleTest accepts only unique names made of letters, digits and underscores, and the rows' own
// names contain spaces, so each tail gets an identifier here.
std::string tail_name(const ::testing::TestParamInfo<TailCase>& info)
{
    switch (info.param.tail) {
    case Tail::Invalid:
        return "ProjectDoesNotLoad";
    case Tail::Unreferenced:
        return "FileIsNotReferenced";
    case Tail::DiagnosticsUnavailable:
        return "DiagnosticsUnavailable";
    }
    // Reached only by a value outside the enum; it keeps every path returning a string.
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Tails, ProjectFsMutationTail,
    ::testing::Values(TailCase {"a project that does not load", Tail::Invalid, "code/intro.js"},
        TailCase {"a file the project does not reference", Tail::Unreferenced, "code/loose.js"},
        TailCase {"diagnostics that cannot be read", Tail::DiagnosticsUnavailable, "code/intro.js"}),
    tail_name);

// A source that does not load leaves no trace: the files match the earlier snapshot, the revision
// stays 0, no event is sent and no path is recorded as changed.
TEST_F(ProjectFsMutation, AWriteThatWouldBreakTheProjectIsRolledBackByteForByte)
{
    start(FrontEnd::Answers);
    const auto before = snapshot();
    const std::string message = error_of(write_args("code/intro.js", "// no entry function here\n"));
    // Runs at once, after the tool has already answered. It puts the same broken source on disk,
    // asks the loader about it, and restores the file before anything else looks at the project.
    const auto loader_said = [&] {
        // The loader's own sentence for this source, as the rollback message quotes it.
        write("code/intro.js", "// no entry function here\n");
        auto loaded = project::load_project_from_root(root);
        // Without this the broken source would stay on disk and the comparison with the earlier
        // snapshot would fail.
        write("code/intro.js", before.at("code/intro.js"));
        // Should the loader accept the source after all, the placeholder makes the message
        // comparison fail readably, where asking a successful result for its error would not.
        std::string said = loaded ? std::string("(loaded)") : loaded.error();
        // Its full stop gives way to the message's own.
        if (said.ends_with('.')) said.pop_back();
        return said;
    }();
    EXPECT_EQ(message,
        "The write was rolled back because it would make the project invalid: " + loader_said
            + ". Repair the existing scene source; new scenes are created by the creative-director "
              "pipeline.");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(revision(), 0u);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(shared_changed_paths().empty());
}

// When the project stopped loading and the file cannot be put back, both causes are named: the
// loader's sentence and the restore's. A folder left where the scene's code was makes the loader
// fail, an atomic write over it fail, and its removal fail as long as it holds a file.
TEST_F(ProjectFsMutation, ARollbackThatFailsNamesTheLoadersErrorAndTheRestoresError)
{
    struct Case {
        const char* name;
        // Holds the bytes to put back, or nothing when the file did not exist before the write.
        // Nothing means the rollback has to remove the file, so the two cases take different
        // restore paths.
        agent_fs::FileSnapshot snapshot;
    };
    const std::vector<Case> cases {
        {"a file that was there before", std::string(pixi_source("before"))},
        {"a file that was new", std::nullopt},
    };
    start(FrontEnd::Silent);
    const fs::path code = root / "code" / "intro.js";
    // The file has to go first, since its path is about to become a folder.
    fs::remove(code);
    write("code/intro.js/stuck.txt", "in the way");
    const auto loaded = project::load_project_from_root(root);
    ASSERT_FALSE(loaded);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For a file that existed, the same atomic write is tried against the same obstacle to
        // obtain its exact error. For a new file the message is spelled out: removing a folder
        // that still holds stuck.txt fails with ENOTEMPTY.
        const std::string restore_error = c.snapshot
            ? project::atomic_write(code, *c.snapshot).error()
            : "Could not remove rolled-back file " + code.string() + ": " + os_error_text(ENOTEMPTY);
        // Called directly because a write action refuses a path that is a directory before it gets
        // as far as a rollback.
        const auto preserved = tool->preserve_valid_project(true, code, c.snapshot);
        ASSERT_FALSE(preserved);
        EXPECT_EQ(preserved.error(),
            "The write made the project invalid (" + loaded.error()
                + ") and rollback also failed: " + restore_error);
        // The removal must not be recursive. The file inside survives the first case, which also
        // leaves the second case facing the same obstacle.
        EXPECT_EQ(read("code/intro.js/stuck.txt"), "in the way");
    }
}

// The file's identity on disk: a write replaces the file (and a rollback replaces it again), so an
// untouched file keeps its inode and its time of change.
std::pair<ino_t, timespec> file_identity(const fs::path& path)
{
    // The struct keyword is needed because the function stat hides the type of the same name.
    // Zeroing gives the returned fields defined values even when the call fails.
    struct stat status { };
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_ino, status.st_ctim};
}

// All three mutating actions meet the size limit before they write, so the refusal has to leave
// even the file's inode and change time as they were.
TEST_F(ProjectFsMutation, ASourcePastTheByteLimitIsRefusedBeforeAnythingTouchesTheDisk)
{
    start(FrontEnd::Answers);
    // One comment line of 500004 bytes, far past 128000. Being a comment, it leaves the code
    // valid, so size is the only reason to refuse.
    const std::string padding = "// " + std::string(500 * 1000, 'x') + "\n";
    const std::string big = pixi_source("big") + padding;
    // The sentence says refused, not rolled back. A write that reached the disk and was then
    // undone would answer with the other wording.
    const std::string refused
        = "The write was refused because it would make the project invalid: Scene source exceeds the "
          "128000-byte limit for its engine. Repair the existing scene source; new scenes are created by "
          "the creative-director pipeline.";
    // The replace case sends an acceptable file and a short oldText; only the text after
    // replacement is too long, so the limit has to be applied to the result. The batch case wraps
    // the same sentence with its position, write 1 after 0 accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {write_args("code/intro.js", big), refused},
        {args({{"action", "writeScenes"},
             {"writes", json::Array {json::Object {{"path", "code/intro.js"}, {"content", big}}}}}),
            "Batch write 1 was rejected after 0 earlier file(s) were accepted: " + refused},
        {args({{"action", "replace"}, {"path", "code/intro.js"}, {"oldText", "function drawPixiFrame"},
             {"newText", padding + "function drawPixiFrame"}}),
            refused},
    };
    const auto before = snapshot();
    const auto identity = file_identity(root / "code/intro.js");
    for (const auto& [arguments, expected] : cases) {
        // The arguments hold half a megabyte of padding, so only their first 40 characters go into
        // the failure trace.
        SCOPED_TRACE(arguments.substr(0, 40));
        EXPECT_EQ(error_of(arguments), expected);
        const auto [inode, changed] = file_identity(root / "code/intro.js");
        EXPECT_EQ(inode, identity.first);
        // timespec has no equality operator, so the seconds and nanoseconds are compared one by
        // one.
        EXPECT_EQ(changed.tv_sec, identity.second.tv_sec);
        EXPECT_EQ(changed.tv_nsec, identity.second.tv_nsec);
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(revision(), 0u);
    EXPECT_TRUE(events().empty());
}

TEST_F(ProjectFsMutation, WritesAreRefusedForTheEditorsFilesNewFilesFoldersAndBlankSources)
{
    start(FrontEnd::Answers);
    const auto before = snapshot();
    // Where the path is at fault the content is usable or beside the point, and the blank source
    // goes to a valid path, so each row has one cause. Spaces, tabs and line breaks alone count as
    // no source. A missing argument has its own sentence, different from a blank one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {write_args("scenes/intro.json", "{}"),
            "Project and scene JSON are editor-owned. Edit executable code only."},
        {write_args("project.json", "{}"),
            "Project and scene JSON are editor-owned. Edit executable code only."},
        {write_args("code/new.js", pixi_source("new")),
            "Only existing scene code files can be edited here. New scenes are created exclusively by the "
            "creative-director pipeline."},
        {write_args("code", pixi_source("dir")), "code is a directory."},
        {write_args("code/intro.js", " \n\t "), "Complete scene source is required for code/intro.js."},
        {R"({"action":"write","content":"x"})", "path is required for this action."},
        {R"({"action":"write","path":"code/intro.js"})", "content is required for this action."},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of(text), message) << text;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(revision(), 0u);
}

TEST_F(ProjectFsMutation, OfTwoWritesAtOnceTheSecondIsRefusedWhileReadsGoOn)
{
    // The test is the front end: the first write waits for its diagnostics, holding the permit,
    // until the test answers.
    start(FrontEnd::Silent);
    // std::launch::async is required. With the default policy the call could be deferred until
    // get(), and the wait below would then have no writer to wait for.
    auto first = std::async(
        std::launch::async, [this] { return call(write_args("code/intro.js", pixi_source("one"))); });
    // The event is sent after the file is written and before the diagnostics arrive, so from here
    // on the first call is known to hold the permit.
    ASSERT_TRUE(run->channel->wait_for(1));

    // The second write aims at another file, which shows that the permit covers the whole project
    // and not one path.
    const std::string outro_before = read("code/outro.js");
    EXPECT_EQ(error_of(write_args("code/outro.js", pixi_source("two"))),
        "Another project mutation is already in progress.");
    EXPECT_EQ(error_of(R"({"action":"replace","path":"code/outro.js","oldText":"a","newText":"b"})"),
        "Another project mutation is already in progress.");
    EXPECT_EQ(read("code/outro.js"), outro_before);
    // Reading needs no permit, and it already sees the first write's text although that call has
    // not returned.
    const json::Value read_during = call(R"({"action":"read","path":"code/intro.js"})");
    ASSERT_TRUE(read_during.is_object());
    EXPECT_EQ(read_during.find("content")->as_string(), pixi_source("one"));

    // The report names this run and revision 1, the revision the first write is waiting on. Its
    // scene list is empty, so there are no errors and the reply carries the instruction for passed
    // checks.
    const json::Object report {{"runId", run_id}, {"revision", 1}, {"scenes", json::Array {}}};
    ASSERT_TRUE(command("report_agent_diagnostics", json::Object {{"report", report}}));
    const json::Value done = first.get();
    ASSERT_TRUE(done.is_object()) << json::to_compact(done);
    EXPECT_EQ(done.find("editorDiagnostics")->find("instruction")->as_string(),
        "Engine-specific schema, compile, and sampled runtime checks passed.");

    // The permit went with the first call.
    tool.emplace(agent_fs::ProjectFsTool(*tool).with_diagnostics_wait(
        {std::chrono::milliseconds(1), std::chrono::milliseconds(1)}));
    // The front end is still silent, so this reply arrives once the shortened wait is over; being
    // an object is enough to show the write was accepted.
    EXPECT_TRUE(call(write_args("code/outro.js", pixi_source("two"))).is_object());
    // Only the two kept writes count; the refusals in between did not advance the revision.
    EXPECT_EQ(revision(), 2u);
}

TEST_F(ProjectFsMutation, ACanceledRunRefusesEveryMutation)
{
    start(FrontEnd::Answers);
    control->handles.cancel_requested->store(true);
    const auto before = snapshot();
    // The batch and the replace would have trouble of their own with such arguments, but all three
    // actions give the cancellation sentence.
    for (const std::string& text : {write_args("code/intro.js", pixi_source("late")),
             std::string(R"({"action":"writeScenes","writes":[{"path":"code/intro.js","content":"x"}]})"),
             std::string(R"({"action":"replace","path":"code/intro.js","oldText":"a","newText":"b"})")})
        EXPECT_EQ(error_of(text), "The project mutation was canceled before it started.") << text;
    // A refusal must not leave the permit taken, or later mutations would find the project busy.
    EXPECT_FALSE(busy->load());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(revision(), 0u);
}

TEST_F(ProjectFsMutation, TheNextKeptWriteReattachesAStagedScenePair)
{
    add_scene("Extra");
    const std::string scene = read("scenes/extra.json");
    const std::string code = read("code/extra.js");
    // Deleting through the editor's command takes the scene off the timeline. Putting its two
    // saved files back afterwards gives a complete pair that project.json does not mention.
    ASSERT_TRUE(command("delete_scene", json::Object {{"sceneId", "extra"}}));
    write("scenes/extra.json", scene);
    write("code/extra.js", code);
    start(FrontEnd::Answers);

    // The write concerns another scene entirely; picking up the staged pair is a side effect of
    // completing it. That is why project.json is listed as a second changed path.
    const json::Value reply = call(write_args("code/intro.js", pixi_source("with staged")));
    ASSERT_TRUE(reply.is_object()) << json::to_compact(reply);
    EXPECT_EQ(json::to_compact(*reply.find("changedPaths")), R"(["code/intro.js","project.json"])");
    EXPECT_EQ(reply.find("projectStatus")->as_string(),
        "valid; complete staged scenes were added to the timeline and reloaded in the editor");
    EXPECT_EQ(json::to_compact(*reply.find("recoveredSceneIds")), R"(["extra"])");
    const auto events = sent();
    // One event covers both changes, and it names project.json, not the file the caller wrote.
    ASSERT_EQ(events.size(), 1u);
    const auto& changed = std::get<model::AgentStreamEvent::ProjectChanged>(events[0].data);
    EXPECT_EQ(changed.path, "project.json");
    // The recovered scene goes to the end of the timeline.
    EXPECT_EQ(changed.project.scenes.back().scene.id, "extra");
    EXPECT_THAT(shared_changed_paths(), ElementsAre("code/intro.js", "project.json"));
}

TEST_F(ProjectFsMutation, WriteScenesWritesEachFileAsItsOwnMutationAndStopsAtTheFirstRejection)
{
    start(FrontEnd::Answers);
    const std::string outro_before = read("code/outro.js");
    const std::string batch = args({{"action", "writeScenes"},
        {"writes",
            json::Array {json::Object {{"path", "code/intro.js"}, {"content", pixi_source("batch one")}},
                json::Object {{"path", "code/outro.js"}, {"content", "// breaks the project\n"}}}}});
    // The first element is valid and the second does not load. A batch is not a transaction: intro
    // keeps its new text as revision 1 and only outro is restored.
    const std::string message = error_of(batch);
    EXPECT_THAT(message,
        StartsWith(
            "Batch write 2 was rejected after 1 earlier file(s) were accepted: The write was rolled back "
            "because it would make the project invalid: "));
    EXPECT_EQ(read("code/intro.js"), pixi_source("batch one"));
    EXPECT_EQ(read("code/outro.js"), outro_before);
    EXPECT_EQ(revision(), 1u);
    EXPECT_EQ(events(), std::vector<std::string> {"projectChanged"});

    // The spaces around the first path are trimmed, and the reply gives the clean form.
    const json::Value both = call(args({{"action", "writeScenes"},
        {"writes",
            json::Array {json::Object {{"path", " code/intro.js "}, {"content", pixi_source("batch two")}},
                json::Object {{"path", "code/outro.js"}, {"content", pixi_source("batch two")}}}}}));
    EXPECT_THAT(keys(both),
        ElementsAre("ok", "action", "revision", "changedPaths", "projectStatus", "recoveredSceneIds",
            "editorDiagnostics", "fileCount", "instruction"));
    EXPECT_EQ(json::to_compact(*both.find("changedPaths")), R"(["code/intro.js","code/outro.js"])");
    // Each file advances the revision separately: 1 from the batch that stopped, then 2 more from
    // this one.
    EXPECT_EQ(both.find("revision")->as_unsigned(), 3u);
    EXPECT_EQ(both.find("fileCount")->as_unsigned(), 2u);
    EXPECT_EQ(both.find("instruction")->as_string(),
        "All supplied scene replacements were accepted. Use the returned diagnostics; do not rewrite clean "
        "files.");
    // The list covers the whole run, one event from the first batch and two from the second.
    EXPECT_EQ(events(), (std::vector<std::string> {"projectChanged", "projectChanged", "projectChanged"}));
    // Each path once, however often it was written.
    EXPECT_THAT(shared_changed_paths(), ElementsAre("code/intro.js", "code/outro.js"));
}

// Paths and blank sources are checked for the whole batch first. In the mixed rows the bad element
// comes last, so writing as it went would have changed intro before the refusal.
TEST_F(ProjectFsMutation, WriteScenesChecksEveryElementBeforeItWritesAny)
{
    start(FrontEnd::Answers);
    const auto before = snapshot();
    const auto element = [](const std::string& path, const std::string& content) {
        return json::Value(json::Object {{"path", path}, {"content", content}});
    };
    const std::string good = pixi_source("never written");
    // Thirteen copies of one path get the sentence about the count, so the size is checked before
    // uniqueness. Uniqueness is judged after trimming, which makes " code/intro.js" a duplicate of
    // "code/intro.js".
    const std::vector<std::pair<json::Array, std::string>> cases = {
        {json::Array {}, "writeScenes requires between 1 and 12 complete scene replacements."},
        {json::Array(13, element("code/intro.js", good)),
            "writeScenes requires between 1 and 12 complete scene replacements."},
        {json::Array {element("code/intro.js", good), element(" code/intro.js", good)},
            "writeScenes paths must be non-empty and unique."},
        {json::Array {element("code/intro.js", good), element("code/outro.js", "  ")},
            "Complete scene source is required for code/outro.js."},
        {json::Array {element("code/intro.js", good), element("code/outro.js", good),
             element("scenes/intro.json", good)},
            "Project and scene JSON are editor-owned. Edit executable code only."},
        {json::Array {element("code/intro.js", good), element("code/outro.js", good),
             element("code/missing.js", good)},
            "Only existing scene code files can be edited here. New scenes are created exclusively by the "
            "creative-director pipeline."},
    };
    for (const auto& [writes, message] : cases)
        EXPECT_EQ(error_of(args({{"action", "writeScenes"}, {"writes", writes}})), message) << message;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(revision(), 0u);
}

TEST_F(ProjectFsMutation, ReplaceCountsExactOccurrencesAndReplacesTheFirstOrAll)
{
    // The test text puts three ticks and a run of three a's into otherwise valid source, so
    // counting and overlap can both be checked on a file that keeps loading.
    write("code/intro.js", pixi_source("tick tick tick aaa"));
    start(FrontEnd::Answers);
    const auto replace = [&](const std::string& old_text, const std::string& new_text, bool all) {
        return call(args({{"action", "replace"}, {"path", "code/intro.js"}, {"oldText", old_text},
            {"newText", new_text}, {"replaceAll", all}}));
    };

    // occurrencesFound counts what was there before the change, so replacing only the first still
    // reports 3 found and 1 replaced.
    const json::Value first = replace("tick", "tock", false);
    EXPECT_THAT(keys(first),
        ElementsAre("ok", "action", "revision", "changedPaths", "projectStatus", "recoveredSceneIds",
            "editorDiagnostics", "occurrencesFound", "occurrencesReplaced"));
    EXPECT_EQ(first.find("occurrencesFound")->as_unsigned(), 3u);
    EXPECT_EQ(first.find("occurrencesReplaced")->as_unsigned(), 1u);
    EXPECT_EQ(read("code/intro.js"), pixi_source("tock tick tick aaa"));

    const json::Value all = replace("tick", "tock", true);
    EXPECT_EQ(all.find("occurrencesFound")->as_unsigned(), 2u);
    EXPECT_EQ(all.find("occurrencesReplaced")->as_unsigned(), 2u);
    EXPECT_EQ(read("code/intro.js"), pixi_source("tock tock tock aaa"));

    // Matches do not overlap. In "aaa" the first "aa" uses up two letters and the one left cannot
    // match, so one is found and the result is "ba".
    EXPECT_EQ(replace("aa", "b", true).find("occurrencesFound")->as_unsigned(), 1u);
    EXPECT_EQ(read("code/intro.js"), pixi_source("tock tock tock ba"));
    // Replacing text with itself changes no byte but still counts as a kept mutation, which brings
    // the revision to 4.
    EXPECT_EQ(replace("ba", "ba", false).find("action")->as_string(), "replace");
    EXPECT_EQ(revision(), 4u);

    // An empty newText is a valid way to delete, so the complaint here is about oldText. Leaving
    // newText out altogether, as further down, is an error.
    EXPECT_EQ(error_of(R"({"action":"replace","path":"code/intro.js","oldText":"zzz","newText":""})"),
        "oldText was not found exactly in the file.");
    EXPECT_EQ(error_of(R"({"action":"replace","path":"code/intro.js","oldText":"","newText":"x"})"),
        "oldText cannot be empty.");
    EXPECT_EQ(error_of(R"({"action":"replace","path":"code/intro.js","oldText":"x"})"),
        "newText is required for this action.");
    // Renaming the entry function everywhere makes the scene unloadable, so a replace goes through
    // the same rollback as a write.
    EXPECT_THAT(
        error_of(
            R"({"action":"replace","path":"code/intro.js","oldText":"drawPixiFrame","newText":"x","replaceAll":true})"),
        StartsWith("The write was rolled back because it would make the project invalid: "));
    EXPECT_EQ(read("code/intro.js"), pixi_source("tock tock tock ba"));
    EXPECT_EQ(revision(), 4u);
}

TEST_F(ProjectFsMutation, TheGuardRefusesAStaleSceneAndBuildsOnlyOnTheRunsOwnWrites)
{
    start(FrontEnd::Answers);
    const std::string current = read("code/intro.js");
    const auto guarded = [&](std::string hash) {
        // The restricted copy is complete before emplace destroys the old tool. The copy goes on
        // with the same project and revision counter.
        tool.emplace(agent_fs::ProjectFsTool(*tool).restrict_to_scene_edit("code/intro.js", std::move(hash)));
    };

    // The hash belongs to some other text, so the file on disk does not match what the preview was
    // made from.
    guarded(three_materializer::code_hash("what the preview was made from"));
    EXPECT_EQ(error_of(write_args("code/intro.js", pixi_source("stale"))),
        "The selected scene changed after the canvas preview was created. Stop this edit, inspect the "
        "current "
        "canvas, and try again.");
    // Another path is refused for being another path, whatever state the selected scene is in.
    EXPECT_EQ(error_of(write_args("code/outro.js", pixi_source("elsewhere"))),
        "This selected-scene run may modify only code/intro.js. A write to code/outro.js was rejected.");
    EXPECT_EQ(read("code/intro.js"), current);
    EXPECT_EQ(revision(), 0u);

    // Now the hash matches the file, so the first write is let through.
    guarded(three_materializer::code_hash(current));
    ASSERT_TRUE(call(write_args("code/intro.js", pixi_source("first"))).is_object());
    // The file no longer hashes to the preview's code: the run builds on its own write.
    const json::Value second = call(args(
        {{"action", "replace"}, {"path", "code/intro.js"}, {"oldText", "first"}, {"newText", "second"}}));
    ASSERT_TRUE(second.is_object()) << json::to_compact(second);
    EXPECT_EQ(read("code/intro.js"), pixi_source("second"));
    EXPECT_EQ(revision(), 2u);

    // Another window saves the scene between two of the run's writes: the next write is refused;
    // a save of the run's own outside the tool does not make the other window's code the run's.
    const std::string theirs = pixi_source("saved by another window");
    // Goes straight to disk, so the tool does not learn of it; value() throws if the save itself
    // fails.
    project::atomic_write(root / "code/intro.js", theirs).value();
    EXPECT_THAT(error_of(write_args("code/intro.js", pixi_source("third"))),
        StartsWith("The selected scene changed after the canvas preview was created."));
    // The text recorded as the run's own differs from what is on disk. The guard compares
    // contents, so recording a save does not approve whatever the file now holds.
    tool->accept_own_scene_save("code/intro.js", pixi_source("the run's own save"));
    EXPECT_THAT(error_of(write_args("code/intro.js", pixi_source("fourth"))),
        StartsWith("The selected scene changed after the canvas preview was created."));
    EXPECT_EQ(read("code/intro.js"), theirs);
    EXPECT_EQ(revision(), 2u);
}

// No scene guard is set here. The tool remembers what the run last read or wrote for each path and
// refuses a mutation once the file holds something else.
TEST_F(ProjectFsMutation, AWriteMadeFromARunsReadIsRefusedOnceAnotherChangeSavedTheFile)
{
    start(FrontEnd::Answers);
    // The sentence names the scene by its title, Intro, and not by its path.
    const std::string left_to_them
        = "Another change saved scene Intro during this run, so it was left as that change made it.";
    const std::string theirs = pixi_source("saved by another window");
    const auto replace_args = [](const std::string& old_text, const std::string& new_text) {
        return args(
            {{"action", "replace"}, {"path", "code/intro.js"}, {"oldText", old_text}, {"newText", new_text}});
    };

    // The model reads the scene; another window saves it before the model's write arrives.
    ASSERT_TRUE(call(args({{"action", "read"}, {"path", "code/intro.js"}})).is_object());
    write("code/intro.js", theirs);
    EXPECT_EQ(error_of(write_args("code/intro.js", pixi_source("from the old read"))), left_to_them);
    // The oldText is present in the other window's version, so the replace would have applied. It
    // is refused because the run has not seen that version.
    EXPECT_EQ(error_of(replace_args("saved by another window", "patched")), left_to_them);
    EXPECT_EQ(read("code/intro.js"), theirs);
    EXPECT_EQ(revision(), 0u);
    EXPECT_EQ(tool->scenes_left_to_another_change(), std::vector<std::string> {"Intro"});
    // A refused attempt must not be recorded as the run's own write, nor show up among the changed
    // paths.
    EXPECT_FALSE(tool->own_writes()->last_hash("code/intro.js"));
    EXPECT_TRUE((*changed_paths->lock())->empty());

    // The repair prompt gives the model the other window's code: a write made from it goes ahead,
    // and the scene is the run's again.
    tool->note_read("code/intro.js", theirs);
    ASSERT_TRUE(call(write_args("code/intro.js", pixi_source("repaired"))).is_object());
    EXPECT_EQ(read("code/intro.js"), pixi_source("repaired"));
    // A successful write takes the scene off the list of those left to others.
    EXPECT_TRUE(tool->scenes_left_to_another_change().empty());

    // After the run's own write, another save in between is refused again, a replace too.
    write("code/intro.js", theirs);
    // The comparison is now with the run's own last write, "repaired", which the file no longer
    // holds.
    EXPECT_EQ(error_of(replace_args("saved by another window", "patched")), left_to_them);
    EXPECT_EQ(read("code/intro.js"), theirs);

    // A file the run never read nor wrote: nothing to compare with.
    ASSERT_TRUE(call(write_args("code/outro.js", pixi_source("fresh"))).is_object());
    // Two writes were kept, the repaired intro and the fresh outro; the three refusals did not
    // count.
    EXPECT_EQ(revision(), 2u);
}

} // namespace
} // namespace agent_fs_test
