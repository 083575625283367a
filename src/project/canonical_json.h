#pragma once

// The canonical text of the project's JSON files: the bytes the cloud sync hashes, so that two
// machines holding the same project agree whatever the key order, white space, number notation
// or save times of their files. These bytes are a contract with hashes already stored remotely.

#include "platform/json/value.h"

#include <cstddef>
#include <string>

namespace project_format {

// Removes every member keyed exactly "updatedAt" from every object at any depth, arrays included;
// the other members keep their values and their relative order. Never fails.
void without_updated_at(json::Value& value);

// Appends the canonical text of `value` (pretty layout, keys sorted by their bytes at every level)
// to `out`. `depth` is the nesting level of `value`, 0 for a whole document. No line feed follows.
void write_canonical_json(const json::Value& value, size_t depth, std::string& out);

} // namespace project_format
