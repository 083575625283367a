// A cloud reply is read with a limit on its values: a body of small values past it is refused in
// the request layer's own failure shapes before its tree is built (an invalid response for a 2xx
// reply, the status text for an error body), and a reply at the limit is read whole.

#include "cloud/account/request.h"
#include "support/json_texts.h"
#include "support/raw_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using test_support::RawServer;

namespace {

Result<json::Value> get_from(int status, std::string_view reason, const std::string& body)
{
    RawServer server([&](int fd, const std::string&) {
        RawServer::send_all(fd, RawServer::json_reply(status, reason, body));
    });
    return cloud::send_json<json::Value>(
        {"GET", server.origin() + "/desktop/v1/x", std::nullopt, std::nullopt});
}

// The limit the texts name.
constexpr size_t reply_values = 1024 * 1024;

} // namespace

TEST(CloudReplyValues, AReplyPastTheLimitIsAnInvalidResponseThatNamesTheLimit)
{
    // The array and limit - 1 zeros are read; one more zero is the value past the limit, after "["
    // and limit - 1 times "0,".
    const auto within = get_from(200, "OK", test_support::json_array_of_zeros(reply_values - 1));
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->as_array().size(), reply_values - 1);

    const auto past = get_from(200, "OK", test_support::json_array_of_zeros(4 * reply_values));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(),
        fmt::format(
            "Cloud returned an invalid response: more values than the limit of {} at line 1 column {}",
            reply_values, 2 * reply_values));
}

TEST(CloudReplyValues, AnErrorBodyPastTheLimitFailsWithTheStatusText)
{
    const std::string body
        = R"({"x":)" + test_support::json_array_of_zeros(reply_values) + R"(,"message":"Down."})";
    const auto failed = get_from(503, "Service Unavailable", body);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Cloud request failed with 503 Service Unavailable.");

    const auto small = get_from(503, "Service Unavailable", R"({"x":[0,0],"message":"Down."})");
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "Down.");
}
