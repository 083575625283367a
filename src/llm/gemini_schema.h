#pragma once

// Gemini declares function parameters in a restricted subset of OpenAPI 3 schemas and refuses a
// request whose schema holds anything else. This turns a JSON schema into one it accepts.

#include "platform/json/value.h"

#include <optional>

namespace llm {

// Keeps the keys Gemini knows (type, format, title, description, nullable, enum, items,
// properties, required, propertyOrdering, anyOf, min/maxItems, min/maxLength, pattern,
// min/maxProperties, minimum, maximum, default, example), with these changes:
//   type names in upper case; ["string", "null"] becomes STRING with nullable true;
//   "const" becomes a one-value enum; "oneOf" becomes "anyOf";
//   an enum of anything but strings, and formats Gemini does not take, are dropped;
//   "required" keeps only names of declared properties; an empty "properties" is dropped;
//   everything else ("additionalProperties", "$schema", "$ref", "allOf", ...) is dropped.
json::Value gemini_schema(const json::Value& schema);

// The "parameters" of a function declaration; nothing for an object without properties,
// which Gemini refuses.
std::optional<json::Value> gemini_parameters(const json::Value& schema);

} // namespace llm
