#pragma once

// A run's text on its way to the page. The model's text comes in pieces, each its own "textDelta"
// event; they are scrubbed as the one text they make (`crypto::StreamScrubber`), so a secret cut
// across pieces is masked as it would be in the whole. What could still be the start of one waits
// for the next piece, or for the end of the text: another kind of event, before which it goes out
// as a piece of its own, or the end of the run, however it ends. Pieces may so be cut otherwise
// than they came; nothing is reordered and nothing is lost.
//
// The one rule for a local run's events and a managed run's (the cloud's rows, as JSON). One
// owner; not thread-safe.

#include "model/agent_stream_event.h"
#include "platform/json/value.h"
#include "platform/secret_string.h"

#include <optional>
#include <vector>

namespace model {

class AgentTextStream {
public:
    // What goes to the page in place of `event`, in order: for a text piece, the piece with what of
    // the text may go now (nothing when all of it waits); for another kind, what was held as a
    // piece of its own, then the event.
    std::vector<AgentStreamEvent> pass(AgentStreamEvent event);
    // The same for an event read no further than its tag (an object with "type", or the array
    // form): a "textDelta" whose "delta" is a string is a text piece, whose other members stay as
    // they came; the held piece is written as the typed event writes it.
    std::vector<json::Value> pass(json::Value event);

    // The end of the run: what was held, as the text's last piece; none when nothing was.
    std::optional<AgentStreamEvent> finish();
    std::optional<json::Value> finish_json();

private:
    crypto::StreamScrubber m_text;
};

} // namespace model
