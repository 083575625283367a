#pragma once

// What a test reads from a command driver's replies and how it ends one: the outcome of a call, its
// value, the project opened in it, a kill as a crash would, or a clean end.

#include "platform/json/writer.h"
#include "support/invoke_front_end.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace test_support {

// The reply's error text, "(ok)" for a reply, or what arrived instead.
inline std::string outcome(InvokeFrontEnd& driver, const std::string& id)
{
    const auto line = driver.reply(id);
    if (!line) return "(no reply)";
    if (const json::Value* error = line->find("error")) return error->as_string();
    if (line->find("reply")) return "(ok)";
    return "(no reply) " + json::to_compact(*line);
}

// The reply's value; null when the call failed or never answered.
inline json::Value reply_value(InvokeFrontEnd& driver, const std::string& id)
{
    const auto line = driver.reply(id);
    const json::Value* reply = line ? line->find("reply") : nullptr;
    return reply ? *reply : json::Value();
}

inline void open_in(InvokeFrontEnd& driver, const std::filesystem::path& root)
{
    driver.send("open", "open_project", json::Object {{"projectPath", root.string()}});
    ASSERT_EQ(outcome(driver, "open"), "(ok)") << driver.err();
}

inline void kill_and_wait(InvokeFrontEnd& driver)
{
    driver.kill_now();
    ASSERT_TRUE(driver.wait_exit());
}

// The driver finishes what it runs and exits.
inline void finish(InvokeFrontEnd& driver)
{
    driver.close_input();
    EXPECT_TRUE(driver.wait_exit());
}

} // namespace test_support
