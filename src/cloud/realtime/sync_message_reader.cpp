#include "cloud/realtime/sync_message_reader.h"

namespace cloud {
namespace {

// The members the client reads; the rest of a frame (log lines, journals) is checked but not kept.
constexpr json::Selection::Member version_members[] = {{"querySet"}, {"identity"}, {"ts"}};
constexpr json::Selection version_selection {version_members};
constexpr json::Selection::Member modification_members[]
    = {{"type"}, {"queryId"}, {"value"}, {"errorMessage"}, {"errorData"}};
constexpr json::Selection modification_selection {modification_members};
constexpr json::Selection::Member message_members[] = {{"type"}, {"startVersion", &version_selection},
    {"endVersion", &version_selection}, {"modifications", &modification_selection}, {"chunk"}, {"partNumber"},
    {"totalParts"}, {"transitionId"}, {"baseVersion"}, {"error"}};
constexpr json::Selection message_selection {message_members};

std::optional<sync_protocol::StateVersion> version_at(json::FlatValue frame, std::string_view key)
{
    auto version = sync_protocol::StateVersion::from_json(frame.find(key));
    return version ? std::optional(*version) : std::nullopt;
}

// A value as the backend encoded it, decoded to plain JSON.
Result<json::Value> decoded(json::FlatValue encoded)
{
    return sync_protocol::decode_value(encoded ? encoded.to_value() : json::Value());
}

} // namespace

SyncMessage& SyncMessageReader::read(std::string_view text)
{
    m_message.kind = SyncMessage::Kind::Other;
    m_message.start.reset();
    m_message.end.reset();
    m_message.results.clear();
    m_message.chunk = {};
    m_message.part = 0;
    m_message.total_parts = 0;
    m_message.transition_id.clear();
    m_message.base_version.reset();
    m_message.error.clear();
    m_message.invalid_reason = "";

    auto frame = m_document.read(text, message_selection);
    if (!frame || !frame->is_object()) return invalid("InvalidServerMessage");
    const json::FlatValue type = frame->find("type");
    if (!type.is_string()) return invalid("InvalidServerMessage");
    const std::string_view kind = type.as_string();
    if (kind == "Transition") {
        read_transition(*frame);
    } else if (kind == "TransitionChunk") {
        read_chunk(*frame);
    } else if (kind == "AuthError") {
        m_message.kind = SyncMessage::Kind::AuthError;
        if (const json::FlatValue base = frame->find("baseVersion"); base.is_unsigned())
            m_message.base_version = base.as_unsigned();
    } else if (kind == "FatalError") {
        m_message.kind = SyncMessage::Kind::FatalError;
        const json::FlatValue error = frame->find("error");
        m_message.error = error.is_string() ? error.as_string() : "FatalError";
    }
    return m_message;
}

void SyncMessageReader::read_transition(json::FlatValue frame)
{
    m_message.kind = SyncMessage::Kind::Transition;
    m_message.start = version_at(frame, "startVersion");
    m_message.end = version_at(frame, "endVersion");
    for (const json::FlatValue modification : frame.find("modifications").elements())
        read_result(modification);
}

void SyncMessageReader::read_result(json::FlatValue modification)
{
    const json::FlatValue type = modification.find("type");
    const json::FlatValue id = modification.find("queryId");
    if (!type.is_string() || !id.is_unsigned() || id.as_unsigned() != m_query_id) return;
    if (type.as_string() == "QueryUpdated") {
        auto plain = decoded(modification.find("value"));
        m_message.results.push_back(RealtimeItem::of_value(
            plain ? std::move(*plain) : json::Value(json::Object {{"$invalid", true}})));
    } else if (type.as_string() == "QueryFailed") {
        const json::FlatValue message = modification.find("errorMessage");
        std::string text = message.is_string() ? std::string(message.as_string()) : "Query failed";
        const json::FlatValue data = modification.find("errorData");
        if (!data) {
            m_message.results.push_back(RealtimeItem::of_error(std::move(text)));
            return;
        }
        auto plain = decoded(data);
        m_message.results.push_back({RealtimeItem::Kind::ApplicationError,
            plain ? std::move(*plain) : json::Value(), std::move(text)});
    }
}

void SyncMessageReader::read_chunk(json::FlatValue frame)
{
    const json::FlatValue chunk = frame.find("chunk");
    const json::FlatValue part = frame.find("partNumber");
    const json::FlatValue total = frame.find("totalParts");
    const json::FlatValue id = frame.find("transitionId");
    if (!chunk.is_string() || !part.is_unsigned() || !total.is_unsigned() || !id.is_string()) {
        invalid("InvalidTransitionChunk");
        return;
    }
    m_message.kind = SyncMessage::Kind::TransitionChunk;
    m_message.chunk = chunk.as_string();
    m_message.part = part.as_unsigned();
    m_message.total_parts = total.as_unsigned();
    m_message.transition_id = id.as_string();
}

SyncMessage& SyncMessageReader::invalid(const char* reason)
{
    m_message.kind = SyncMessage::Kind::Invalid;
    m_message.invalid_reason = reason;
    return m_message;
}

} // namespace cloud
