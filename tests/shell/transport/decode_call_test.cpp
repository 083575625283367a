/*
 * Checks that a command name, a content type and body bytes become one decoded call or an error
 * text. The content type picks which alternative of the body variant is filled, and the name
 * decides whether a built-in part is present.
 */
#include "platform/json/reader.h"
#include "shell/transport/transport.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using shell::decode_call;

TEST(DecodeCall, ACommandTakesItsJsonArgumentsOrItsRawBytes)
{
    auto json_call = decode_call("open_project", "application/json", R"({"path":"/p"})");
    ASSERT_TRUE(json_call) << json_call.error();
    EXPECT_EQ(json_call->command, "open_project");
    EXPECT_FALSE(json_call->builtin);
    EXPECT_EQ(std::get<json::Value>(json_call->body), json::parse(R"({"path":"/p"})").value());

    // The length is passed because the first byte is NUL: built from the literal alone, the string
    // would be empty. The bytes are not JSON either, so only a body kept raw can match.
    const std::string bytes("\x00\xff{", 3);
    auto raw_call = decode_call("export_frame", "Application/Octet-Stream; x=1", bytes);
    ASSERT_TRUE(raw_call) << raw_call.error();
    EXPECT_EQ(std::get<std::string>(raw_call->body), bytes);
}

TEST(DecodeCall, ABuiltInCallIsSplitAndTakesOnlyJson)
{
    auto call = decode_call("plugin:dialog|open", "", "");
    ASSERT_TRUE(call) << call.error();
    ASSERT_TRUE(call->builtin);
    EXPECT_EQ(call->builtin->facility, "dialog");
    EXPECT_EQ(call->builtin->operation, "open");
    EXPECT_EQ(std::get<json::Value>(call->body), json::Value(json::Object {}));

    // The body is valid JSON, so the refusal comes from its content type alone.
    auto raw = decode_call("plugin:dialog|open", "application/octet-stream", "{}");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), "plugin:dialog|open takes JSON arguments.");
}

TEST(DecodeCall, ABodyThatIsNotJsonFailsWithTheReadersTextBeforeTheBuiltInCheck)
{
    for (const char* command : {"save_project", "plugin:dialog|open"}) {
        auto call = decode_call(command, "application/json", "{\"a\":");
        ASSERT_FALSE(call) << command;
        EXPECT_EQ(call.error(), json::parse("{\"a\":").error()) << command;
    }
}

} // namespace
