// The realtime client's reading of server messages: what each frame asks of the client, for
// well-formed frames and for the malformed ones that make it replace its socket.

#include "cloud/realtime/sync_message_reader.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

using MessageKind = cloud::SyncMessage::Kind;
namespace sp = cloud::sync_protocol;

// ts 1 and ts 2 as the protocol writes them.
constexpr std::string_view ts1 = "AQAAAAAAAAA=";
// The bytes are little-endian, so the number sits in the first symbols: "AQ" starts with the byte
// 1, "Ag" with the byte 2, and the rest is zero bytes and padding.
constexpr std::string_view ts2 = "AgAAAAAAAAA=";

// Members go in this order with no spaces, because an added space can push a transition off the
// in-place path. The timestamp is pasted in unescaped, so it has to be plain Base64 text.
std::string version(int query_set, int identity, std::string_view ts)
{
    return R"({"querySet":)" + std::to_string(query_set) + R"(,"identity":)" + std::to_string(identity)
        + R"(,"ts":")" + std::string(ts) + "\"}";
}

// The modifications are pasted in as raw JSON text, already joined by commas, so a test can pass
// several, malformed ones or none; an empty string gives an empty array.
std::string transition(const std::string& modifications)
{
    return R"({"type":"Transition","startVersion":)" + version(0, 0, ts1) + R"(,"endVersion":)"
        + version(1, 0, ts2) + R"(,"modifications":[)" + modifications + "]}";
}

// One result as text: its kind, its value and its message.
std::string describe(const cloud::RealtimeItem& item)
{
    // Indexed by the enumerator's number, so the names must keep the order of the item's kinds,
    // and a kind added there needs a name here.
    const char* kinds[] = {"value", "error", "application-error", "end", "timed-out"};
    // Both separators are written even for an empty message, which is why expected texts such as
    // "value null " end in a space.
    return std::string(kinds[static_cast<int>(item.kind)]) + " " + json::to_compact(item.value) + " "
        + item.message;
}

// The results as the query's consumer takes them: values decoded.
std::vector<std::string> results(const cloud::SyncMessage& message)
{
    std::vector<std::string> out;
    // Each item is copied because decode changes the item it is called on, while the message is
    // const.
    for (auto item : message.results) {
        item.decode();
        out.push_back(describe(item));
    }
    return out;
}

} // namespace

TEST(SyncMessageReader, ATransitionCarriesItsVersionsAndTheQuerysResultsInOrder)
{
    // The bytes of "6AMAAAAAAAA=" are E8 03 and six zeros, which is 0x03E8, so n must come out as
    // 1000.
    const std::string updated
        = R"({"type":"QueryUpdated","queryId":0,"value":{"workspaceId":"w","n":{"$integer":"6AMAAAAAAAA="}},"logLines":["x"],"journal":null})";
    // A failure with errorData is an application-error, with null standing in for data that cannot
    // be decoded; one without errorData is a plain error. An undecodable value is still a value,
    // marked with $invalid.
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
    // The 0 is the query whose modifications are kept. One reader serves all cases, so leftovers
    // would show: the last frame must give no results straight after one that gave two.
    cloud::SyncMessageReader reader(0);
    for (const auto& [frame, wanted] : cases) {
        const auto& message = reader.read(frame);
        ASSERT_EQ(message.kind, MessageKind::Transition) << frame;
        ASSERT_TRUE(message.start && message.end) << frame;
        EXPECT_EQ(*message.start, (sp::StateVersion {0, 0, 1})) << frame;
        EXPECT_EQ(*message.end, (sp::StateVersion {1, 0, 2})) << frame;
        EXPECT_EQ(results(message), wanted) << frame;
    }
}

TEST(SyncMessageReader, BadVersionsLeaveATransitionWithoutThemAndOtherFramesSayWhatTheyAsk)
{
    cloud::SyncMessageReader reader(0);
    // Only the start version is broken: absent, a number as ts, a negative querySet, a ts of three
    // bytes instead of eight, or an array. The frame still counts as a Transition and its end
    // version is still read, so a caller has to test each version before using it.
    const std::vector<std::string> bad_versions = {
        R"({"type":"Transition","endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="},"modifications":[]})",
        R"({"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":1},"endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="}})",
        R"({"type":"Transition","startVersion":{"querySet":-1,"identity":0,"ts":"AQAAAAAAAAA="},"endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="}})",
        R"({"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":"AQAA"},"endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="}})",
        R"({"type":"Transition","startVersion":[],"endVersion":{"querySet":1,"identity":0,"ts":"AgAAAAAAAAA="}})",
    };
    for (const auto& frame : bad_versions) {
        const auto& message = reader.read(frame);
        EXPECT_EQ(message.kind, MessageKind::Transition) << frame;
        EXPECT_FALSE(message.start) << frame;
        EXPECT_TRUE(message.end) << frame;
    }

    // The chunk is a cut piece of JSON carried as a string, so its escapes are undone and the
    // piece {"type": is handed on unparsed, incomplete as it is.
    const auto& chunk = reader.read(
        R"({"type":"TransitionChunk","chunk":"{\"type\":","partNumber":1,"totalParts":3,"transitionId":"t-1"})");
    ASSERT_EQ(chunk.kind, MessageKind::TransitionChunk);
    EXPECT_EQ(chunk.chunk, R"({"type":)");
    EXPECT_EQ(chunk.part, 1u);
    EXPECT_EQ(chunk.total_parts, 3u);
    EXPECT_EQ(chunk.transition_id, "t-1");

    const auto& auth = reader.read(R"({"type":"AuthError","error":"expired","baseVersion":2})");
    ASSERT_EQ(auth.kind, MessageKind::AuthError);
    EXPECT_EQ(auth.base_version, 2u);
    // A quoted number is not converted: "2" leaves the base version unset, where the bare 2 above
    // is taken.
    EXPECT_FALSE(reader.read(R"({"type":"AuthError","baseVersion":"2"})").base_version);

    EXPECT_EQ(reader.read(R"({"type":"FatalError","error":"gone"})").error, "gone");
    // An error that is not a string is replaced by the type's name, so there is still a text to
    // report.
    EXPECT_EQ(reader.read(R"({"type":"FatalError","error":7})").error, "FatalError");
    // Well-formed messages of these types ask nothing of the client and are Other, which keeps
    // them apart from the Invalid ones below.
    EXPECT_EQ(reader.read(R"({"type":"Ping"})").kind, MessageKind::Other);
    EXPECT_EQ(reader.read(R"({"type":"MutationResponse","success":true})").kind, MessageKind::Other);

    // InvalidServerMessage is for text that is not a well-formed JSON object with a string type.
    // InvalidTransitionChunk is for a chunk with a missing or wrong member, such as partNumber -1;
    // unlike a transition with a bad version, it is refused whole.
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
        EXPECT_EQ(message.kind, MessageKind::Invalid) << frame;
        EXPECT_EQ(std::string(message.invalid_reason), reason) << frame;
    }
}

TEST(SyncMessageReader, AStateVersionReadsTheSameWithoutATree)
{
    // No outcomes are listed, since the tree's answer is the measure for the flat one, error text
    // included. The second text has reordered and extra members and the largest 64-bit count; the
    // one with querySet twice checks that both forms treat a duplicate alike.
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
    // One document reads all the texts in turn, so each answer must be free of anything left from
    // the text before.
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

// Transitions of the usual form are read in place, everything else by the general reader: over
// well-formed frames in many shapes and every truncation and one-byte change of them, both ways
// of reading must answer the same.
TEST(SyncMessageReader, TransitionsReadInPlaceAnswerAsTheGeneralReaderDoes)
{
    const std::string start = version(0, 0, ts1);
    const std::string end = version(1, 0, ts2);
    const std::string head
        = R"({"workspaceId":"ws-1","headRevisionId":"rev-1","headSnapshotHash":"9f86d081884c7d659a2feaa0c55ad015"})";
    const std::string updated = R"({"type":"QueryUpdated","queryId":0,"value":)" + head
        + R"(,"logLines":["a b",""],"journal":null})";
    // The general reader supplies the wanted answers. The shapes are ones where a quick scan and a
    // full parse could part: repeated, reordered and extra members, escaped and raw non-ASCII
    // text, a number beyond a double's range (1e400), a leading zero, and query ids at 2^64 - 1
    // and one past it.
    std::vector<std::string> frames = {
        transition(updated),
        transition(updated + "," + updated),
        transition(R"({"type":"QueryUpdated","queryId":0,"value":null})"),
        transition(R"({"type":"QueryUpdated","queryId":0})"),
        transition(R"({"type":"QueryUpdated","queryId":7,"value":1})"),
        transition(R"({"type":"QueryRemoved","queryId":0})"),
        transition(R"({"type":"QueryFailed","queryId":0,"errorMessage":"Server error"})"),
        transition(R"({"queryId":0,"type":"QueryUpdated","value":[1,-2,3.5,true,false,null,{},[]]})"),
        transition(R"({"type":"QueryUpdated","queryId":0,"value":{"$integer":"6AMAAAAAAAA="}})"),
        transition(R"({"type":"QueryUpdated","queryId":0,"value":{"$set":[]}})"),
        transition(R"({"type":"QueryUpdated","queryId":0,"value":"caf\u00e9"})"),
        transition(R"({"type":"QueryUpdated","queryId":0,"value":"é"})"),
        transition(R"({"type":"QueryUpdated","queryId":0,"value":1e400})"),
        transition(R"({"type":"QueryUpdated","queryId":00,"value":1})"),
        transition(R"({"type":"QueryUpdated","queryId":18446744073709551615,"value":1})"),
        transition(R"({"type":"QueryUpdated","queryId":18446744073709551616,"value":1})"),
        transition(R"({"type":"QueryUpdated","type":"QueryFailed","queryId":0,"value":1})"),
        transition(R"({"type":"QueryUpdated","queryId":0,"value":1,"value":2})"),
        transition(""),
        R"({"type":"Transition","endVersion":)" + end + R"(,"modifications":[],"startVersion":)" + start
            + "}",
        R"({"type":"Transition","startVersion":)" + start + R"(,"endVersion":)" + end
            + R"(,"modifications":[)" + updated + R"(],"extra":{"a":[1,{"b":"c"}]}})",
        R"({"type":"Transition","startVersion":)" + start + R"(,"endVersion":)" + end
            + R"(,"modifications":[)" + updated + R"(],"type":"Ping"})",
        R"({"type":"Transition","startVersion":)" + start + R"(,"startVersion":)" + end + R"(,"endVersion":)"
            + end + R"(,"modifications":[]})",
        R"({"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":")" + std::string(ts1)
            + R"(","querySet":1},"endVersion":)" + end + R"(,"modifications":[]})",
        R"({"type":"Transition","startVersion":{"ts":")" + std::string(ts1)
            + R"(","identity":0,"querySet":0,"x":[]},"endVersion":)" + end + R"(,"modifications":[]})",
        R"({"type":"Transition", "startVersion":)" + start + R"(,"endVersion":)" + end
            + R"(,"modifications":[]})",
        R"({"type":"Transition","startVersion":)" + start + R"(,"endVersion":)" + end
            + R"(,"modifications":[]} )",
        R"({"type":"Transition","startVersion":)" + start + R"(,"endVersion":)" + end + "}",
        R"({"type":"Transition","startVersion":)" + start + "}",
        R"({"type":"Transition","modifications":{}})",
    };
    // Every truncation and every one-byte change of the usual frame, with bytes that matter to
    // JSON's grammar.
    const std::string usual = transition(updated);
    // Runs from the empty text to all but the last byte; the whole frame is already the first
    // entry of the list.
    for (size_t length = 0; length < usual.size(); ++length)
        frames.push_back(usual.substr(0, length));
    // Each position gets 19 variants, one per byte; where the byte is already there, the variant
    // is just the usual frame again. The length is given by hand, so a byte added to the literal
    // needs the count raised too.
    for (size_t at = 0; at < usual.size(); ++at)
        for (const char byte : std::string_view("\"\\ {}[],:0-1.eEx\x01\x7f\xc3", 19)) {
            std::string changed = usual;
            changed[at] = byte;
            frames.push_back(changed);
        }

    cloud::SyncMessageReader in_place(0);
    // The false keeps this reader off the in-place path, so its answers can serve as the
    // reference.
    cloud::SyncMessageReader general(0, false);
    // Turns a message into one line so that two can be compared as text: a start of 0/0/1 shows as
    // " 0/0/1", an absent version as " none". Chunk, error and base version fields are left out,
    // so a difference in those would not show here.
    const auto describe_message = [](const cloud::SyncMessage& message) {
        std::string out = std::to_string(static_cast<int>(message.kind)) + " " + message.invalid_reason;
        for (const auto* version : {&message.start, &message.end})
            out += *version ? " " + std::to_string((*version)->query_set) + "/"
                    + std::to_string((*version)->identity) + "/" + std::to_string((*version)->ts)
                            : " none";
        for (const std::string& result : results(message))
            out += " | " + result;
        return out;
    };
    for (const auto& frame : frames) {
        const std::string read_in_place = describe_message(in_place.read(frame));
        ASSERT_EQ(read_in_place, describe_message(general.read(frame))) << frame;
    }
    // Agreement would also hold if both readers were wrong in the same way, so the usual frame is
    // checked against its real answer too. The head's members must come back in the order they
    // were sent.
    EXPECT_EQ(results(in_place.read(usual)), (std::vector<std::string> {"value " + head + " "}));
}

// The general reader keeps an entry for every value inside a query's value: with a limit, a frame
// holds no more values than one value of the limit's bytes can, whatever the kind of
// modification that carries them, and one past it is refused as too large.
TEST(SyncMessageReader, AFrameHoldingMoreValuesThanTheValueLimitAllowsIsRefusedAsTooLarge)
{
    constexpr uint64_t limit = 64 * 1024;
    // Each zero adds two bytes and the last comma is turned into the closing bracket, so the text
    // is 2 * count + 1 bytes long. The count must be at least 1, since with 0 the opening bracket
    // would be overwritten.
    const auto zeros = [](size_t count) {
        std::string text = "[";
        for (size_t i = 0; i < count; ++i)
            text += "0,";
        text.back() = ']';
        return text;
    };
    // A space after the type keeps these frames off the in-place reader.
    const auto frame = [](const std::string& modification) {
        return R"({"type": "Transition","startVersion":)" + version(0, 0, ts1) + R"(,"endVersion":)"
            + version(1, 0, ts2) + R"(,"modifications":[)" + modification + "]}";
    };
    struct Case {
        std::string name;
        std::string modification;
        bool refused;
    };
    // With the limit at 65536, limit / 2 - 1 gives 32767 zeros in 65535 bytes, one byte inside it,
    // while zeros(limit) holds 65536 zeros in 131073 bytes. Error data is tried as well as values
    // because the limit covers both.
    const std::vector<Case> cases = {
        {"a value within the limit",
            R"({"type":"QueryUpdated","queryId":0,"value":)" + zeros(limit / 2 - 1) + "}", false},
        {"a value of more values", R"({"type":"QueryUpdated","queryId":0,"value":)" + zeros(limit) + "}",
            true},
        {"error data within the limit",
            R"({"type":"QueryFailed","queryId":0,"errorMessage":"denied","errorData":)" + zeros(limit / 2 - 1)
                + "}",
            false},
        {"error data of more values",
            R"({"type":"QueryFailed","queryId":0,"errorMessage":"denied","errorData":)" + zeros(limit) + "}",
            true},
    };
    cloud::SyncMessageReader reader(0);
    // Set before the first read. Accepted and refused cases alternate, so a refusal must not carry
    // over to the next frame.
    reader.limit_values(limit);
    for (const auto& c : cases) {
        const auto& message = reader.read(frame(c.modification));
        if (c.refused) {
            EXPECT_EQ(message.kind, MessageKind::Invalid) << c.name;
            EXPECT_EQ(std::string(message.invalid_reason), "ValueTooLarge") << c.name;
            continue;
        }
        ASSERT_EQ(message.kind, MessageKind::Transition) << c.name;
        ASSERT_EQ(message.results.size(), 1u) << c.name;
        auto item = message.results[0];
        item.decode();
        ASSERT_TRUE(item.value.is_array()) << c.name;
        EXPECT_EQ(item.value.as_array().size(), limit / 2 - 1) << c.name;
    }
}
