#pragma once

// A secret (a key, a token) read straight into self-erasing memory: the string taken out of the
// parsed value is wiped as the secret takes it over, and a borrowed one is copied only once.

#include "platform/json/record.h"
#include "platform/secret_string.h"

namespace json {

struct SecretText {
    template<bool Take>
    Result<crypto::SecretString> read_as(ValueRef<Take> value, const ReadContext& cx) const
    {
        if constexpr (Take)
            return crypto::SecretString(TRY(take_string(value, cx)));
        else
            return crypto::SecretString(TRY(read_string(value, cx)));
    }
};

} // namespace json
