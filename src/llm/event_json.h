#pragma once

// The events of a model stream are read with the platform's flat JSON reader: one document per
// stream, reused for every event, whose values view the event's text.

#include "platform/json/flat_document.h"

namespace llm {

using EventDocument = json::FlatDocument;
using EventValue = json::FlatValue;
using json::string_at;
using json::unsigned_at;

} // namespace llm
