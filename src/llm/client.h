#pragma once

// Clients of the six model providers, each built from an endpoint and a key. An empty key sends
// no authorisation. A refused build fails with a short text that callers put after
// "Could not initialize …: ".
//
// Request paths after the endpoint:
//   OpenRouter, OpenAI-compatible chat   /chat/completions   (event stream)
//   OpenAI responses                     /responses          (event stream)
//   Anthropic                            /v1/messages        (event stream)
//   Gemini                               /v1beta/models/{model}:streamGenerateContent?alt=sse
//   Ollama                               /api/chat           (newline-delimited JSON)

#include "llm/completion.h"
#include "platform/secret_string.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace llm {

enum class Provider { OpenRouter, OpenAIResponses, OpenAIChat, Anthropic, Gemini, Ollama };

// Anthropic requires a maximum of output tokens; requests of agents without one send this.
inline constexpr uint64_t anthropic_default_max_tokens = 8192;

class ClientBuilder {
public:
    explicit ClientBuilder(Provider provider);
    ClientBuilder& api_key(crypto::SecretString key);
    ClientBuilder& base_url(std::string endpoint);
    // OpenRouter's application identity: its "X-Title" and "HTTP-Referer".
    ClientBuilder& app_identity(std::string title, std::string url);
    Result<std::shared_ptr<CompletionModel>> build();

private:
    Provider m_provider;
    crypto::SecretString m_key;
    std::string m_endpoint;
    std::string m_title;
    std::string m_url;
};

} // namespace llm
