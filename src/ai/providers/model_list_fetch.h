#pragma once

// The model list of a provider: one GET to its list endpoint, read in the provider's own format,
// cached in the AI state (memory only) and returned. The AI lock is taken only to copy the
// configuration and to store the result, never while the request is on the way.

#include "ai/providers/provider_state.h"
#include "platform/http/client.h"
#include "platform/json/flat_document.h"

#include <optional>
#include <string>
#include <vector>

namespace ai {

// The largest list reply read, far above the longest real list (a few MiB), and the longest model
// id kept: a provider that sends more is refused rather than held whole in memory.
inline constexpr size_t max_model_list_bytes = size_t {32} << 20;
inline constexpr size_t max_model_id_bytes = 1024;
// The most models a list may hold, far above the longest real list (a few thousand): a reply of
// 32 MiB holds millions of one-letter models, which would cost the editor several hundred
// megabytes to keep, sort and write, and the cache would hold them on.
inline constexpr size_t max_model_list_models = 100'000;
// The most values and keys a general reading of a list reply keeps: the limit's models with twenty
// each of the members the provider's rules read. A value costs 32 bytes however few bytes spell it,
// so a 32 MiB list of one-letter models or zeros, left to the general reader, cost the editor over
// half a gigabyte before a model was counted.
inline constexpr size_t max_model_list_values = 20 * max_model_list_models;
// A refusal's body is read only for its message: past this much only its status is reported.
inline constexpr size_t max_refusal_bytes = size_t {64} << 10;

// A client whose total limit per request is 180 seconds. Error: "Could not initialize the AI
// provider client: {}".
Result<http::Client> client();

// The list request's URL: the endpoint followed by the provider's fixed suffix.
std::string model_list_url(AiProvider provider, const AiProviderRuntimeConfig& config);

// "content-type", the provider's key header ("x-api-key" with "anthropic-version", "x-goog-api-key",
// or the bearer token) when a key is configured, and "X-OpenRouter-Title" for OpenRouter.
void request_headers(http::Request& request, AiProvider provider, const AiProviderRuntimeConfig& config);

// "{name} request failed ({status text}): {message}" with the reply's error message.
std::string api_error(AiProvider provider, long status, json::FlatValue reply);

// The models of a reply, in the provider's order, under the provider's rules. It stops after
// `max_model_list_models` + 1 models: one more than the limit means the reply lists too many.
AiModelList parse_models(AiProvider provider, json::FlatValue reply);

// The models of a list reply read with the general reader (`json::FlatDocument`) for the members
// the provider's rules use, keeping at most `max_model_list_values` of them; fails with that
// reader's text when the text is not valid JSON or holds more.
Result<AiModelList> read_general_model_list(AiProvider provider, std::string_view text);

// Tool support from a model's "capabilities" array; nothing when the model does not say.
std::optional<bool> capability(json::FlatValue model);

// Whether a capability word names tool use ("tool", "tools", "tool_use", "function_calling", in
// any case).
bool tool_capability_word(std::string_view word);

// Whether an OpenAI model id names a model that is not for chat (embeddings, images, audio, ...).
bool excluded_openai_id(std::string_view id);

// The command's body: fetch, parse, sort by name (OpenAI, Ollama and compatible servers), store in
// the cache. A failure leaves the cached list as it was. A reply over `max_model_list_bytes` fails
// with "Could not read the {name} model list: the reply is larger than 32 MiB.", one listing more
// than `max_model_list_models` with "Could not read the {name} model list: the reply lists more
// than 100000 models.", a model id over `max_model_id_bytes` with "Could not parse the {name}
// model list: a model id is longer than 1024 bytes.", a body that stops arriving (the time limit
// included) with "Could not read the {name} model list: {error}", one whose general reading keeps
// more than `max_model_list_values` with "Could not parse the {name} model list: more values than
// the limit of 2000000 at line {l} column {c}". A refused request whose body is not JSON, or is
// longer than `max_refusal_bytes` (read no further), gets `api_error`'s text with its fallback
// message, so its status shows.
// A list is stored only when the provider's configuration is still the one it was fetched with
// (the same endpoint and key); otherwise the endpoint it came from is no longer the provider's,
// and it fails with "The {name} configuration changed while its model list was being fetched.
// Refresh the provider model list." leaving the cache alone.
// The reply is read for the members the provider's rules use, the rest only checked, so a list of
// thousands of models with many fields each costs little more than its download. Returns the list
// as the command's reply text.
Result<std::string> list_ai_models_json(GuardedAiState& ai, AiProvider provider);

} // namespace ai
