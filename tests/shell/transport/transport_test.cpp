/*
 * Pins down the small functions that turn a page's request into a call: paths are percent-decoded
 * into command names or file paths, bodies become JSON or raw bytes by content type, and channel
 * references become numeric ids. It also covers the script that carries a message back to the page
 * and the check of which origin a request came from. Each function is called directly with
 * literals, so the tests share no state and can run in any order.
 */
#include "shell/transport/transport.h"

#include <gtest/gtest.h>
#include <string>

using namespace shell;

TEST(PercentDecode, DecodesEscapesByteForByteAndKeepsBrokenOnes)
{
    struct Case {
        std::string_view in;
        std::string out;
    };
    // An escape yields one byte, not one character, so %E2%80%94 gives three bytes. A percent sign
    // without two hex digits after it is kept, and decoding resumes at the very next character: in
    // "%%41" the first percent stays and "%41" becomes "A". The NUL case needs its explicit length
    // of 2, or the expected string would be empty.
    const Case cases[] = {
        {"get_telemetry_status", "get_telemetry_status"},
        {"plugin%3Awindow%7Cclose", "plugin:window|close"},
        {"a%2db", "a-b"},
        {"%E2%80%94", "\xE2\x80\x94"},
        {"%00x", std::string("\0x", 2)},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz1", "%zz1"},
        {"%%41", "%A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(CommandFromPath, DropsTheLeadingSlashAndDecodesTheName)
{
    EXPECT_EQ(command_from_path("/plugin%3Adialog%7Copen"), "plugin:dialog|open");
    EXPECT_EQ(command_from_path("/get%20x"), "get x");
    EXPECT_EQ(command_from_path(""), "");
}

TEST(AssetPathFromUriPath, AcceptsTheLeadingSlashEncodedOrNot)
{
    // One slash is dropped before decoding, so "/%2Fhome" gives "/home". With a plain path that
    // same slash is the root of the path and has to be in the result.
    EXPECT_EQ(asset_path_from_uri_path("/%2Fhome%2Fme%2Fa%20b.png"), "/home/me/a b.png");
    EXPECT_EQ(asset_path_from_uri_path("/home/me/a.png"), "/home/me/a.png");
    EXPECT_EQ(asset_path_from_uri_path("/"), "/");
}

TEST(CallBody, OctetStreamStaysBytesWhateverItsParameters)
{
    for (std::string_view type :
        {"application/octet-stream", "Application/Octet-Stream; charset=x", " application/octet-stream "}) {
        // The JSON-looking text is 16 characters and the 0xff byte makes 17, so the size check
        // below shows that nothing was cut or converted.
        auto body = call_body(type, std::string("{\"not\":\"parsed\"}\xff", 17));
        ASSERT_TRUE(body) << type;
        ASSERT_TRUE(std::holds_alternative<std::string>(*body)) << type;
        EXPECT_EQ(std::get<std::string>(*body).size(), 17u);
    }
}

TEST(CallBody, AnythingElseIsParsedAsJsonWithTheLastRepeatedKeyWinning)
{
    auto body = call_body("application/json", R"({"a":1,"a":2})");
    ASSERT_TRUE(body);
    const auto& value = std::get<json::Value>(*body);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.as_object().size(), 1u);
    EXPECT_EQ(value.find("a")->as_unsigned(), 2u);

    auto plain = call_body("text/plain", "[true]");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::get<json::Value>(*plain).is_array());
}

TEST(CallBody, AnEmptyJsonBodyIsTheEmptyArgumentObject)
{
    auto body = call_body("", "");
    ASSERT_TRUE(body);
    EXPECT_TRUE(std::get<json::Value>(*body).is_object());
    EXPECT_TRUE(std::get<json::Value>(*body).as_object().empty());
}

TEST(CallBody, InvalidJsonFailsWithTheReadersText)
{
    auto body = call_body("application/json", "{\"a\":");
    ASSERT_FALSE(body);
    // The input has five characters, and the column names the last one read, the colon.
    EXPECT_EQ(body.error(), "EOF while parsing a value at line 1 column 5");
}

TEST(ChannelId, ReadsTheDecimalIdOfAChannelReference)
{
    auto id = channel_id(json::Value("__CHANNEL__:42"));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 42u);
}

TEST(ChannelId, RefusesEverythingThatIsNotAChannelReference)
{
    // Only the exact prefix followed by a positive decimal number that fits is accepted. The list
    // covers no digits, zero, a sign, trailing text, a space, a number above the 64-bit maximum of
    // 18446744073709551615, a prefix in the wrong case, a missing prefix, and values that are not
    // strings.
    const json::Value refused[] = {
        json::Value("__CHANNEL__:"),
        json::Value("__CHANNEL__:0"),
        json::Value("__CHANNEL__:-1"),
        json::Value("__CHANNEL__:1x"),
        json::Value("__CHANNEL__: 1"),
        json::Value("__CHANNEL__:99999999999999999999999"),
        json::Value("__channel__:1"),
        json::Value("1"),
        json::Value(1u),
        json::Value(),
    };
    for (const auto& value : refused)
        EXPECT_FALSE(channel_id(value));
}

TEST(ChannelScript, CallsThePageHookWithTheIdAndTheMessage)
{
    // The message is pasted in unquoted, so the page receives an object rather than a string; it
    // must already be JSON text.
    EXPECT_EQ(channel_script(7, R"({"k":"v"})"), R"(window.__KESTROVAN_CHANNEL__(7, {"k":"v"}))");
}

TEST(FromAppOrigin, TheOriginHeaderDecidesWhenPresent)
{
    const std::string own = "kestrovan://localhost";
    const std::string other = "https://evil.example";
    const std::string other_port = "kestrovan://localhost:1";
    // Header and page address disagree in these checks, which shows that the address is not
    // consulted once a header is given.
    EXPECT_TRUE(from_app_origin(&own, "https://evil.example/"));
    EXPECT_FALSE(from_app_origin(&other, "kestrovan://localhost/index.html"));
    EXPECT_FALSE(from_app_origin(&other_port, "kestrovan://localhost/index.html"));
}

TEST(FromAppOrigin, WithoutAnOriginHeaderThePagesAddressDecides)
{
    EXPECT_TRUE(from_app_origin(nullptr, "kestrovan://localhost/index.html"));
    EXPECT_TRUE(from_app_origin(nullptr, "kestrovan://localhost/"));
    // A slash must follow the host directly. Matching the bare host as a prefix would also let
    // "localhostx" through.
    EXPECT_FALSE(from_app_origin(nullptr, "kestrovan://localhost"));
    EXPECT_FALSE(from_app_origin(nullptr, "kestrovan://localhost.evil/index.html"));
    EXPECT_FALSE(from_app_origin(nullptr, "kestrovan://localhostx/"));
    EXPECT_FALSE(from_app_origin(nullptr, ""));
}

TEST(BuiltinName, SplitsFacilityAndOperation)
{
    auto name = builtin_name("plugin:window|start_dragging");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->facility, "window");
    EXPECT_EQ(name->operation, "start_dragging");
    EXPECT_FALSE(builtin_name("get_telemetry_status"));
    EXPECT_FALSE(builtin_name("Plugin:window|close"));
    // The prefix alone makes a name a built-in; without a bar the operation is empty instead of
    // the split failing.
    auto bare = builtin_name("plugin:window");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->operation, "");
}
