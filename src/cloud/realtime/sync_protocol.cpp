/*
 * Converts between the sync protocol's JSON text and the client's values; the functions keep no
 * state between calls, so the order of calls is the caller's concern. Outgoing frames are built as
 * compact JSON, with arguments passing through encode_value and timestamps through
 * encode_timestamp. Incoming versions and query values are checked as they are decoded, and the
 * first problem is returned as a failed Result that TRY passes up. Timestamps and tagged numbers
 * share one form, eight little-endian bytes in Base64, so both decode through eight_bytes and
 * little_endian.
 */
#include "cloud/realtime/sync_protocol.h"

#include "platform/crypto.h"
#include "platform/json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace cloud::sync_protocol {
namespace {

// Only `text` is folded to lower case, so `prefix` must already be lower case or its letters never
// match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::equal(prefix.begin(), prefix.end(), text.begin(),
            [](char wanted, char c) { return std::tolower(static_cast<unsigned char>(c)) == wanted; });
}

// The length check keeps the copy inside the fixed array; shorter or longer input is an error, not
// padded or cut.
Result<std::array<uint8_t, 8>> eight_bytes(std::string_view base64)
{
    auto bytes = TRY(crypto::base64_decode(base64));
    if (bytes.size() != 8) return fail(fmt::format("expected 8 bytes, got {}", bytes.size()));
    std::array<uint8_t, 8> out {};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The value of each symbol of the standard Base64 alphabet; -1 for every other byte.
constexpr std::array<int8_t, 256> base64_symbols = [] {
    std::array<int8_t, 256> table {};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}();

int base64_symbol(char c)
{
    // A plain char may be negative, so it is made unsigned before it indexes the table.
    return base64_symbols[static_cast<unsigned char>(c)];
}

// Each byte is widened to 64 bits before its shift, since shifting an int by up to 56 would be
// undefined. Built from shifts, the result does not depend on the host's byte order.
uint64_t little_endian(const std::array<uint8_t, 8>& bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

Result<uint64_t> unsigned_member(const json::Value& object, std::string_view key)
{
    const json::Value* member = object.find(key);
    if (!member || !member->is_unsigned()) return fail(fmt::format("\"{}\" must be a count", key));
    return member->as_unsigned();
}

Result<uint64_t> unsigned_member(json::FlatValue object, std::string_view key)
{
    const json::FlatValue member = object.find(key);
    if (!member.is_unsigned()) return fail(fmt::format("\"{}\" must be a count", key));
    return member.as_unsigned();
}

Result<json::Value> decode_tagged(const json::Member& tag)
{
    if (tag.key == "$integer") {
        if (!tag.value.is_string()) return fail("\"$integer\" must be text");
        const auto bytes = TRY(eight_bytes(tag.value.as_string()));
        // The eight bytes are two's complement: "AQAAAAAAAAA=" gives 1, and eight 0xff bytes give
        // -1.
        return json::Value(static_cast<long long>(static_cast<int64_t>(little_endian(bytes))));
    }
    if (tag.key == "$float") {
        if (!tag.value.is_string()) return fail("\"$float\" must be text");
        const double number = std::bit_cast<double>(little_endian(TRY(eight_bytes(tag.value.as_string()))));
        // JSON has no form for NaN or the infinities, so these become null.
        return std::isfinite(number) ? json::Value(number) : json::Value();
    }
    if (tag.key == "$bytes") {
        if (!tag.value.is_string()) return fail("\"$bytes\" must be text");
        return tag.value;
    }
    return fail(fmt::format("unknown encoded value \"{}\"", tag.key));
}

// Untagged values stay where they are; only tagged objects are replaced by what they encode.
Result<void> decode_in_place(json::Value& value)
{
    if (value.is_array()) {
        for (json::Value& item : value.as_array())
            TRY(decode_in_place(item));
        return {};
    }
    if (!value.is_object()) return {};
    json::Object& object = value.as_object();
    // Only a lone "$" member is a tag. An object with a "$" key beside others falls through to the
    // loop below and fails there as a reserved key; an empty object stays as it is.
    if (object.size() == 1 && object[0].key.starts_with('$')) {
        // The assignment destroys the object that `object` refers to, so the function must return
        // without touching it again.
        value = TRY(decode_tagged(object[0]));
        return {};
    }
    for (json::Member& member : object) {
        if (member.key.starts_with('$')) return fail(fmt::format("reserved key \"{}\"", member.key));
        TRY(decode_in_place(member.value));
    }
    return {};
}

} // namespace

Result<std::string> sync_url(std::string_view deployment_url)
{
    std::string_view rest;
    std::string scheme;
    if (starts_with_ignoring_case(deployment_url, "https://")) {
        scheme = "wss://";
        rest = deployment_url.substr(8);
    } else if (starts_with_ignoring_case(deployment_url, "http://")) {
        scheme = "ws://";
        rest = deployment_url.substr(7);
    } else {
        return fail("the deployment URL is neither https nor http");
    }
    // All trailing slashes go, so that the path appended below does not begin with a double slash.
    while (rest.ends_with('/'))
        rest.remove_suffix(1);
    return fmt::format("{}{}/api/{}/sync", scheme, rest, client_version);
}

std::string encode_timestamp(uint64_t value)
{
    std::array<uint8_t, 8> bytes {};
    for (size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return crypto::base64_encode(bytes);
}

// Inverse of encode_timestamp; both ways of reading give the same number for the same text.
Result<uint64_t> decode_timestamp(std::string_view text)
{
    // Every Transition carries two timestamps: the usual form (eleven symbols and one "=", no
    // stray bits) is read in place; anything else goes through the general decoder and its errors.
    if (text.size() == 12 && text[11] == '=') {
        // Ten symbols hold the first 60 bits, the eleventh the last 4 and two that must be zero.
        uint64_t bits = 0;
        bool plain = true;
        for (size_t i = 0; i < 10; ++i) {
            const int symbol = base64_symbol(text[i]);
            // A byte outside the alphabet gives -1, whose masked bits are meaningless; `plain`
            // then keeps them from being used.
            plain = plain && symbol >= 0;
            bits = bits << 6 | static_cast<uint64_t>(symbol & 63);
        }
        const int last = base64_symbol(text[10]);
        if (plain && last >= 0 && (last & 3) == 0) {
            bits = bits << 4 | static_cast<uint64_t>(last >> 2);
            // The first decoded byte sits at the top of `bits` but is the lowest of the number, so
            // the bytes are reversed. For "AQAAAAAAAAA=" the symbols 0 and 16 put 1 in the top
            // byte, and the result is 1.
            uint64_t value = 0;
            for (size_t i = 0; i < 8; ++i)
                value |= ((bits >> (56 - 8 * i)) & 0xff) << (8 * i);
            return value;
        }
    }
    return little_endian(TRY(eight_bytes(text)));
}

Result<json::Value> decode_value(json::Value&& encoded)
{
    TRY(decode_in_place(encoded));
    return std::move(encoded);
}

// Returns a copy with the members of every object, at any depth, sorted by key, so arguments that
// differ only in member order encode to the same text: {"b":1,"a":2} becomes {"a":2,"b":1}.
// Numbers are not tagged, so this does not undo decode_value.
json::Value encode_value(const json::Value& plain)
{
    if (plain.is_array()) {
        json::Array out;
        for (const json::Value& item : plain.as_array())
            out.push_back(encode_value(item));
        return json::Value(std::move(out));
    }
    if (!plain.is_object()) return plain;
    // Pointers are sorted rather than members, which leaves `plain` untouched and copies no value
    // twice; they hold only while `plain` lives.
    std::vector<const json::Member*> members;
    for (const json::Member& member : plain.as_object())
        members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
    json::Object out;
    for (const json::Member* member : members)
        out.push_back(member->key, encode_value(member->value));
    return json::Value(std::move(out));
}

Result<StateVersion> StateVersion::from_json(const json::Value& value)
{
    if (!value.is_object()) return fail("a state version must be an object");
    const json::Value* ts = value.find("ts");
    if (!ts || !ts->is_string()) return fail("\"ts\" must be text");
    return StateVersion {TRY(unsigned_member(value, "querySet")), TRY(unsigned_member(value, "identity")),
        TRY(decode_timestamp(ts->as_string()))};
}

Result<StateVersion> StateVersion::from_json(json::FlatValue value)
{
    if (!value.is_object()) return fail("a state version must be an object");
    const json::FlatValue ts = value.find("ts");
    if (!ts.is_string()) return fail("\"ts\" must be text");
    return StateVersion {TRY(unsigned_member(value, "querySet")), TRY(unsigned_member(value, "identity")),
        TRY(decode_timestamp(ts.as_string()))};
}

std::string connect_message(const ConnectFields& fields)
{
    json::Object message {{"type", "Connect"}, {"sessionId", fields.session_id},
        {"connectionCount", static_cast<unsigned long long>(fields.connection_count)},
        {"lastCloseReason", fields.last_close_reason}};
    // Without an observed timestamp the member is left out altogether, not sent as null or zero.
    if (fields.max_observed_timestamp)
        message.push_back("maxObservedTimestamp", encode_timestamp(*fields.max_observed_timestamp));
    message.push_back("clientTs", static_cast<long long>(fields.client_ts));
    return json::to_compact(json::Value(std::move(message)));
}

// The versions are fixed at 0 and 1, so this frame fits only as the first change to a socket's
// query set. The arguments travel as an array with the one object in it.
std::string add_query_message(uint64_t query_id, std::string_view udf_path, const json::Value& args)
{
    json::Object add {{"type", "Add"}, {"queryId", static_cast<unsigned long long>(query_id)},
        {"udfPath", udf_path}, {"args", json::Array {encode_value(args)}}};
    json::Object message {{"type", "ModifyQuerySet"}, {"baseVersion", 0}, {"newVersion", 1},
        {"modifications", json::Array {json::Value(std::move(add))}}};
    return json::to_compact(json::Value(std::move(message)));
}

// The frame is joined by hand, so the token does not pass through a JSON tree. quote_json supplies
// the quotes and escapes, which is why the literal has none around the value.
crypto::SecretString authenticate_message(const crypto::SecretString& token, uint64_t base_version)
{
    std::string quoted = json::quote_json(token.view());
    std::string frame = R"({"type":"Authenticate","tokenType":"User","value":)" + quoted
        + R"(,"baseVersion":)" + std::to_string(base_version) + "}";
    // This plain copy of the token is wiped only after the frame has taken its text; the frame
    // itself moves into a SecretString.
    crypto::wipe(quoted);
    return crypto::SecretString(std::move(frame));
}

} // namespace cloud::sync_protocol
