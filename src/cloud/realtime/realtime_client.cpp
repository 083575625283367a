#include "cloud/realtime/realtime_client.h"

#include "cloud/realtime/sync_protocol.h"
#include "platform/json/reader.h"

namespace cloud {

void RealtimeItem::decode()
{
    if (encoded.empty()) return;
    value = json::Value(json::Object {{"$invalid", true}});
    if (auto read = json::parse(encoded))
        if (auto plain = sync_protocol::decode_value(std::move(*read))) value = std::move(*plain);
    encoded.clear();
}

} // namespace cloud
