/*
 * Fetches a provider's model list over HTTP, turns the reply into an AiModelList, and returns it
 * as JSON text while storing the list in the shared state. Each provider's differences sit in a
 * few switches: the address, the members selected from the reply, the headers and the reading of
 * one element. These must agree with each other, as a member that is not selected cannot be read
 * later. A fetch works on its own copy of the configuration, checks the status before it reads a
 * list, applies the size limits and then sorts. The result is stored only if the configuration is
 * still the same at that point.
 */
#include "ai/providers/model_list_fetch.h"

#include "ai/providers/model_list_reader.h"
#include "platform/secret_string.h"
#include "platform/text/text.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

namespace ai {

namespace {

constexpr std::chrono::seconds list_time_limit {180};

// How a provider's list is addressed: what is appended to the base URL, and which member of the
// reply holds the array of models.
struct ListFormat {
    std::string_view suffix;
    std::string_view array;
};

ListFormat list_format(AiProvider provider)
{
    switch (provider) {
    case AiProvider::Openrouter:
        // The service is asked to filter and order the list. The order survives because
        // sorted_by_name leaves this provider out.
        return {"/models?supported_parameters=tools&sort=most-popular", "data"};
    case AiProvider::Openai:
        return {"/models", "data"};
    case AiProvider::Anthropic:
        // A large page is asked for because one request is made per list and no further page is
        // followed.
        return {"/v1/models?limit=1000", "data"};
    case AiProvider::Gemini:
        return {"/v1beta/models?pageSize=1000", "models"};
    case AiProvider::Ollama:
        return {"/api/tags", "models"};
    case AiProvider::OpenaiCompatible:
        break;
    }
    return {"/models", "data"};
}

// What a list reply is read for: the list's models, and the error members of a refusal. Every
// other member, and there are many in a hosted provider's list, is only checked for validity.
constexpr json::Selection::Member openrouter_pricing_members[] = {{"prompt"}, {"completion"}};
// Selections refer to one another by address, so an inner one is declared before the outer one
// that names it.
constexpr json::Selection openrouter_pricing {openrouter_pricing_members};
// The names must cover the keys parse_model looks up for the same provider; a key missing here
// would read as absent even when the reply has it.
constexpr json::Selection::Member openrouter_model_members[]
    = {{"id"}, {"name"}, {"context_length"}, {"pricing", &openrouter_pricing}, {"supported_parameters"}};
constexpr json::Selection::Member anthropic_model_members[]
    = {{"id"}, {"display_name"}, {"name"}, {"max_input_tokens"}, {"context_length"}};
constexpr json::Selection::Member gemini_model_members[]
    = {{"baseModelId"}, {"name"}, {"displayName"}, {"inputTokenLimit"}, {"supportedGenerationMethods"}};
constexpr json::Selection::Member ollama_model_members[]
    = {{"model"}, {"name"}, {"context_length"}, {"capabilities"}};
constexpr json::Selection::Member openai_model_members[]
    = {{"id"}, {"name"}, {"display_name"}, {"context_length"}, {"max_context_length"}, {"capabilities"}};

constexpr json::Selection openrouter_models {openrouter_model_members};
constexpr json::Selection anthropic_models {anthropic_model_members};
constexpr json::Selection gemini_models {gemini_model_members};
constexpr json::Selection ollama_models {ollama_model_members};
constexpr json::Selection openai_models {openai_model_members};

// The reply: the list under the provider's key, and the members `api_error` reads.
constexpr json::Selection::Member openrouter_reply_members[]
    = {{"data", &openrouter_models}, {"error"}, {"message"}};
constexpr json::Selection::Member anthropic_reply_members[]
    = {{"data", &anthropic_models}, {"error"}, {"message"}};
constexpr json::Selection::Member gemini_reply_members[]
    = {{"models", &gemini_models}, {"error"}, {"message"}};
constexpr json::Selection::Member ollama_reply_members[]
    = {{"models", &ollama_models}, {"error"}, {"message"}};
constexpr json::Selection::Member openai_reply_members[] = {{"data", &openai_models}, {"error"}, {"message"}};

// The selections are static because a reference to one is returned. Each must hold the array key
// that list_format gives for the same provider, or the list would come out empty.
const json::Selection& reply_selection(AiProvider provider)
{
    static constexpr json::Selection openrouter {openrouter_reply_members};
    static constexpr json::Selection anthropic {anthropic_reply_members};
    static constexpr json::Selection gemini {gemini_reply_members};
    static constexpr json::Selection ollama {ollama_reply_members};
    static constexpr json::Selection openai {openai_reply_members};
    switch (provider) {
    case AiProvider::Openrouter:
        return openrouter;
    case AiProvider::Anthropic:
        return anthropic;
    case AiProvider::Gemini:
        return gemini;
    case AiProvider::Ollama:
        return ollama;
    case AiProvider::Openai:
    case AiProvider::OpenaiCompatible:
        break;
    }
    return openai;
}

// A member used only when it has the expected JSON type.
std::optional<std::string_view> text_member(json::FlatValue object, std::string_view key)
{
    const json::FlatValue value = object.find(key);
    return value.is_string() ? std::optional(value.as_string()) : std::nullopt;
}

// A length sent as a JSON string, such as "8192", counts as absent.
std::optional<uint64_t> length_member(json::FlatValue object, std::string_view key)
{
    const json::FlatValue value = object.find(key);
    return value.is_unsigned() ? std::optional(value.as_unsigned()) : std::nullopt;
}

// The first key that holds a string wins, even an empty one: with "name" set to "" the later "id"
// is not tried.
std::optional<std::string_view> first_text(
    json::FlatValue object, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        if (auto text = text_member(object, key)) return text;
    }
    return std::nullopt;
}

// A reported 0 ends the search like any other number, so a result of 0 means either that or no
// length at all.
uint64_t first_length(json::FlatValue object, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        if (auto length = length_member(object, key)) return *length;
    }
    return 0;
}

// The match is exact and case-sensitive; elements that are not strings are passed over.
bool array_holds(json::FlatValue object, std::string_view key, std::string_view wanted)
{
    for (const json::FlatValue element : object.find(key).elements())
        if (element.is_string() && element.as_string() == wanted) return true;
    return false;
}

// Used for prices, which stay the text the provider sent. A price sent as a JSON number counts as
// absent.
std::optional<std::string_view> pointer_text(
    json::FlatValue object, std::string_view outer, std::string_view inner)
{
    const json::FlatValue value = object.find(outer);
    if (!value.is_object()) return std::nullopt;
    return text_member(value, inner);
}

// One element of the reply, or nothing when it does not qualify.
std::optional<AiModelView> parse_model(AiProvider provider, json::FlatValue element)
{
    // An entry that does not qualify is left out without failing the list. The model's texts are
    // views into the reply, so the caller must copy them while the reply is alive.
    if (!element.is_object()) return std::nullopt;
    AiModelView model;
    std::optional<std::string_view> id;
    switch (provider) {
    case AiProvider::Openrouter:
        if (!array_holds(element, "supported_parameters", "tools")) return std::nullopt;
        if (!(id = text_member(element, "id"))) return std::nullopt;
        model.id = *id;
        // The id was just found to be a string and is the last key tried here, so there is a value
        // to dereference. The other providers' names rely on the same order.
        model.name = *first_text(element, {"name", "id"});
        model.context_length = first_length(element, {"context_length"});
        model.prompt_price = pointer_text(element, "pricing", "prompt");
        model.completion_price = pointer_text(element, "pricing", "completion");
        // Holds for every entry that gets this far, since those without "tools" were turned away
        // above.
        model.tool_capable = true;
        return model;
    case AiProvider::Anthropic:
        if (!(id = text_member(element, "id"))) return std::nullopt;
        model.id = *id;
        model.name = *first_text(element, {"display_name", "name", "id"});
        model.context_length = first_length(element, {"max_input_tokens", "context_length"});
        model.tool_capable = true;
        return model;
    case AiProvider::Gemini: {
        if (!array_holds(element, "supportedGenerationMethods", "generateContent")) return std::nullopt;
        if (!(id = first_text(element, {"baseModelId", "name"}))) return std::nullopt;
        // The prefix is seven bytes long: "models/abc" becomes "abc", which also serves as the
        // name when there is no display name.
        std::string_view bare = *id;
        if (bare.starts_with("models/")) bare.remove_prefix(7);
        model.id = bare;
        model.name = text_member(element, "displayName").value_or(bare);
        model.context_length = first_length(element, {"inputTokenLimit"});
        model.tool_capable = true;
        return model;
    }
    case AiProvider::Ollama:
        if (!(id = first_text(element, {"model", "name"}))) return std::nullopt;
        model.id = *id;
        model.name = *id;
        model.context_length = first_length(element, {"context_length"});
        // May stay without a value, which the list's JSON writes as null.
        model.tool_capable = capability(element);
        return model;
    case AiProvider::Openai:
    case AiProvider::OpenaiCompatible:
        if (!(id = text_member(element, "id"))) return std::nullopt;
        // Applies to this one provider; a compatible server's ids are kept whatever they contain.
        if (provider == AiProvider::Openai && excluded_openai_id(*id)) return std::nullopt;
        model.id = *id;
        model.name = *first_text(element, {"name", "display_name", "id"});
        model.context_length = first_length(element, {"context_length", "max_context_length"});
        model.tool_capable = capability(element);
        // Tests whether an answer exists, not what it is: a missing capabilities array becomes
        // true, while an array without a tool word stays false.
        if (provider == AiProvider::Openai && !model.tool_capable) model.tool_capable = true;
        return model;
    }
    // Reached only by a value that is none of the enumerators.
    return std::nullopt;
}

// The lists of the other providers keep the order of the reply.
bool sorted_by_name(AiProvider provider)
{
    return provider == AiProvider::Openai || provider == AiProvider::Ollama
        || provider == AiProvider::OpenaiCompatible;
}

} // namespace

Result<http::Client> client()
{
    auto made = http::Client::create(http::ClientOptions {.timeout = list_time_limit});
    if (!made) return fail("Could not initialize the AI provider client: " + made.error());
    return made;
}

// The two parts are joined as they stand. The suffix brings the slash, and for Anthropic and
// Gemini the version segment too, so the base URL should end with neither.
std::string model_list_url(AiProvider provider, const AiProviderRuntimeConfig& config)
{
    return config.base_url + std::string(list_format(provider).suffix);
}

void request_headers(http::Request& request, AiProvider provider, const AiProviderRuntimeConfig& config)
{
    request.headers.emplace_back("content-type", "application/json");
    // Without a key no credential is sent, and the request still goes out.
    if (config.api_key) {
        switch (provider) {
        case AiProvider::Anthropic:
            request.headers.emplace_back("x-api-key", std::string(config.api_key->view()));
            request.headers.emplace_back("anthropic-version", "2023-06-01");
            break;
        case AiProvider::Gemini:
            request.headers.emplace_back("x-goog-api-key", std::string(config.api_key->view()));
            break;
        default:
            // The client sends the bearer as "Authorization" and keeps it out of every error text.
            request.bearer = config.api_key->duplicate();
            break;
        }
    }
    if (provider == AiProvider::Openrouter) request.headers.emplace_back("X-OpenRouter-Title", "Kestrovan");
}

// The message is looked for in error.message, then in a top-level message, then in error itself
// when that is a string. An empty reply matches none of these and leaves the fixed sentence, which
// refusal_text relies on. The message is a view until it is formatted, so the reply must outlive
// the call.
std::string api_error(AiProvider provider, long status, json::FlatValue reply)
{
    std::string_view message = "The provider returned an unexpected error.";
    const json::FlatValue error = reply.find("error");
    if (const auto nested = text_member(error, "message"))
        message = *nested;
    else if (const auto top = text_member(reply, "message"))
        message = *top;
    else if (error.is_string())
        message = error.as_string();
    return fmt::format(
        "{} request failed ({}): {}", display_name(provider), http::status_text(status), message);
}

namespace {

// A document for the general reading of a list reply or a refusal's body.
json::FlatDocument list_document()
{
    return json::FlatDocument(json::Limits {max_model_list_values});
}

} // namespace

Result<AiModelList> read_general_model_list(AiProvider provider, std::string_view text)
{
    json::FlatDocument document = list_document();
    const json::FlatValue reply = TRY(document.read(text, reply_selection(provider)));
    // The list copies the texts it is given, so it may outlive the document they were read from.
    return parse_models(provider, reply);
}

AiModelList parse_models(AiProvider provider, json::FlatValue reply)
{
    AiModelList models;
    const json::FlatValue list = reply.find(list_format(provider).array);
    for (const json::FlatValue element : list.elements()) {
        if (auto model = parse_model(provider, element)) models.push_back(*model);
        // Stops one past the limit rather than at it: a list of exactly max_model_list_models is
        // complete, and one more entry tells fetch_models_with that the reply was too long.
        if (models.size() > max_model_list_models) break;
    }
    return models;
}

// Three answers: nothing when there is no capabilities array, true when one of its words means
// tool use, and false otherwise, an empty array included. So ["completion", "tools"] gives true
// and ["completion"] gives false.
std::optional<bool> capability(json::FlatValue model)
{
    const json::FlatValue capabilities = model.find("capabilities");
    if (!capabilities.is_array()) return std::nullopt;
    for (const json::FlatValue element : capabilities.elements()) {
        if (element.is_string() && tool_capability_word(element.as_string())) return true;
    }
    return false;
}

bool tool_capability_word(std::string_view word)
{
    // The longest word is 16 bytes: anything longer is none of them, without lower-casing it.
    if (word.size() > 16) return false;
    const std::string lower = text::to_lower_ascii(word);
    // Whole words are compared, so "Tools" matches and "tooling" does not. A longer word added
    // here needs the length limit above raised with it.
    return lower == "tool" || lower == "tools" || lower == "tool_use" || lower == "function_calling";
}

namespace {

// Must be written in lower case, as they are searched for in the lower-cased id. A fragment counts
// anywhere in it: "TTS-1" becomes "tts-1" and is excluded.
constexpr std::string_view excluded_openai_fragments[] = {"embedding", "moderation", "dall-e", "image",
    "whisper", "transcribe", "tts", "realtime", "audio", "babbage", "davinci"};

} // namespace

bool excluded_openai_id(std::string_view id)
{
    const std::string lower = text::to_lower_ascii(id);
    return std::any_of(std::begin(excluded_openai_fragments), std::end(excluded_openai_fragments),
        [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

namespace {

// The whole list reply, refused once it passes `max_model_list_bytes`, declared or sent.
Result<std::string> read_list_body(http::PendingResponse& response, AiProvider provider)
{
    auto body = response.read_up_to(max_model_list_bytes);
    // A body that stops arriving is no fault of its text.
    if (!body)
        return fail(
            fmt::format("Could not read the {} model list: {}", display_name(provider), body.error()));
    // The result has two layers: the outer one fails when reading fails, the inner one is empty
    // when the limit was passed. The shift by 20 turns bytes into whole MiB, so 33,554,432 would
    // print as 32.
    if (!*body)
        return fail(fmt::format("Could not read the {} model list: the reply is larger than {} MiB.",
            display_name(provider), max_model_list_bytes >> 20));
    return std::move(**body);
}

// A refusal's text. Its body is read only for the message, up to `max_refusal_bytes`: a longer
// one, a proxy's page or nothing at all leaves its status to speak.
Result<std::string> refusal_text(http::PendingResponse& response, AiProvider provider, long status)
{
    auto body = response.read_up_to(max_refusal_bytes);
    if (!body)
        return fail(
            fmt::format("Could not read the {} model list: {}", display_name(provider), body.error()));
    if (!*body) return api_error(provider, status, {});
    json::FlatDocument document = list_document();
    // A body that is not valid JSON is not reported as such; it counts as an empty reply, and the
    // message carries the status with the fixed sentence.
    const auto reply = document.read(**body, reply_selection(provider));
    return api_error(provider, status, reply ? *reply : json::FlatValue {});
}

std::string too_many_models_text(AiProvider provider)
{
    return fmt::format("Could not read the {} model list: the reply lists more than {} models.",
        display_name(provider), max_model_list_models);
}

// A list and the configuration it was fetched with.
struct FetchedList {
    AiModelList models;
    AiProviderRuntimeConfig config;
};

// Fetches and reads the list with `config`, sorted when the provider's list is.
Result<AiModelList> fetch_models_with(AiProvider provider, const AiProviderRuntimeConfig& config)
{
    http::Request request;
    request.url = model_list_url(provider, config);
    request_headers(request, provider, config);
    http::Client http = TRY(client());

    auto response = http.open(std::move(request));
    if (!response)
        return fail(fmt::format("Could not reach {}: {}", display_name(provider), response.error()));
    const long status = response->status();
    // Both outcomes of refusal_text end as a failure here: TRY passes on a body that could not be
    // read, and a text that was built is wrapped by fail.
    if (!http::is_success(status)) return fail(TRY(refusal_text(*response, provider, status)));
    const std::string body = TRY(read_list_body(*response, provider));
    auto read = read_model_list(provider, body);
    if (!read)
        return fail(
            fmt::format("Could not parse the {} model list: {}", display_name(provider), read.error()));
    AiModelList models = std::move(*read);
    // Checked before the ids are walked and the names sorted, so neither is done for a list that
    // is refused anyway.
    if (models.size() > max_model_list_models) return fail(too_many_models_text(provider));
    for (size_t i = 0; i < models.size(); ++i) {
        if (models.view(i).id.size() > max_model_id_bytes)
            return fail(fmt::format("Could not parse the {} model list: a model id is longer than {} bytes.",
                display_name(provider), max_model_id_bytes));
    }
    if (sorted_by_name(provider)) models.sort_by_name();
    // Also covers a reply without the expected array and one whose entries were all left out. As
    // it is a failure, an empty list does not replace a stored one.
    if (models.empty()) return fail(fmt::format("{} returned no usable models.", display_name(provider)));
    return models;
}

// Fetches the list with the provider's configuration; the cache is left alone. A server that
// quotes the credential it received (a proxy, a self-hosted server) gets it out of the text.
Result<FetchedList> fetch_models(GuardedAiState& ai, AiProvider provider)
{
    AiProviderRuntimeConfig config = TRY(cloned_provider_config(ai, provider));
    auto models = fetch_models_with(provider, config);
    // Scrubbed while the configuration's key is still alive to be known.
    if (!models) return fail(crypto::scrub(std::move(models).error()));
    // The configuration is moved out only on success, after its last use for the request.
    return FetchedList {std::move(*models), std::move(config)};
}

// Whether `config` is still the provider's configuration: the same endpoint and the same key. A
// configure or clear made while the list was on the way replaced it.
bool still_configured(const AiRuntimeState& state, AiProvider provider, const AiProviderRuntimeConfig& config)
{
    const auto current = state.configs.find(provider);
    // The provider has no configuration any more, so the list belongs to nothing.
    if (current == state.configs.end()) return false;
    const AiProviderRuntimeConfig& now = current->second;
    if (now.base_url != config.base_url || now.api_key.has_value() != config.api_key.has_value())
        return false;
    // Both sides are known to have a key or both to have none, so testing one of them is enough
    // before the two are dereferenced.
    return !now.api_key || *now.api_key == *config.api_key;
}

} // namespace

Result<std::string> list_ai_models_json(GuardedAiState& ai, AiProvider provider)
{
    FetchedList fetched = TRY(fetch_models(ai, provider));
    // The reply is written first, so the list can move into the cache rather than be copied.
    std::string reply = fetched.models.to_json_text();
    // Locked here only after the fetch and the writing of the reply. The lock is then held from
    // the comparison to the store, so the configuration cannot change between them.
    auto state = TRY(ai.lock());
    // A slow list from an endpoint the user has since replaced must not overwrite the new
    // endpoint's list, or a run with one of its models would be refused.
    if (!still_configured(*state, provider, fetched.config))
        return fail(fmt::format("The {} configuration changed while its model list was being fetched. "
                                "Refresh the provider model list.",
            display_name(provider)));
    // Replaces the provider's earlier list as a whole, or adds the first one. The failures above
    // return before this line and leave the stored list as it was.
    state->models[provider] = std::move(fetched.models);
    return reply;
}

} // namespace ai
