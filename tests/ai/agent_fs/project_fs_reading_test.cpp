// Paths from the model to files of the project, and the reading actions over a real project.

#include "project_fs_fixture.h"

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace agent_fs_test {
namespace {

using agent_fs::RootAllowed;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Unlike the mutation tests, these start the tool during set-up. Files, links and pipes that a
// test adds afterwards are still seen, because the tool looks at the disk on each call.
class ProjectFsReading : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        add_scene("Intro");
        add_scene("Outro");
        start();
    }

    // An error comes back with a leading "!" so that successes and refusals fit one table of
    // strings. An absolute path begins with "/", so the two cannot be confused.
    std::string resolved(std::string_view text, RootAllowed allowed = RootAllowed::No)
    {
        auto path = tool->resolve(text, allowed);
        if (!path) return "!" + path.error();
        return path->string();
    }

    // Flattens each entry to "path kind". A reply that is not an object becomes one element with
    // its JSON, so the failed comparison shows the tool's error.
    std::vector<std::string> listed(const json::Value& reply)
    {
        std::vector<std::string> paths;
        if (!reply.is_object()) return {json::to_compact(reply)};
        for (const auto& entry : reply.find("entries")->as_array())
            paths.push_back(entry.find("path")->as_string() + " " + entry.find("kind")->as_string());
        return paths;
    }

    // Flattens each match to "path:line:text", with the same treatment of an error reply as in
    // listed().
    std::vector<std::string> matches(const json::Value& reply)
    {
        std::vector<std::string> found;
        if (!reply.is_object()) return {json::to_compact(reply)};
        for (const auto& match : reply.find("matches")->as_array())
            found.push_back(match.find("path")->as_string() + ":"
                + std::to_string(match.find("line")->as_unsigned()) + ":" + match.find("text")->as_string());
        return found;
    }

    // A folder beyond the project root for links to point at. As a member it exists until the test
    // is over.
    test_support::TempDir outside;
};

TEST_F(ProjectFsReading, PathsResolveInsideTheProjectOrFailWithTheirSentence)
{
    // One link leads out of the project and the other back into it, so a path has to be judged by
    // where it ends up and not by containing a link.
    fs::create_symlink(outside.path(), root / "out");
    fs::create_symlink(root / "code", root / "alias");
    const std::string code = (root / "code/intro.js").string();
    // Any ".." that would be needed to follow the path is refused, even in code/../code/intro.js,
    // which would land inside again. An absolute path is refused even when it names a project
    // file. A path need not exist to resolve: code/new/deeper.js has no parent folder yet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"code/intro.js", code},
        {"  code/intro.js\t", code},
        {"./code/intro.js", code},
        {"code//intro.js", code},
        {"code/./intro.js", code},
        {"alias/intro.js", code},
        {"code/new/deeper.js", (root / "code/new/deeper.js").string()},
        {"code/../code/intro.js", "!Path code/../code/intro.js is outside the active project."},
        {"..", "!Path .. is outside the active project."},
        {"code/..", "!Path code/.. is outside the active project."},
        {"/etc/passwd", "!Project filesystem paths must be relative to the active project."},
        {(root / "code/intro.js").string(),
            "!Project filesystem paths must be relative to the active project."},
        {"out/x.js", "!Path out/x.js resolves outside the active project."},
        {"out", "!Path out resolves outside the active project."},
        {"", "!Choose a path below the project root."},
        {" . ", "!Choose a path below the project root."},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(resolved(text), expected) << text;
    // An empty path and "." both mean the root, but only for callers that say the root is
    // acceptable.
    EXPECT_EQ(resolved("", RootAllowed::Yes), root.string());
    EXPECT_EQ(resolved(".", RootAllowed::Yes), root.string());
    EXPECT_EQ(tool->relative(root), "");
    EXPECT_EQ(tool->relative(root / "code" / "intro.js"), "code/intro.js");
}

// With code/linked pointing at assets, following it would add assets/pic.txt to the recursive
// listing; the link has to appear as a single entry instead.
TEST_F(ProjectFsReading, ListingShowsOneLevelSortedAndNeverFollowsLinks)
{
    fs::create_symlink(root / "assets", root / "code" / "linked");
    write("assets/pic.txt", "hello");
    // Without a path the listing covers the code folder, and "." gives the same entries in the
    // recursive call below.
    EXPECT_THAT(listed(call(R"({"action":"list"})")),
        ElementsAre("code/intro.js file", "code/linked symlink", "code/outro.js file"));
    EXPECT_THAT(listed(call(R"({"action":"list","recursive":true,"path":"."})")),
        ElementsAre("code/intro.js file", "code/linked symlink", "code/outro.js file"));
    // Listing a file gives that file as the only entry.
    EXPECT_THAT(
        listed(call(R"({"action":"list","path":"code/intro.js"})")), ElementsAre("code/intro.js file"));
    const auto top = listed(call(R"({"action":"list","path":""})"));
    EXPECT_THAT(top, ::testing::Contains("project.json file"));
    EXPECT_THAT(top, ::testing::Contains("scenes directory"));
    EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));

    // A symbolic link is listed with its own size, not its target's.
    const json::Value code = call(R"({"action":"list"})");
    ASSERT_TRUE(code.is_object());
    // Second in sorted order, between intro.js and outro.js.
    const json::Value& linked = code.find("entries")->as_array().at(1);
    // The size of a symbolic link is the length of the target path stored in it. The link was made
    // with an absolute path, so that is the length of the full text.
    EXPECT_EQ(linked.find("sizeBytes")->as_unsigned(), (root / "assets").string().size());

    // stat follows a link to what it names; a link that names nothing is described itself.
    EXPECT_EQ(call(R"({"action":"stat","path":"code/linked"})").find("path")->as_string(), "assets");
    // The target is never created, so there is nothing to follow and the link's own kind and size
    // are reported.
    fs::create_symlink(root / "code" / "gone.js", root / "code" / "dangling");
    const json::Value dangling = call(R"({"action":"stat","path":"code/dangling"})");
    ASSERT_TRUE(dangling.is_object()) << json::to_compact(dangling);
    EXPECT_EQ(dangling.find("kind")->as_string(), "symlink");
    EXPECT_EQ(dangling.find("sizeBytes")->as_unsigned(), (root / "code" / "gone.js").string().size());
}

TEST_F(ProjectFsReading, ListingRefusesSceneMetadataAndReportsMissingFolders)
{
    // Shares its first letters with scenes but is a different folder. The refusal must compare
    // whole path components, or this one would be blocked too.
    fs::create_directories(root / "scenes-old");
    // The folder, a file in it and the form with a trailing slash all have to be recognised.
    for (const std::string path : {"scenes", "scenes/intro.json", "scenes/"})
        EXPECT_EQ(error_of(args({{"action", "list"}, {"path", path}})),
            "Scene JSON is editor-owned; list code paths instead.")
            << path;
    EXPECT_TRUE(listed(call(R"({"action":"list","path":"scenes-old"})")).empty());
    EXPECT_EQ(error_of(R"({"action":"list","path":"code/missing"})"),
        "Could not inspect code/missing: No such file or directory (os error 2)");
}

TEST_F(ProjectFsReading, StatDescribesAPathAndRefusesTheEditorsFiles)
{
    const json::Value code = call(R"({"action":"stat","path":"code"})");
    ASSERT_TRUE(code.is_object()) << json::to_compact(code);
    // The path comes first in the reply; the position is checked, not only the presence.
    EXPECT_EQ(code.as_object()[0].key, "path");
    EXPECT_EQ(code.find("kind")->as_string(), "directory");
    EXPECT_TRUE(code.find("modified")->is_unsigned());
    EXPECT_EQ(error_of(R"({"action":"stat","path":"project.json"})"),
        "Project and scene JSON are editor-owned; use the activeProject context instead.");
    EXPECT_EQ(error_of(R"({"action":"stat"})"), "path is required for this action.");
    EXPECT_EQ(error_of(R"({"action":"stat","path":"code/gone.js"})"),
        "Could not inspect code/gone.js: No such file or directory (os error 2)");
}

TEST_F(ProjectFsReading, ReadGivesTextWholeAndKeepsBinaryBytesLocal)
{
    // The length is given because the bytes include a zero, at which a plain C string would end.
    // Bytes that are not valid UTF-8 mark the file as binary, so only its size is reported.
    write("assets/logo.bin", std::string("\x89PNG\xff\xfe\0\x01", 8));
    write("assets/empty.txt", "");
    EXPECT_EQ(json::to_compact(call(R"({"action":"read","path":"assets/logo.bin"})")),
        R"({"path":"assets/logo.bin","binary":true,"sizeBytes":8,"message":"Binary bytes are kept local and are not returned as model context."})");
    // An empty file counts as text: the content is an empty string and there is no binary flag.
    EXPECT_EQ(json::to_compact(call(R"({"action":"read","path":"assets/empty.txt"})")),
        R"({"path":"assets/empty.txt","content":""})");
    const json::Value intro = call(R"({"action":"read","path":"code/intro.js"})");
    ASSERT_TRUE(intro.is_object());
    EXPECT_EQ(intro.find("content")->as_string(), read("code/intro.js"));
    // Listing accepts the root, reading does not.
    EXPECT_EQ(error_of(R"({"action":"read","path":"."})"), "Choose a path below the project root.");
    EXPECT_EQ(error_of(R"({"action":"read","path":"scenes/intro.json"})"),
        "Project and scene JSON are editor-owned; the activeProject context already contains the timeline "
        "metadata "
        "needed by the agent.");
    // Only the beginning is compared, which leaves the reason after it open.
    EXPECT_THAT(error_of(R"({"action":"read","path":"code"})"), StartsWith("Could not read code: "));
}

// A file of the project may claim far more than memory holds (a sparse file costs nothing on disk):
// the tool refuses it by the size its descriptor reports, naming the file and the limit, before a
// byte of it is read, where it once read gigabytes and kept the run waiting.
TEST_F(ProjectFsReading, AFileLargerThanTheLimitOfProjectFilesIsRefusedBeforeAnyByteIsRead)
{
    // 2 shifted left by 30 is 2 GiB, well over the limit of 48 MiB. The wide type matters, since
    // the result does not fit a signed 32-bit int.
    fs::resize_file(root / "code/intro.js", std::uintmax_t {2} << 30);
    EXPECT_THAT(error_of(R"({"action":"read","path":"code/intro.js"})"),
        AllOf(StartsWith("Could not read code/intro.js: "),
            HasSubstr("the file is larger than the 48 MiB limit")));
}

TEST_F(ProjectFsReading, AFifoAndASocketAreListedAsWhatTheyAreAndNeverRead)
{
    // Opening the FIFO to read it would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((root / "code/pipe.js").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    // Zeroing the address leaves the copied path terminated, since the copy itself adds no zero
    // byte.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root / "code/sock").string();
    // sun_path is a small fixed array. Strictly less keeps room for the terminating zero, and a
    // temporary folder with a very long name stops the test here instead of overrunning the array.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    EXPECT_THAT(listed(call(R"({"action":"list"})")),
        ElementsAre("code/intro.js file", "code/outro.js file", "code/pipe.js fifo", "code/sock socket"));
    EXPECT_EQ(call(R"({"action":"stat","path":"code/pipe.js"})").find("kind")->as_string(), "fifo");
    EXPECT_EQ(call(R"({"action":"stat","path":"code/sock"})").find("kind")->as_string(), "socket");
    EXPECT_EQ(error_of(R"({"action":"read","path":"code/pipe.js"})"),
        "Could not read code/pipe.js: not a regular file");
    EXPECT_EQ(
        error_of(R"({"action":"read","path":"code/sock"})"), "Could not read code/sock: not a regular file");
    // The write reports that it could not write and the replace that it could not read, because a
    // replace has to read the file first.
    EXPECT_EQ(error_of(R"({"action":"write","path":"code/pipe.js","content":"x"})"),
        "Could not write code/pipe.js: not a regular file");
    EXPECT_EQ(error_of(R"({"action":"replace","path":"code/pipe.js","oldText":"a","newText":"b"})"),
        "Could not read code/pipe.js: not a regular file");
    // The search passes through the folder that holds the pipe, so it returns only if it leaves
    // the pipe unopened.
    EXPECT_THAT(matches(call(R"({"action":"search","query":"drawPixiFrame"})")),
        ::testing::Each(StartsWith("code/")));
    ::close(sock);
}

TEST_F(ProjectFsReading, ToolTextsNameProjectPathsRelativeToTheProject)
{
    const std::string at = root.string();
    // The root on its own becomes ".", and every mention in a text is shortened, not just the
    // first. A sibling such as the root's name followed by "-old" stays as it is: the match has to
    // end at a separator or at the end of the name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Could not read " + at + "/code/a.js: No such file", "Could not read code/a.js: No such file"},
        {"Could not list " + at + ": Permission denied", "Could not list .: Permission denied"},
        {"Could not list " + at, "Could not list ."},
        {at + "/code is a directory.", "code is a directory."},
        {"from " + at + "/a and " + at + "/b", "from a and b"},
        {"Could not read " + at + "-old/a.js", "Could not read " + at + "-old/a.js"},
        {"Could not read /etc/passwd", "Could not read /etc/passwd"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(tool->project_relative_text(text), expected) << text;
}

TEST_F(ProjectFsReading, ReadScenesTakesOneToTwelveDistinctSceneCodePaths)
{
    // Thirteen equal paths are both too many and repeated; the sentence about the count wins.
    const std::string thirteen
        = args({{"action", "readScenes"}, {"paths", json::Array(13, json::Value("code/intro.js"))}});
    // Paths are trimmed before they are compared, so " code/intro.js " repeats the first one and a
    // path of spaces is empty. One bad path refuses the whole call, even after a good one.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {thirteen, "readScenes requires between 1 and 12 existing scene code paths."},
        {R"({"action":"readScenes"})", "readScenes requires between 1 and 12 existing scene code paths."},
        {R"({"action":"readScenes","paths":["code/intro.js"," code/intro.js "]})",
            "readScenes paths must be non-empty and unique."},
        {R"({"action":"readScenes","paths":["code/intro.js","  "]})",
            "readScenes paths must be non-empty and unique."},
        {R"({"action":"readScenes","paths":["scenes/intro.json"]})",
            "Project and scene JSON are editor-owned. Edit executable code only."},
        {R"({"action":"readScenes","paths":["code/intro.js","assets"]})",
            "Only existing scene code files can be edited here. New scenes are created exclusively by the "
            "creative-director pipeline."},
    };
    for (const auto& [text, message] : refused)
        EXPECT_EQ(error_of(text), message) << text;

    // Uniqueness is judged on the trimmed text and not on the file it resolves to.
    // "./code/intro.js" and "code/intro.js" therefore both pass, and the same file is returned
    // twice under its normal path.
    const json::Value both
        = call(R"({"action":"readScenes","paths":["./code/intro.js","code/intro.js","code/outro.js"]})");
    ASSERT_TRUE(both.is_object()) << json::to_compact(both);
    const auto& files = both.find("files")->as_array();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].find("path")->as_string(), "code/intro.js");
    EXPECT_EQ(files[1].find("path")->as_string(), "code/intro.js");
    EXPECT_EQ(files[2].find("content")->as_string(), read("code/outro.js"));
    EXPECT_EQ(both.find("instruction")->as_string(),
        "Return all repaired files together with one writeScenes call; do not write them one at a time.");
}

TEST_F(ProjectFsReading, SearchFindsEachMatchingLineOnceWithItsStoredText)
{
    write("code/notes.txt",
        "first line\r\n  Needle needle NEEDLE\r\nno match here\r\nÉCLAIR of the day\nlast needle");
    // Matches the query on both sides of bytes that are not valid UTF-8, so its absence from the
    // results shows that binary files are skipped.
    write("code/blob.bin", std::string("needle \xff\xfe needle\n", 17));
    write("code/nested/deep.txt", "needle below\n");

    EXPECT_THAT(matches(call(R"({"action":"search","query":"NEEDLE"})")),
        ElementsAre("code/nested/deep.txt:1:needle below", "code/notes.txt:2:  Needle needle NEEDLE",
            "code/notes.txt:5:last needle"));
    EXPECT_THAT(matches(call(R"({"action":"search","query":"NEEDLE","caseSensitive":true})")),
        ElementsAre("code/notes.txt:2:  Needle needle NEEDLE"));
    // Ignoring case also works for accented letters, and the path may be a single file.
    EXPECT_THAT(matches(call(R"({"action":"search","query":"éclair","path":"code/notes.txt"})")),
        ElementsAre("code/notes.txt:4:ÉCLAIR of the day"));
    EXPECT_THAT(matches(call(R"({"action":"search","query":"nothing like this"})")), ElementsAre());

    // Searching the scenes folder is allowed, although naming scenes/intro.json directly is
    // refused.
    const json::Value reply = call(R"({"action":"search","query":"Intro","path":"scenes"})");
    ASSERT_TRUE(reply.is_object()) << json::to_compact(reply);
    EXPECT_EQ(reply.find("query")->as_string(), "Intro");
    EXPECT_FALSE(reply.find("matches")->as_array().empty());
}

TEST_F(ProjectFsReading, SearchRefusesMetadataAndMissingQueries)
{
    // An absent query and an empty one have separate sentences, and a missing path is reported the
    // way list and stat report it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"action":"search","query":"x","path":"scenes/intro.json"})",
            "Search executable scene code instead of editor-owned JSON metadata."},
        {R"({"action":"search","query":"x","path":"project.json"})",
            "Search executable scene code instead of editor-owned JSON metadata."},
        {R"({"action":"search"})", "query is required for this action."},
        {R"({"action":"search","query":""})", "query cannot be empty."},
        {R"({"action":"search","query":"x","path":"code/none"})",
            "Could not inspect code/none: No such file or directory (os error 2)"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of(text), message) << text;
}

TEST_F(ProjectFsReading, AGuardedRunReadsOnlyItsSceneAndRefusesTheOtherActions)
{
    // This restriction names only the path and carries no hash, so the scene's content is not
    // compared with a preview. The short wait is there for the diagnostics request at the end.
    tool.emplace(agent_fs::ProjectFsTool(*tool)
                     .restrict_to_scene_path("code/intro.js")
                     .with_diagnostics_wait({std::chrono::milliseconds(1), std::chrono::milliseconds(1)}));
    EXPECT_TRUE(call(R"({"action":"read","path":"code/intro.js"})").is_object());
    EXPECT_EQ(error_of(R"({"action":"read","path":"code/outro.js"})"),
        "This selected-scene run may inspect only code/intro.js. A read from code/outro.js was rejected.");
    // The calls carry nothing but the action, so the guard has to answer before arguments are
    // checked; otherwise search would complain about its missing query. The word "delete" gets the
    // same sentence.
    for (const std::string action : {"list", "search", "readScenes", "writeScenes", "delete"})
        EXPECT_EQ(error_of(args({{"action", action}})),
            "This selected-scene run is atomic and may modify only its selected code file with write or "
            "replace.")
            << action;
    // Diagnostics stay available to a guarded run. Nothing has been written, so the revision is 0
    // and the answer is pending.
    EXPECT_EQ(json::to_compact(call(R"({"action":"diagnostics"})")),
        R"({"status":"pending","revision":0,"message":"The editor has not returned engine diagnostics for this revision yet. Retry diagnostics."})");
}

} // namespace
} // namespace agent_fs_test
