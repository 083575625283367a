/*
 * Computes SHA-256 hex digests of source text and JSON values.
 */
#include "platform/crypto.h"
#include "platform/json/writer.h"
#include "three_materializer/three_materializer.h"

namespace three_materializer {

std::string code_hash(std::string_view source)
{
    return crypto::sha256_hex(source);
}

std::string value_hash(const json::Value& value)
{
    // Hashes the compact text, so values that serialize alike hash alike.
    return crypto::sha256_hex(json::to_compact(value));
}

} // namespace three_materializer
