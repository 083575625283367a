// The language-model provider commands: the settings screen's seven and the model list.

#include "ai/providers/model_list_fetch.h"
#include "ai/providers/provider_commands.h"
#include "app/command_handlers.h"
#include "app/state.h"

namespace app::handlers {

namespace {

// A provider id argument, read through the one list of names.
Result<ai::AiProvider> provider_arg(Invocation& in, std::string_view key)
{
    // The argument is taken as plain JSON first, so that a reader error can be wrapped with its
    // key and command, as in "invalid args `provider` for command `list_ai_models`: ..." followed
    // by the reader's own message.
    const auto value = TRY(in.arg<json::Value>(key));
    auto provider = model::read_ai_provider(value, json::ReadContext::of_value());
    if (!provider) return fail(in.invalid_args(key, provider.error()));
    return *provider;
}

// Takes the Result by value so the error can be moved out. The three commands that answer with a
// single provider status share it, and a failure becomes an error reply here instead of in serve.
Reply status_reply(Result<ai::AiProviderStatus> status)
{
    if (!status) return Reply::error(std::move(status).error());
    return Reply::json(status->to_json());
}

} // namespace

Result<Reply> list_ai_models(Invocation& in)
{
    const auto provider = TRY(provider_arg(in, "provider"));
    auto models = ai::list_ai_models_json(in.state().ai, provider);
    if (!models) return Reply::error(std::move(models).error());
    // The model list is already JSON text, so it is moved into the reply without being parsed.
    return Reply::json_text(std::move(*models));
}

Result<Reply> set_preferred_ai_model(Invocation& in)
{
    // The provider is bound before the model, so when both arguments are bad the page hears about
    // the provider.
    const auto provider = TRY(provider_arg(in, "provider"));
    const auto model = TRY(in.arg<std::string>("model"));
    return to_reply(ai::set_preferred_ai_model(in.state().ai, provider, model));
}

Result<Reply> get_preferred_ai_model(Invocation& in)
{
    const auto provider = TRY(provider_arg(in, "provider"));
    auto model = ai::get_preferred_ai_model(in.state().ai, provider);
    if (!model) return Reply::error(std::move(model).error());
    // There are two layers to unwrap: the Result was checked above, and the value inside it may
    // still be empty. With no preferred model the reply is a JSON null and counts as a success.
    return Reply::json(*model ? json::Value(**model) : json::Value());
}

Result<Reply> clear_ai_provider(Invocation& in)
{
    const auto provider = TRY(provider_arg(in, "provider"));
    return to_reply(ai::clear_ai_provider(in.state().ai, provider));
}

Result<Reply> activate_ai_provider(Invocation& in)
{
    const auto provider = TRY(provider_arg(in, "provider"));
    return status_reply(ai::activate_ai_provider(in.state().ai, provider));
}

Result<Reply> configure_ai_provider(Invocation& in)
{
    // Binding has to succeed as a whole before the provider module is called, so a malformed
    // configuration changes nothing there.
    auto configuration = TRY(in.arg<ai::AiProviderConfiguration>("configuration"));
    return status_reply(ai::configure_ai_provider(in.state().ai, std::move(configuration)));
}

Result<Reply> get_active_ai_provider(Invocation& in)
{
    return status_reply(ai::get_active_ai_provider(in.state().ai));
}

Result<Reply> list_ai_provider_statuses(Invocation& in)
{
    auto statuses = ai::list_ai_provider_statuses(in.state().ai);
    // One failure replaces the whole list; the page never gets a partial one.
    if (!statuses) return Reply::error(std::move(statuses).error());
    json::Array list;
    for (const ai::AiProviderStatus& status : *statuses)
        list.push_back(status.to_json());
    return Reply::json(json::Value(std::move(list)));
}

} // namespace app::handlers
