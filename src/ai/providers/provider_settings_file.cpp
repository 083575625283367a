/*
 * Maps the settings structs to and from JSON through two field tables, the metadata table using
 * the entry table for its list. Provider ids go through the model's own reader and writer.
 */
#include "ai/providers/provider_settings_file.h"

#include "platform/json/record.h"

namespace ai_provider_store {

namespace {

// A provider id in either direction, through the one list of names in model/ai_provider.
struct ProviderId {
    template<bool Take>
    Result<model::AiProvider> read_as(json::ValueRef<Take> value, const json::ReadContext& cx) const
    {
        return model::read_ai_provider(value, cx);
    }
    json::Value to_value(model::AiProvider provider) const { return model::to_json(provider); }
};

using S = StoredAiProvider;
using M = AiProviderMetadata;

// Must stay above metadata_fields, which uses it while being initialised; objects in one source
// file are initialised from top to bottom.
const auto stored_fields
    = json::record<S>("StoredAiProvider", json::required("provider", &S::provider, ProviderId {}),
        json::required("baseUrl", &S::base_url), json::optional("preferredModel", &S::preferred_model));

// Only the presence of "schema" is required here; load_metadata compares its value.
const auto metadata_fields = json::record<M>("AiProviderMetadata", json::required("schema", &M::schema),
    json::required("active", &M::active, ProviderId {}),
    json::defaulted("providers", &M::providers, std::vector<S> {}, json::list_of(stored_fields)));

} // namespace

JSON_DEFINE_RECORD(StoredAiProvider, stored_fields)
JSON_DEFINE_RECORD(AiProviderMetadata, metadata_fields)

} // namespace ai_provider_store
