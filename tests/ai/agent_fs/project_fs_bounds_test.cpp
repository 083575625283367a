// The bounds of the reading actions' replies: a search over a file of very many matching lines
// and a listing over very many files give what the model can take, and say what they left out.

#include "ai/agent_fs/result_bounds.h"
#include "project_fs_fixture.h"

#include <fstream>
#include <gmock/gmock.h>

namespace agent_fs_test {
namespace {

using ::testing::HasSubstr;

class ProjectFsBounds : public ProjectFsFixture {
protected:
    void SetUp() override
    {
        ProjectFsFixture::SetUp();
        add_scene("Intro");
        start();
    }

    // The reply text the model receives for `arguments`, and that text read back.
    struct Received {
        std::string text;
        json::Value value;
    };
    Received receive(const std::string& arguments)
    {
        auto text = static_cast<llm::Tool&>(*tool).call(arguments);
        EXPECT_TRUE(text) << text.error();
        if (!text) return {};
        auto value = json::parse(*text).value();
        return {std::move(*text), std::move(value)};
    }

    // `count` empty files named `prefix` and a number, in `folder` below the project.
    void make_files(const std::string& folder, const std::string& prefix, size_t count) const
    {
        fs::create_directories(root / folder);
        for (size_t i = 0; i < count; ++i)
            std::ofstream(root / folder / (prefix + std::to_string(i)));
    }
};

// Room for the reply's own keys and note beside its matches or entries.
constexpr size_t reply_framing = 1024;

// The member `key` of `reply` as compact JSON, or "(absent)".
std::string member(const json::Value& reply, std::string_view key)
{
    const json::Value* found = reply.find(key);
    return found ? json::to_compact(*found) : "(absent)";
}

TEST_F(ProjectFsBounds, ASearchOverVeryManyMatchingLinesReturnsItsBoundAndCountsTheRest)
{
    struct Case {
        const char* name;
        std::string line; // every line of the file
        size_t lines;
        bool count_bound; // the bound of matches binds before that of bytes
    };
    const Case cases[] = {
        {"short lines", "a", 300'000, true},
        // Each line cut to its bound still spells six bytes per character in JSON.
        {"long lines of control characters", "a" + std::string(2000, '\x01'), 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t lines = c.lines;
        std::string text;
        text.reserve(lines * (c.line.size() + 1));
        for (size_t i = 0; i < lines; ++i)
            text.append(c.line).push_back('\n');
        write("code/data.txt", text);

        const Received reply = receive(R"({"action":"search","query":"a","path":"code/data.txt"})");
        ASSERT_TRUE(reply.value.is_object()) << reply.text.substr(0, 200);
        const auto& matches = reply.value.find("matches")->as_array();
        if (c.count_bound)
            EXPECT_EQ(matches.size(), agent_fs::max_search_matches);
        else
            EXPECT_LT(matches.size(), agent_fs::max_search_matches);
        ASSERT_FALSE(matches.empty());
        EXPECT_EQ(member(reply.value, "truncated"), "true");
        EXPECT_EQ(member(reply.value, "moreMatches"), std::to_string(lines - matches.size()));
        EXPECT_THAT(member(reply.value, "note"), HasSubstr("more were not returned"));
        EXPECT_LE(reply.text.size(), agent_fs::max_result_bytes + reply_framing);
        for (size_t at = 0; at < matches.size(); ++at) {
            EXPECT_EQ(matches[at].find("line")->as_unsigned(), at + 1);
            EXPECT_LE(matches[at].find("text")->as_string().size(), agent_fs::max_match_text_bytes);
        }
        EXPECT_EQ(
            matches[0].find("textTruncated") != nullptr, c.line.size() > agent_fs::max_match_text_bytes);
    }
}

TEST_F(ProjectFsBounds, AListingOverVeryManyFilesStopsAtItsBound)
{
    struct Case {
        const char* name;
        std::string folder;
        std::string prefix;
        size_t files;
        bool count_bound;
    };
    const Case cases[] = {
        {"many short names", "code/many", "f", 20'000, true},
        // Fewer files than the bound of entries, whose names pass the bound of bytes first.
        {"long names", "code/long", std::string(200, 'n'), agent_fs::max_listed_entries - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_files(c.folder, c.prefix, c.files);
        for (const bool recursive : {false, true}) {
            SCOPED_TRACE(recursive ? "recursive" : "one level");
            const Received reply
                = receive(args({{"action", "list"}, {"path", c.folder}, {"recursive", recursive}}));
            ASSERT_TRUE(reply.value.is_object()) << reply.text.substr(0, 200);
            const auto& entries = reply.value.find("entries")->as_array();
            if (c.count_bound)
                EXPECT_EQ(entries.size(), agent_fs::max_listed_entries);
            else
                EXPECT_LT(entries.size(), c.files);
            EXPECT_EQ(member(reply.value, "truncated"), "true");
            EXPECT_THAT(member(reply.value, "note"), HasSubstr("more were not listed"));
            EXPECT_LE(reply.text.size(), agent_fs::max_result_bytes + reply_framing);
            std::vector<std::string> paths;
            for (const auto& entry : entries)
                paths.push_back(entry.find("path")->as_string());
            EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
        }
    }

    // A search walks no further than a listing would, and says so.
    const Received searched = receive(R"({"action":"search","query":"needle"})");
    ASSERT_TRUE(searched.value.is_object()) << searched.text.substr(0, 200);
    EXPECT_EQ(member(searched.value, "truncated"), "true");
    EXPECT_EQ(member(searched.value, "moreMatches"), "0");
    EXPECT_THAT(member(searched.value, "note"), HasSubstr("files past them were not read"));

    // A folder within the bounds is listed whole, without a mark.
    const Received small = receive(R"({"action":"list","path":"code/many/f1"})");
    EXPECT_EQ(member(small.value, "truncated"), "(absent)");
}

} // namespace
} // namespace agent_fs_test
