#include "model/agent_text_stream.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr std::string_view streamed_key = "sk-ant-api03-Xw7Lp2Qz9Rk4Tn6Vb1Hy8Jd5";

// The text of a text piece in the object or the array form; `kinds` gets its tag.
std::string text_of_sent(const json::Value& event, std::vector<std::string>& kinds)
{
    const bool array = event.is_array();
    kinds.push_back(array ? event.as_array()[0].as_string() : event.find("type")->as_string());
    if (kinds.back() != "textDelta") return {};
    return array ? event.as_array()[1].as_string() : event.find("delta")->as_string();
}

} // namespace

TEST(AgentTextStream, TheCloudsEventsAreScrubbedAsTheTypedEventsAreAndKeepTheirForm)
{
    const crypto::SecretString key(streamed_key);
    const std::string head(streamed_key.substr(0, 10));
    const std::string rest(streamed_key.substr(10));
    const std::string pieces[] = {"Key: " + head, rest.substr(0, 4), rest.substr(4) + " ok, and ", head};

    model::AgentTextStream typed;
    model::AgentTextStream cloud;
    std::string typed_text;
    std::string cloud_text;
    std::vector<std::string> typed_kinds;
    std::vector<std::string> cloud_kinds;
    for (size_t i = 0; i < std::size(pieces); ++i) {
        for (const auto& event : typed.pass({model::AgentStreamEvent::TextDelta {pieces[i]}})) {
            typed_kinds.emplace_back(event.tag());
            typed_text += std::get<model::AgentStreamEvent::TextDelta>(event.data).delta;
        }
        // The cloud's rows alternate between the object form, with a member of their own, and
        // the array form; each piece sent keeps its row's form.
        const json::Value row = i % 2 == 0
            ? json::Value(json::Object {{"seq", i}, {"type", "textDelta"}, {"delta", pieces[i]}})
            : json::Value(json::Array {"textDelta", pieces[i]});
        for (const json::Value& event : cloud.pass(row)) {
            EXPECT_EQ(event.is_array(), row.is_array());
            if (event.is_object()) EXPECT_EQ(event.find("seq")->as_unsigned(), i);
            cloud_text += text_of_sent(event, cloud_kinds);
        }
    }
    // Cut alike; the key's first bytes at the end wait, as they could be the key.
    EXPECT_EQ(typed_kinds, cloud_kinds);
    EXPECT_EQ(typed_text, cloud_text);
    EXPECT_TRUE(std::string_view("Key: [redacted] ok, and ").starts_with(cloud_text)) << cloud_text;

    // Another kind of event, or a text piece without a string, has what was held go first, as a
    // piece in the typed event's form.
    const auto typed_out = typed.pass({model::AgentStreamEvent::Usage {}});
    ASSERT_EQ(typed_out.size(), 2u);
    typed_text += std::get<model::AgentStreamEvent::TextDelta>(typed_out[0].data).delta;
    const auto cloud_out = cloud.pass(json::parse(R"({"type":"textDelta","delta":7})").value());
    ASSERT_EQ(cloud_out.size(), 2u);
    cloud_text += text_of_sent(cloud_out[0], cloud_kinds);
    EXPECT_EQ(json::to_compact(cloud_out[1]), R"({"type":"textDelta","delta":7})");
    EXPECT_EQ(typed_out[0].body(), json::to_compact(cloud_out[0]));
    EXPECT_EQ(typed_text, "Key: [redacted] ok, and [redacted]");
    EXPECT_EQ(cloud_text, typed_text);
    EXPECT_FALSE(cloud.finish_json());

    // The run's end has what was held go; nothing when nothing was.
    EXPECT_TRUE(cloud.pass(json::Value(json::Array {"textDelta", head})).empty());
    EXPECT_EQ(json::to_compact(cloud.finish_json().value()), R"({"type":"textDelta","delta":"[redacted]"})");
    EXPECT_FALSE(cloud.finish_json());
    EXPECT_FALSE(typed.finish());
}
