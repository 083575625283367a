#pragma once

// The realtime backend's sync protocol as plain functions: the sync URL of a deployment, the
// messages the client sends, the versions it checks, and the backend's value encoding turned
// into plain JSON and back. No I/O; the WebSocket client (soup_realtime_client.h) uses them.

#include "platform/json/flat_document.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/secret_string.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloud::sync_protocol {

// The client version in the sync path; the backend may refuse versions it considers too old.
inline constexpr std::string_view client_version = "1.45.0";

// "https://x" → "wss://x/api/{version}/sync", "http://x" → "ws://x/api/{version}/sync" (a
// trailing "/" of the deployment URL dropped). Other schemes fail.
Result<std::string> sync_url(std::string_view deployment_url);

// A timestamp of the protocol: the u64 in 8 little-endian bytes, Base64.
std::string encode_timestamp(uint64_t value);
Result<uint64_t> decode_timestamp(std::string_view text);

// The backend's encoded value as plain JSON: "$integer" becomes an integer, "$float" a number
// (null when not finite), "$bytes" stays its Base64 text; objects and arrays are decoded member
// by member. Fails for a reserved "$" key the decoder does not know. Reuses the encoded value's
// storage for everything that needs no decoding.
Result<json::Value> decode_value(json::Value&& encoded);
// Plain JSON as the backend expects an argument: object keys sorted.
json::Value encode_value(const json::Value& plain);

// The state of a socket's query set and identity as the backend reports it.
struct StateVersion {
    uint64_t query_set = 0;
    uint64_t identity = 0;
    uint64_t ts = 0;

    // Tests check the client's reading of messages without a tree (below) against this one.
    static Result<StateVersion> from_json(const json::Value& value);
    static Result<StateVersion> from_json(json::FlatValue value);
    friend bool operator==(const StateVersion&, const StateVersion&) = default;
};

struct ConnectFields {
    std::string session_id;
    uint64_t connection_count = 0;
    std::string last_close_reason;
    std::optional<uint64_t> max_observed_timestamp;
    int64_t client_ts = 0;
};
std::string connect_message(const ConnectFields& fields);

// Adds one query as the first query set of a socket (base version 0, new version 1).
std::string add_query_message(uint64_t query_id, std::string_view udf_path, const json::Value& args);

// The token travels only inside the returned frame; the caller sends it and drops it.
crypto::SecretString authenticate_message(const crypto::SecretString& token, uint64_t base_version);

} // namespace cloud::sync_protocol
