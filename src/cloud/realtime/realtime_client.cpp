/*
 * Turns an item's wire text into a JSON tree, then into a plain value; failure at either stage
 * reaches the same fallback.
 */
#include "cloud/realtime/realtime_client.h"

#include "cloud/realtime/sync_protocol.h"
#include "cloud/realtime/usual_json.h"
#include "platform/json/reader.h"

namespace cloud {

void RealtimeItem::decode()
{
    if (encoded.empty()) return;
    json::Value usual;
    UsualScan scan(encoded);
    // A scan that fails or stops short is discarded: json::parse then rereads the whole text.
    auto read = scan.build(usual, 0, encoded.data()) && scan.at_end() ? Result<json::Value>(std::move(usual))
                                                                      : json::parse(encoded);
    auto plain = read ? sync_protocol::decode_value(std::move(*read)) : std::move(read);
    if (plain) {
        value = std::move(*plain);
    } else {
        value = kind == Kind::Value ? json::Value(json::Object {{"$invalid", true}}) : json::Value();
    }
    // Makes a second call return early, keeping `value`.
    encoded.clear();
}

} // namespace cloud
