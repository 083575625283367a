#include "cloud/realtime/sync_message_reader.h"

#include "cloud/realtime/usual_json.h"

#include <algorithm>
#include <cstdint>

namespace cloud {
namespace {

// The members the client reads; the rest of a frame (log lines, journals) is checked but not kept.
constexpr json::Selection::Member version_members[] = {{"querySet"}, {"identity"}, {"ts"}};
constexpr json::Selection version_selection {version_members};
// A query's value is checked and cut out whole, not taken apart: the consumer decodes it.
constexpr json::Selection opaque_selection {};
constexpr json::Selection::Member modification_members[] = {
    {"type"}, {"queryId"}, {"value", &opaque_selection}, {"errorMessage"}, {"errorData", &opaque_selection}};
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

// One modification of the usual kind: a value of some query, or one of the other kinds the client
// ignores. A failure, with its message and data, is left to the general reader.
bool read_usual_modification(UsualScan& scan, uint64_t query_id, std::vector<RealtimeItem>& results)
{
    if (!scan.eat('{')) return false;
    std::string_view type;
    uint64_t id = 0;
    std::string_view value;
    bool has_type = false;
    bool has_id = false;
    do {
        if (scan.member(R"("type":)")) {
            if (has_type || !scan.string(type)) return false;
            has_type = true;
        } else if (scan.member(R"("queryId":)")) {
            if (has_id || !scan.count(id)) return false;
            has_id = true;
        } else if (scan.member(R"("value":)")) {
            const char* begin = scan.position();
            if (!value.empty() || !scan.value(2)) return false;
            value = std::string_view(begin, static_cast<size_t>(scan.position() - begin));
        } else {
            std::string_view name;
            if (!scan.key(name) || name == "errorMessage" || name == "errorData" || !scan.value(2))
                return false;
        }
    } while (scan.eat(','));
    if (!scan.eat('}') || !has_type || !has_id || type == "QueryFailed") return false;
    if (type == "QueryUpdated" && id == query_id)
        results.push_back(
            value.empty() || value == "null" ? RealtimeItem::of_value({}) : RealtimeItem::of_encoded(value));
    return true;
}

} // namespace

// A head update is one Transition frame, and every one of them is read on the connection's
// thread: its usual form is read here without the general reader's table of values.
bool SyncMessageReader::read_usual_transition(std::string_view text)
{
    constexpr std::string_view prefix = R"({"type":"Transition",)";
    if (!m_usual_transitions || !text.starts_with(prefix)) return false;
    UsualScan scan(text.substr(prefix.size()));
    sync_protocol::StateVersion start;
    sync_protocol::StateVersion end;
    bool has_start = false;
    bool has_end = false;
    bool has_modifications = false;
    do {
        if (scan.member(R"("startVersion":)")) {
            if (has_start || !scan.version(start)) return false;
            has_start = true;
        } else if (scan.member(R"("endVersion":)")) {
            if (has_end || !scan.version(end)) return false;
            has_end = true;
        } else if (scan.member(R"("modifications":)")) {
            if (has_modifications || !scan.eat('[')) return false;
            has_modifications = true;
            if (scan.eat(']')) continue;
            do {
                if (!read_usual_modification(scan, m_query_id, m_message.results)) return false;
            } while (scan.eat(','));
            if (!scan.eat(']')) return false;
        } else {
            std::string_view name;
            if (!scan.key(name) || name == "type" || !scan.value(1)) return false;
        }
    } while (scan.eat(','));
    if (!scan.eat('}') || !scan.at_end() || !has_start || !has_end) return false;
    m_message.kind = SyncMessage::Kind::Transition;
    m_message.start = start;
    m_message.end = end;
    return true;
}

void SyncMessageReader::limit_values(uint64_t bytes)
{
    // The fewest bytes a value takes in an array is two ("0,"); the frame's own members (type,
    // versions, a modification's members) are a few dozen more.
    constexpr uint64_t frame_members = 1024;
    m_document.set_limits(
        {static_cast<size_t>(std::min<uint64_t>(bytes / 2 + frame_members, SIZE_MAX)), SIZE_MAX});
}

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

    if (read_usual_transition(text)) return m_message;
    m_message.results.clear();
    auto frame = m_document.read(text, message_selection);
    if (!frame && json::is_too_many_values(frame.error())) return invalid(value_too_large);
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
        // Copied as text and decoded by whoever takes it from the query's queue: the
        // connection's thread reads every frame and should do no more per value than it must.
        const json::FlatValue value = modification.find("value");
        m_message.results.push_back(
            value && !value.is_null() ? RealtimeItem::of_encoded(value.raw()) : RealtimeItem::of_value({}));
    } else if (type.as_string() == "QueryFailed") {
        const json::FlatValue message = modification.find("errorMessage");
        std::string text = message.is_string() ? std::string(message.as_string()) : "Query failed";
        // The error's data is a value like any other: copied as text, within the value limit,
        // and decoded by the consumer. Null data needs no decoding.
        const json::FlatValue data = modification.find("errorData");
        if (!data) {
            m_message.results.push_back(RealtimeItem::of_error(std::move(text)));
        } else if (data.is_null()) {
            m_message.results.push_back({RealtimeItem::Kind::ApplicationError, {}, std::move(text), {}});
        } else {
            m_message.results.push_back(RealtimeItem::of_encoded_error(std::move(text), data.raw()));
        }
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
