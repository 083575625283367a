// The sync protocol's pure parts: the sync URL, timestamps, the value encoding both ways and the
// exact frames the client sends.

#include "cloud/realtime/sync_protocol.h"
#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace sp = cloud::sync_protocol;

TEST(SyncProtocol, TheSyncUrlSwapsTheSchemeAndAddsTheVersionedPath)
{
    // The scheme is matched without regard to case: https becomes wss and http becomes ws. A
    // trailing slash is dropped so that the path does not begin with two, and a port is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://happy-otter-123.example.cloud", "wss://happy-otter-123.example.cloud/api/1.45.0/sync"},
        {"HTTPS://x.example/", "wss://x.example/api/1.45.0/sync"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/1.45.0/sync"},
    };
    for (const auto& [deployment, url] : cases)
        EXPECT_EQ(sp::sync_url(deployment).value_or("(failed)"), url) << deployment;
    // An address that already has a socket scheme is refused, not passed through.
    EXPECT_FALSE(sp::sync_url("wss://x.example"));
    EXPECT_FALSE(sp::sync_url("ftp://x.example"));
}

TEST(SyncProtocol, TimestampsAreEightLittleEndianBytesInBase64)
{
    // 1000 is 0x03E8, so its bytes are E8 03 and six zeros, which Base64 writes as "6AMAAAAAAAA=".
    const std::vector<std::pair<uint64_t, std::string>> cases
        = {{0, "AAAAAAAAAAA="}, {1, "AQAAAAAAAAA="}, {1000, "6AMAAAAAAAA="}, {UINT64_MAX, "//////////8="}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(sp::encode_timestamp(value), text);
        // 42 is not among the cases, so a failed decode shows up as a wrong value.
        EXPECT_EQ(sp::decode_timestamp(text).value_or(42), value) << text;
    }
    EXPECT_FALSE(sp::decode_timestamp("AQAA"));
    EXPECT_FALSE(sp::decode_timestamp("not base64!"));
}

// The usual twelve-symbol form is read in place; it must answer exactly as the general Base64
// decoder does, for every value and for texts of that length it refuses.
TEST(SyncProtocol, TimestampsOfTheUsualFormReadAsTheGeneralDecoderReadsThem)
{
    // The reference answer: decode, insist on eight bytes, then put byte i at bit 8 * i. For E8 03
    // and six zeros that is 232 + 3 * 256 = 1000.
    const auto general = [](std::string_view text) -> std::optional<uint64_t> {
        auto bytes = crypto::base64_decode(text);
        if (!bytes || bytes->size() != 8) return std::nullopt;
        uint64_t value = 0;
        for (size_t i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>((*bytes)[i]) << (8 * i);
        return value;
    };
    // All of these are twelve symbols long, so length alone cannot tell them from good ones; the
    // padding is missing, doubled or misplaced in some, and others hold symbols outside the
    // standard alphabet.
    std::vector<std::string> texts = {"AQAAAAAAAAB=", // stray bits in the last symbol
        "AQAAAAAA-AA=", "AQAAAAAA_AA=", "AQAAAAAA AA=", "AQAAAAAAAA==", "AQAAAAAAAAAA",
        "=AAAAAAAAAA=", "AQAAAAAAAA\xff="};
    // A xorshift generator with a fixed seed, so each run tries the same values. The seed must not
    // be zero, as these steps would then yield zero for ever.
    uint64_t seed = 0x9e3779b97f4a7c15;
    for (int i = 0; i < 2000; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // Shifting right by 0 to 63 bits spreads the values over all sizes, small ones included.
        texts.push_back(sp::encode_timestamp(seed >> (i % 64)));
    }
    for (uint64_t value : {0ull, 1ull, 255ull, 256ull, 1ull << 63, ~0ull})
        texts.push_back(sp::encode_timestamp(value));
    for (const auto& text : texts) {
        const auto read = sp::decode_timestamp(text);
        const auto wanted = general(text);
        ASSERT_EQ(bool(read), bool(wanted)) << text;
        if (wanted) {
            EXPECT_EQ(*read, *wanted) << text;
        }
    }
}

TEST(SyncProtocol, EncodedValuesDecodeToPlainJson)
{
    // An $integer is signed, so eight FF bytes give -1 here, though the same text read as a
    // timestamp is UINT64_MAX. Bytes stay as their Base64 text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(null)", R"(null)"},
        {R"({"a":[1,"x",true]})", R"({"a":[1,"x",true]})"},
        {R"({"n":{"$integer":"6AMAAAAAAAA="}})", R"({"n":1000})"},
        {R"({"n":{"$integer":"//////////8="}})", R"({"n":-1})"},
        {R"([{"$float":"AAAAAAAA+H8="}])", R"([null])"}, // NaN has no plain form
        {R"({"b":{"$bytes":"AQI="}})", R"({"b":"AQI="})"},
        {R"({"workspaceId":"w","headRevisionId":"r","headSnapshotHash":"h"})",
            R"({"workspaceId":"w","headRevisionId":"r","headSnapshotHash":"h"})"},
    };
    for (const auto& [encoded, plain] : cases) {
        auto decoded = sp::decode_value(json::parse(encoded).value());
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
        EXPECT_EQ(json::to_compact(*decoded), plain) << encoded;
    }
    // Refused are a $ name with no plain form here, a $ name beside an ordinary member, and an
    // $integer of one byte instead of eight.
    EXPECT_FALSE(sp::decode_value(json::parse(R"({"$set":[]})").value()));
    EXPECT_FALSE(sp::decode_value(json::parse(R"({"a":1,"$b":2})").value()));
    EXPECT_FALSE(sp::decode_value(json::parse(R"({"$integer":"AQ=="})").value()));
}

TEST(SyncProtocol, TheClientsFramesHaveTheProtocolsShape)
{
    // Without an observed timestamp the member is left out, not written as null. In the next frame
    // 1000 appears in Base64, while clientTs stays a plain number.
    EXPECT_EQ(sp::connect_message({"s-1", 0, "InitialConnect", std::nullopt, 1700}),
        R"({"type":"Connect","sessionId":"s-1","connectionCount":0,"lastCloseReason":"InitialConnect","clientTs":1700})");
    EXPECT_EQ(sp::connect_message({"s-1", 2, "SocketClosed", 1000, 1700}),
        R"({"type":"Connect","sessionId":"s-1","connectionCount":2,"lastCloseReason":"SocketClosed","maxObservedTimestamp":"6AMAAAAAAAA=","clientTs":1700})");
    // The arguments are wrapped in an array and their keys come out sorted, a before z, although
    // given the other way round.
    EXPECT_EQ(sp::add_query_message(
                  0, "desktopSyncV1:watchWorkspaceHead", json::parse(R"({"z":1,"a":"w"})").value()),
        R"({"type":"ModifyQuerySet","baseVersion":0,"newVersion":1,"modifications":[{"type":"Add","queryId":0,"udfPath":"desktopSyncV1:watchWorkspaceHead","args":[{"a":"w","z":1}]}]})");
    // The quote inside the token has to be escaped, or it would end the JSON string early.
    EXPECT_EQ(sp::authenticate_message(crypto::SecretString("tok\"en"), 1).view(),
        R"({"type":"Authenticate","tokenType":"User","value":"tok\"en","baseVersion":1})");
}

TEST(SyncProtocol, AStateVersionNeedsCountsAndATimestamp)
{
    auto version = sp::StateVersion::from_json(
        json::parse(R"({"querySet":1,"identity":2,"ts":"AQAAAAAAAAA="})").value());
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, (sp::StateVersion {1, 2, 1}));
    EXPECT_FALSE(sp::StateVersion::from_json(json::parse(R"({"querySet":1,"identity":2,"ts":1})").value()));
    EXPECT_FALSE(sp::StateVersion::from_json(
        json::parse(R"({"querySet":-1,"identity":2,"ts":"AQAAAAAAAAA="})").value()));
}
