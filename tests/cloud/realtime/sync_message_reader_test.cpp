// The realtime client's reading of server messages: what each frame asks of the client, for
// well-formed frames and for the malformed ones that make it replace its socket.

#include "cloud/realtime/sync_message_reader.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

using Kind = cloud::SyncMessage::Kind;
namespace sp = cloud::sync_protocol;

// ts 1 and ts 2 as the protocol writes them.
constexpr std::string_view ts1 = "AQAAAAAAAAA=";
constexpr std::string_view ts2 = "AgAAAAAAAAA=";

std::string version(int query_set, int identity, std::string_view ts)
{
    return R"({"querySet":)" + std::to_string(query_set) + R"(,"identity":)" + std::to_string(identity)
        + R"(,"ts":")" + std::string(ts) + "\"}";
}

std::string transition(const std::string& modifications)
{
    return R"({"type":"Transition","startVersion":)" + version(0, 0, ts1) + R"(,"endVersion":)"
        + version(1, 0, ts2) + R"(,"modifications":[)" + modifications + "]}";
}

// One result as text: its kind, its value and its message.
std::string describe(const cloud::RealtimeItem& item)
{
    const char* kinds[] = {"value", "error", "application-error", "end", "timed-out"};
    return std::string(kinds[static_cast<int>(item.kind)]) + " " + json::to_compact(item.value) + " "
        + item.message;
}

std::vector<std::string> results(const cloud::SyncMessage& message)
{
    std::vector<std::string> out;
    for (const auto& item : message.results)
        out.push_back(describe(item));
    return out;
}

} // namespace

TEST(SyncMessageReader, ATransitionCarriesItsVersionsAndTheQuerysResultsInOrder)
{
    const std::string updated
        = R"({"type":"QueryUpdated","queryId":0,"value":{"workspaceId":"w","n":{"$integer":"6AMAAAAAAAA="}},"logLines":["x"],"journal":null})";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {transition(updated), {R"(value {"workspaceId":"w","n":1000} )"}},
        {transition(R"({"type":"QueryUpdated","queryId":0,"value":null})"), {"value null "}},
        // A missing value is null, as the backend sends for a deleted row.
        {transition(R"({"type":"QueryUpdated","queryId":0})"), {"value null "}},
        {transition(R"({"type":"QueryUpdated","queryId":0,"value":{"$set":[]}})"),
            {R"(value {"$invalid":true} )"}},
        {transition(R"({"type":"QueryFailed","queryId":0,"errorMessage":"Server error"})"),
            {"error null Server error"}},
        {transition(R"({"type":"QueryFailed","queryId":0})"), {"error null Query failed"}},
        {transition(
             R"({"type":"QueryFailed","queryId":0,"errorMessage":"denied","errorData":{"code":{"$integer":"AQAAAAAAAAA="}}})"),
            {R"(application-error {"code":1} denied)"}},
        {transition(R"({"type":"QueryFailed","queryId":0,"errorMessage":"denied","errorData":{"$x":1}})"),
            {"application-error null denied"}},
        // Other queries, removals, unknown kinds and malformed modifications are not ours.
        {transition(R"({"type":"QueryUpdated","queryId":1,"value":1},{"type":"QueryRemoved","queryId":0},)"
                    R"({"type":"QueryUpdated","queryId":"0","value":2},{"queryId":0,"value":3},"text",)"
                    R"({"type":"QueryUpdated","queryId":0,"value":"last"})"),
            {R"(value "last" )"}},
        {transition(
             R"({"type":"QueryUpdated","queryId":0,"value":"a"},{"type":"QueryUpdated","queryId":0,"value":"b"})"),
            {R"(value "a" )", R"(value "b" )"}},
        {transition(""), {}},
    };
    cloud::SyncMessageReader reader(0);
    for (const auto& [frame, wanted] : cases) {
        const auto& message = reader.read(frame);
        ASSERT_EQ(message.kind, Kind::Transition) << frame;
        ASSERT_TRUE(message.start && message.end) << frame;
        EXPECT_EQ(*message.start, (sp::StateVersion {0, 0, 1})) << frame;
        EXPECT_EQ(*message.end, (sp::StateVersion {1, 0, 2})) << frame;
        EXPECT_EQ(results(message), wanted) << frame;
    }
}

TEST(SyncMessageReader, BadVersionsLeaveATransitionWithoutThemAndOtherFramesSayWhatTheyAsk)
{
    cloud::SyncMessageReader reader(0);
    const std::vector<std::string> bad_versions = {
        R"({"type":"Transition","endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="},"modifications":[]})",
        R"({"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":1},"endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="}})",
        R"({"type":"Transition","startVersion":{"querySet":-1,"identity":0,"ts":"AQAAAAAAAAA="},"endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="}})",
        R"({"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":"AQAA"},"endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="}})",
        R"({"type":"Transition","startVersion":[],"endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="}})",
    };
    for (const auto& frame : bad_versions) {
        const auto& message = reader.read(frame);
        EXPECT_EQ(message.kind, Kind::Transition) << frame;
        EXPECT_FALSE(message.start) << frame;
        EXPECT_TRUE(message.end) << frame;
    }

    const auto& chunk = reader.read(
        R"({"type":"TransitionChunk","chunk":"{\"type\":","partNumber":1,"totalParts":3,"transitionId":"t-1"})");
    ASSERT_EQ(chunk.kind, Kind::TransitionChunk);
    EXPECT_EQ(chunk.chunk, R"({"type":)");
    EXPECT_EQ(chunk.part, 1u);
    EXPECT_EQ(chunk.total_parts, 3u);
    EXPECT_EQ(chunk.transition_id, "t-1");

    const auto& auth = reader.read(R"({"type":"AuthError","error":"expired","baseVersion":2})");
    ASSERT_EQ(auth.kind, Kind::AuthError);
    EXPECT_EQ(auth.base_version, 2u);
    EXPECT_FALSE(reader.read(R"({"type":"AuthError","baseVersion":"2"})").base_version);

    EXPECT_EQ(reader.read(R"({"type":"FatalError","error":"gone"})").error, "gone");
    EXPECT_EQ(reader.read(R"({"type":"FatalError","error":7})").error, "FatalError");
    EXPECT_EQ(reader.read(R"({"type":"Ping"})").kind, Kind::Other);
    EXPECT_EQ(reader.read(R"({"type":"MutationResponse","success":true})").kind, Kind::Other);

    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"", "InvalidServerMessage"},
        {"not json", "InvalidServerMessage"},
        {R"({"type":"Ping")", "InvalidServerMessage"},
        {R"(["Transition"])", "InvalidServerMessage"},
        {R"({"kind":"Ping"})", "InvalidServerMessage"},
        {R"({"type":1})", "InvalidServerMessage"},
        // Malformed JSON in a member the client does not read is still malformed.
        {R"({"type":"Ping","extra":[1,})", "InvalidServerMessage"},
        {R"({"type":"TransitionChunk","chunk":"x","partNumber":-1,"totalParts":1,"transitionId":"t"})",
            "InvalidTransitionChunk"},
        {R"({"type":"TransitionChunk","chunk":"x","partNumber":0,"totalParts":1})", "InvalidTransitionChunk"},
        {R"({"type":"TransitionChunk","chunk":1,"partNumber":0,"totalParts":1,"transitionId":"t"})",
            "InvalidTransitionChunk"},
    };
    for (const auto& [frame, reason] : invalid) {
        const auto& message = reader.read(frame);
        EXPECT_EQ(message.kind, Kind::Invalid) << frame;
        EXPECT_EQ(std::string(message.invalid_reason), reason) << frame;
    }
}

TEST(SyncMessageReader, AStateVersionReadsTheSameWithoutATree)
{
    const std::vector<std::string> versions = {
        R"({"querySet":1,"identity":2,"ts":"AQAAAAAAAAA="})",
        R"({"identity":2,"ts":"//////////8=","querySet":18446744073709551615,"extra":[1]})",
        R"({"querySet":1,"identity":2,"ts":1})",
        R"({"querySet":-1,"identity":2,"ts":"AQAAAAAAAAA="})",
        R"({"querySet":1.5,"identity":2,"ts":"AQAAAAAAAAA="})",
        R"({"querySet":1,"ts":"AQAAAAAAAAA="})",
        R"({"querySet":1,"identity":2,"ts":"AQAA"})",
        R"({"querySet":1,"identity":2,"ts":"AQAAAAAAAAA=","querySet":"x"})",
        R"([1,2,"AQAAAAAAAAA="])",
        R"(null)",
    };
    json::FlatDocument document;
    for (const auto& text : versions) {
        const auto tree = sp::StateVersion::from_json(json::parse(text).value());
        const auto flat = sp::StateVersion::from_json(document.read(text).value());
        ASSERT_EQ(bool(tree), bool(flat)) << text;
        if (tree) {
            EXPECT_EQ(*tree, *flat) << text;
        } else {
            EXPECT_EQ(tree.error(), flat.error()) << text;
        }
    }
}
