/*
 * Checks three parts of the bridge: finding the application's folders from environment variables,
 * looking up headers by name, and building a JSON reply. The folder tests change variables of the
 * whole process, so each row works through a guard object that puts the old values back when the
 * row ends. The header and reply tests use plain values and share no state.
 */
#include "bridge/bridge.h"
#include "bridge/config.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace {

// Sets the variables for one test and puts the process's own back after it.
class Environment {
public:
    // Passing nothing unsets the variable, which is a different case from setting it to an empty
    // text.
    void set(const char* name, std::optional<std::string> value)
    {
        // Only the first change of a name records its old value. Recording again on a second
        // change would restore the test's own value in the end.
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name);
            // The value is copied because a later setenv may change or free the text that getenv
            // points to.
            m_saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Runs on each way out of the scope, also when a failed ASSERT returns from the test early.
    ~Environment()
    {
        for (const auto& [name, value] : m_saved)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    // Holds each variable as it was before its first change; nothing means it was not set and has
    // to be unset again.
    std::map<std::string, std::optional<std::string>> m_saved;
};

} // namespace

TEST(AppFolders, EachFolderIsItsAbsoluteXdgVariableOrItsFolderUnderHome)
{
    struct Case {
        std::optional<std::string> home, config, data, cache;
        std::string expected_config, expected_data, expected_cache;
    };
    const Case cases[] = {
        {"/home/u", std::nullopt, std::nullopt, std::nullopt, "/home/u/.config", "/home/u/.local/share",
            "/home/u/.cache"},
        {"/home/u", "/x/config", "/x/data", "/x/cache", "/x/config", "/x/data", "/x/cache"},
        // A relative variable is ignored, as the XDG rules say; so is an empty one.
        {"/home/u", "relative/config", "", "/x/cache", "/home/u/.config", "/home/u/.local/share", "/x/cache"},
        // Every variable set: HOME is not needed.
        {std::nullopt, "/x/config", "/x/data", "/x/cache", "/x/config", "/x/data", "/x/cache"},
    };
    const bridge::AppConfig& config = bridge::AppConfig::build();
    for (const Case& c : cases) {
        // Declared inside the loop, so the variables are back to their old values before the next
        // row starts.
        Environment environment;
        environment.set("HOME", c.home);
        environment.set("XDG_CONFIG_HOME", c.config);
        environment.set("XDG_DATA_HOME", c.data);
        environment.set("XDG_CACHE_HOME", c.cache);
        const auto folders = bridge::AppFolders::from_environment(config);
        ASSERT_TRUE(folders) << folders.error();
        // The identifier is appended whichever way the folder was found. With HOME at /home/u and
        // no XDG_CONFIG_HOME, the result is /home/u/.config followed by the identifier.
        EXPECT_EQ(folders->config, std::filesystem::path(c.expected_config) / config.identifier);
        EXPECT_EQ(folders->data, std::filesystem::path(c.expected_data) / config.identifier);
        EXPECT_EQ(folders->cache, std::filesystem::path(c.expected_cache) / config.identifier);
    }
}

TEST(AppFolders, AFolderThatNeedsHomeFailsWhenHomeIsNotAnAbsolutePath)
{
    for (const std::optional<std::string>& home :
        {std::optional<std::string>(), std::optional<std::string>("home/u")}) {
        Environment environment;
        environment.set("HOME", home);
        environment.set("XDG_CONFIG_HOME", "/x/config");
        // Data is the one folder left without its own variable, so it alone needs HOME, and the
        // error has to name it.
        environment.set("XDG_DATA_HOME", std::nullopt);
        environment.set("XDG_CACHE_HOME", "/x/cache");
        const auto folders = bridge::AppFolders::from_environment(bridge::AppConfig::build());
        ASSERT_FALSE(folders);
        EXPECT_EQ(folders.error(),
            "Could not resolve the XDG_DATA_HOME folder: HOME is not set to an absolute path.");
    }
}

TEST(Headers, AHeaderIsFoundByItsNameInAnyCaseAndTheFirstValueWins)
{
    bridge::Headers headers;
    headers.add("Content-Type", "application/json");
    headers.add("X-Run", "first");
    headers.add("x-run", "second");
    ASSERT_NE(headers.find("content-type"), nullptr);
    EXPECT_EQ(*headers.find("content-type"), "application/json");
    EXPECT_EQ(*headers.find("X-RUN"), "first");
    // Names are compared whole: neither the beginning of a stored name nor a longer name that
    // starts with it is a match.
    EXPECT_EQ(headers.find("Content"), nullptr);
    EXPECT_EQ(headers.find("Content-Type-Extra"), nullptr);
    EXPECT_EQ(bridge::Headers().find("x-run"), nullptr);
}

TEST(Reply, AJsonReplyIsTheCompactText)
{
    const bridge::Reply reply = bridge::Reply::json(json::Value(json::Object {{"a", "b"}}));
    EXPECT_EQ(reply.kind, bridge::Reply::Kind::Json);
    EXPECT_EQ(reply.data, R"({"a":"b"})");
}
