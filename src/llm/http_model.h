#pragma once

// What the five HTTP back ends share: the client, the endpoint, the key, sending one model
// request, wording a refused one, and feeding the reply's bytes to the vendor's parser.

#include "llm/client.h"
#include "llm/completion.h"
#include "platform/http/client.h"
#include "platform/json/flat_document.h"
#include "platform/secret_string.h"

#include <memory>
#include <string>
#include <string_view>

namespace llm {

// How a reply parser reads its events: the frequent ones member by member where it can (the
// default), or every one through a whole document (what the quick reading must always agree with).
enum class EventReading { Quick, Document };

// Reads one vendor's reply format. `feed` gets the body's bytes as they arrive, split anywhere;
// `finish` is called at the end of the body and fails when the terminal event never came.
class WireParser {
public:
    virtual ~WireParser() = default;
    virtual Result<void> feed(std::string_view chunk, ItemQueue& items) = 0;
    virtual Result<TurnOutcome> finish(ItemQueue& items) = 0;
};

struct HttpModelConfig {
    std::string vendor {}; // names the provider in error texts
    std::string endpoint {}; // without a trailing slash
    crypto::SecretString key {};
    std::optional<std::chrono::milliseconds> timeout {};
};

class HttpModel : public CompletionModel {
public:
    HttpModel(http::Client client, HttpModelConfig config);
    Result<std::unique_ptr<TurnReader>> start_turn(const TurnRequest& request, std::stop_token stop) override;

    // The error text with every occurrence of the key replaced.
    std::string scrub(std::string text) const;
    const std::string& endpoint() const { return m_config.endpoint; }
    const crypto::SecretString& key() const { return m_config.key; }

protected:
    // The URL, headers and authorisation of the request; the body is set by the caller.
    virtual http::Request make_request(const TurnRequest& request) const = 0;
    virtual json::Value make_body(const TurnRequest& request) const = 0;
    virtual std::unique_ptr<WireParser> make_parser() const = 0;

private:
    http::Client m_client;
    HttpModelConfig m_config;
};

// The vendor's message out of an error body: "error.message", a string "error", or "message".
std::string vendor_error_message(std::string_view body);

// An object of these members (key, value, key, value, ...), each value moved in where it can be:
// an initializer list copies every value once more, and a turn's text, its arguments or a whole
// history of them can run to megabytes.
inline void add_members(json::Object&) { }
template<class Value, class... Rest>
void add_members(json::Object& object, std::string key, Value&& value, Rest&&... rest)
{
    object.push_back(std::move(key), json::Value(std::forward<Value>(value)));
    add_members(object, std::forward<Rest>(rest)...);
}
template<class... Members>
json::Object object_of(Members&&... members)
{
    static_assert(sizeof...(Members) % 2 == 0, "keys and values in pairs");
    json::Object object;
    object.reserve(sizeof...(Members) / 2);
    add_members(object, std::forward<Members>(members)...);
    return object;
}

// Shallow merge of the extra request parameters into the top level of a body.
void merge_extra(json::Object& body, const json::Object& extra);

// The string member `key`, or empty.
std::string_view string_at(const json::Value& value, std::string_view key);

// Reads an argument text into a value: an empty text is {}.
Result<json::Value> parse_arguments(std::string_view vendor, const std::string& name, std::string_view text);

// The compact text of arguments that came as a value in an event: `source` as it was read there,
// `arguments` what it reads as ({} for anything but an object).
std::string compact_arguments(json::FlatValue source, const json::Value& arguments);

// Factories of the back ends (defined in their own files).
std::shared_ptr<CompletionModel> make_chat_model(
    http::Client client, HttpModelConfig config, std::string title, std::string url);
std::shared_ptr<CompletionModel> make_responses_model(http::Client client, HttpModelConfig config);
std::shared_ptr<CompletionModel> make_anthropic_model(http::Client client, HttpModelConfig config);
std::shared_ptr<CompletionModel> make_gemini_model(http::Client client, HttpModelConfig config);
std::shared_ptr<CompletionModel> make_ollama_model(http::Client client, HttpModelConfig config);

// The reply parser of one back end on its own, for reading recorded streams from memory.
std::unique_ptr<WireParser> make_wire_parser(Provider provider, EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_chat_parser(bool openrouter, EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_responses_parser(EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_anthropic_parser(EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_gemini_parser(EventReading reading = EventReading::Quick);
std::unique_ptr<WireParser> make_ollama_parser(EventReading reading = EventReading::Quick);

} // namespace llm
