#pragma once

// The provider as a field of a record table: read and written as one of the six provider names.
// For the .cpp files that hold tables.

#include "model/ai_provider.h"
#include "platform/json/record.h"

namespace model {

struct AiProviderField {
    template<bool Take>
    Result<AiProvider> read_as(json::ValueRef<Take> value, const json::ReadContext& cx) const
    {
        return read_ai_provider(value, cx);
    }

    json::Value to_value(AiProvider provider) const { return to_json(provider); }
};

} // namespace model
