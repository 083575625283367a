// The quick reading of the frequent events (member by member) against reading every event through
// the whole document: on every back end, the same items, the same turn outcome and the same error
// texts, for the usual forms and for the odd and broken ones it must leave to the document. Each
// case reads thousands of forms on every back end, up to half a minute under the sanitizers on a
// busy machine: they run as slow tests, in entries of a few cases each.

#include "../item_text.h"
#include "../wire_scripts.h"
#include "llm/http_model.h"
#include "platform/json/reader.h"
#include "platform/json/scanner.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using llm::EventReading;

// What a parser made of a body fed in pieces of `piece` bytes (0: whole).
struct Reading {
    // Items as text, in the order the parser queued them. They are recorded even when the read
    // fails later, so two readings that end in the same error must also have given the same items
    // before it.
    std::vector<std::string> items;
    // Empty when both stages succeeded. Otherwise the parser's text behind "feed: " or "finish: ",
    // so the same message raised at a different stage counts as a difference.
    std::string error;
    // Filled, like usage and stop, only when finish() succeeds. After a failure they keep their
    // defaults, and the comparison then rests on items and error.
    std::vector<llm::AssistantPart> parts;
    llm::Usage usage;
    // The outcome's stop value as a number, which gtest can print. It stays -1 when either stage
    // failed.
    int stop = -1;
};

// Builds a new parser for every call, so nothing one body teaches a parser can reach the next
// read. It feeds the body in order, drains the queue after every step, and stops at the first
// failure. A body of 10 bytes in pieces of 3 is fed as 3, 3, 3 and 1, since substr shortens the
// last piece.
Reading read_body(llm::Provider provider, EventReading reading, std::string_view body, size_t piece)
{
    auto parser = llm::make_wire_parser(provider, reading);
    Reading out;
    llm::ItemQueue items;
    // Turns the queued items into text and then empties the queue. Without the clear, the next
    // call would record the same items again.
    const auto take_items = [&] {
        for (const auto& item : items)
            out.items.push_back(item_text(item));
        items.clear();
    };
    // For piece 0 the step is the whole body, so the loop runs once. The minimum of 1 keeps the
    // step above zero; an empty body skips the loop and goes straight to finish().
    const size_t step = piece == 0 ? std::max<size_t>(body.size(), 1) : piece;
    for (size_t at = 0; at < body.size(); at += step) {
        auto fed = parser->feed(body.substr(at, step), items);
        // Drained before the result is looked at, so items queued by a feed that then fails are
        // still compared.
        take_items();
        if (!fed) {
            out.error = "feed: " + fed.error();
            return out;
        }
    }
    // Reached only when every piece was accepted: a parser whose feed() failed is never asked to
    // finish.
    auto outcome = parser->finish(items);
    // finish() gets the same queue and may add items of its own. They are taken before the outcome
    // is tested, for the same reason as after a feed.
    take_items();
    if (!outcome) {
        out.error = "finish: " + outcome.error();
        return out;
    }
    out.parts = std::move(outcome->parts);
    out.usage = outcome->usage;
    out.stop = static_cast<int>(outcome->stop);
    return out;
}

// Takes the Document reading as the reference and expects the Quick one to match it in all five
// fields. Both use the same piece size, so a mismatch comes from the way of reading and not from
// the chunking. The default sizes are the whole body, single bytes, 3 bytes and 64 bytes; the
// small ones put chunk boundaries inside escapes, multi-byte characters and line endings.
void expect_same_reading(llm::Provider provider, const std::string& body,
    std::initializer_list<size_t> piece_sizes = {0, 1, 3, 64})
{
    // The forms differ by a few bytes and run in loops, so a failure can be traced only with the
    // body printed beside it.
    SCOPED_TRACE(testing::Message() << "body:\n" << body);
    for (const size_t piece : piece_sizes) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        const Reading document = read_body(provider, EventReading::Document, body, piece);
        const Reading quick = read_body(provider, EventReading::Quick, body, piece);
        // EXPECT rather than ASSERT: a difference in one field does not hide the others, and the
        // remaining piece sizes still run.
        EXPECT_EQ(quick.items, document.items);
        EXPECT_EQ(quick.error, document.error);
        EXPECT_EQ(quick.parts, document.parts);
        EXPECT_EQ(quick.usage, document.usage);
        EXPECT_EQ(quick.stop, document.stop);
    }
}

// A turn whose second text piece and second argument piece are marked, so one event of each can
// be swapped for another form.
FakeTurn marked_turn()
{
    // The argument pieces join to {"a":"ARGSPOT"}, valid JSON as long as the marked event stays in
    // place. The order of thinking, text and call matters to the Anthropic forms below, which
    // address them as index 0, 1 and 2. Changing this turn means changing those indices too.
    return FakeTurn {.reasoning = {"think"},
        .text = {"Hello ", "MARK"},
        .calls = {FakeCall {"call_a", "sink", {R"({"a":)", R"("ARGSPOT")", "}"}}},
        .usage = {3, 4, 7}};
}

// `body` with the JSON of the event holding `marker` replaced by `json`.
std::string replace_event(std::string body, std::string_view marker, const std::string& json)
{
    // The first occurrence is the one replaced. Later events may repeat the joined text, as the
    // finished message of the Responses stream does with "Hello MARK", and they stay as they were.
    const size_t at = body.find(marker);
    // A missing marker is reported as a test failure and the body comes back unchanged. The case
    // goes on, but it no longer tests the form it was meant to.
    EXPECT_NE(at, std::string::npos) << "no " << marker << " in " << body;
    if (at == std::string::npos) return body;
    // Goes back to the start of the line that holds the marker; a marker in the very first line
    // has no line break before it, hence position 0.
    size_t start = body.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    // Keeps the "data: " prefix of server-sent events, so only the JSON behind it is exchanged.
    // Lines without the prefix, as in Ollama's stream, are replaced from their first byte.
    if (body.compare(start, 6, "data: ") == 0) start += 6;
    // Stops at CR or LF, so the original line ending survives either way: with X as the new JSON,
    // "data: {..MARK..}\r\n\r\n" becomes "data: X\r\n\r\n". The marked line must have an ending,
    // because this position is used as the start of the remaining text.
    const size_t end = body.find_first_of("\r\n", at);
    return body.substr(0, start) + json + body.substr(end);
}

// The stream with the JSON of the event holding `marker` replaced by `json`.
std::string with_event(const Backend& backend, std::string_view marker, const std::string& json)
{
    return replace_event(backend.stream(marked_turn()), marker, json);
}

// Puts the piece in place of every '$' of the pattern. Only the pattern is scanned, so a '$'
// inside the piece would not be expanded again. The pieces go in raw, without JSON escaping, which
// lets a faulty piece break the event. A pattern of n '$' signs repeats a piece n times, which the
// long argument cases use.
std::string fill(std::string_view pattern, std::string_view piece)
{
    std::string out;
    for (const char c : pattern) {
        if (c == '$')
            out += piece;
        else
            out += c;
    }
    return out;
}

// String literal contents (as they stand between the quotation marks): escapes of every kind,
// multi-byte characters, and faults the document reader words its own way.
const std::vector<std::string> pieces = {
    "plain words",
    "",
    R"(q\" b\\ s\/ \b\f\n\r\t)",
    R"(\u00e9\u4e2d\uD83D\uDE00\u0000\u001f\u2028)",
    "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 mixed",
    R"(\ud800x)",
    R"(\udc00)",
    R"(\ud800\u0041)",
    R"(\x)",
    R"(\u12)",
    R"(\uZZZZ)",
    "tab\there",
    "\xC0\x80",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "\xE4\xB8",
    "\xFF",
    "end\\",
};

// One row of the table for one back end. Patterns are combined with every entry of `pieces`, while
// whole events are used once each. The argument members have defaults, so a row for a vendor that
// sends its calls whole can end after other_forms.
struct Forms {
    // Looked up with backend_named(), so it must be spelled exactly as the back end's own name; a
    // wrong one throws and fails the test.
    std::string backend;
    std::string text_marker; // the event of the marked text piece
    std::vector<std::string> text_patterns; // '$' stands for a piece
    std::vector<std::string> other_forms; // whole events in place of the marked text piece
    // Matches the marked argument piece of marked_turn(); the two must be changed together.
    std::string argument_marker = "ARGSPOT";
    std::vector<std::string> argument_patterns = {};
    std::vector<std::string> other_argument_forms = {}; // whole events in place of the marked piece
};

// The table is built at the first call and kept for the rest of the program, so the returned
// reference and the rows taken from it stay valid.
const std::vector<Forms>& forms()
{
    // Patterns vary what a correct event may vary: member order, white space, extra members. Whole
    // events hold what needs a decision: repeated members, missing or wrongly typed ones, numbers
    // such as 01, 1.0 or 1e0, missing or surplus brackets, and text after the value. No row says
    // what the result should be, since the Document reading supplies it; a new form can therefore
    // be added without working out its outcome.
    static const std::vector<Forms> all = {
        {"Anthropic", "MARK",
            {
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"$"}})",
                R"( { "type" : "content_block_delta" , "index" : 1 , "delta" : { "type" : "text_delta" , "text" : "$" } } )",
                R"({"delta":{"text":"$","type":"text_delta"},"index":1,"type":"content_block_delta"})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"$"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"$"}} )",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"$"}}})",
            },
            {
                R"({"type":"content_block_delta","index":1,"x":[1,-2.5,{"y":null},true,false,"s\"q",[]],"delta":{"type":"text_delta","text":"a","z":{}}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a","text":"b"}})",
                R"({"type":"content_block_delta","type":"message_stop","index":1,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a"},"delta":{"type":"text_delta"}})",
                R"({"type":"content_block_delta","index":1,"index":0,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":1.0,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":1e0,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":99999999999999999999,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":"1","delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":7,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":1,"delta":"text"})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":5}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","thinking":"a"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"other_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"text":"a"}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s2"}})",
                R"({"type":"","index":1,"delta":{"type":"text_delta","text":"a"}})",
                R"({"index":1,"delta":{"type":"text_delta","text":"a"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a"}}x)",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a"})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a"}}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a",}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","t\u0065xt":"a"}})",
                R"([{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a"}}])",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a"},"n":1e400})",
                R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
            },
            "ARGSPOT",
            {
                R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"$"}})",
            },
            {
                R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"x\"","partial_json":"\"y\""}})",
                R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","text":"\"x\""}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"x\""}})",
            }},
        {"OpenAIChat", "MARK",
            {
                R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"$"},"finish_reason":null}],"usage":null})",
                R"({"choices":[{"delta":{"role":"assistant","content":"$","refusal":null},"logprobs":null,"finish_reason":null,"index":0}]})",
            },
            {
                R"({"choices":[{"index":0,"delta":{"content":null}}]})",
                R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})",
                R"({"choices":[{"index":1,"delta":{"content":"a"}}]})",
                R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})",
                R"({"choices":[{"index":0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
                R"({"choices":[{"index":0,"delta":{"content":"a"}}],"error":null})",
                R"({"choices":[{"index":0,"delta":{"content":"a"}}],"error":{"message":"boom"}})",
                R"({"choices":[{"index":0,"delta":{"content":"a","reasoning":null,"reasoning_content":null,"reasoning_details":null}}]})",
                R"({"choices":[{"index":0,"delta":{"content":"a","reasoning":"r"}}]})",
                R"({"choices":[{"index":0,"delta":{"content":"a","content":"b"}}]})",
                R"({"choices":[{"index":0,"delta":{"content":5}}]})",
                R"({"choices":[{"index":0}]})",
                R"({"choices":[]})",
                R"({"choices":[{"index":0,"delta":{"content":"a"}}],"choices":[{"index":0,"delta":{"content":"b"}}]})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"x"}},{"index":1,"function":{"arguments":"y"}}]}}]})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"function":{"arguments":"x"}}]}}]})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":3,"id":"call_9","function":{"name":"sink","arguments":"x"}}]}}]})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[]}}]})",
                R"({"choices":[{"index":0,"delta":{"content":"a"}}]} trailing)",
                R"({"choices":[{"index":0,"delta":{"content":"a"}}])",
            },
            "ARGSPOT",
            {
                R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"$"}}]},"finish_reason":null}],"usage":null})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"type":"function","function":{"arguments":"$"},"index":0}]}}]})",
            },
            {
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"function":{"arguments":"\"x\""}}]}}]})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"x\""}}]}}]})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_z","function":{"arguments":"\"x\""}}]}}]})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"name":"more","arguments":"\"x\""}}]}}]})",
                R"({"choices":[{"index":0,"delta":{"content":"t","tool_calls":[{"index":0,"function":{"arguments":"\"x\""}}]}}]})",
                R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"x\"","arguments":"1"}}]}}]})",
            }},
        {"OpenAIResponses", "MARK",
            {
                R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"$","sequence_number":9})",
                R"({"delta":"$","item_id":"msg_1","type":"response.output_text.delta","logprobs":[]})",
                R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","delta":"$"})",
                R"({"type":"response.output_text.delta","item_id":"msg_unknown","delta":"$"})",
            },
            {
                R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"a","delta":"b"})",
                R"({"type":"response.output_text.delta","type":"response.refusal.delta","item_id":"msg_1","delta":"a"})",
                R"({"item_id":"msg_1","delta":"a"})",
                R"({"type":"","item_id":"msg_1","delta":"a"})",
                R"({"type":"response.output_text.delta","item_id":5,"delta":"a"})",
                R"({"type":"response.output_text.delta","item_id":"msg_1","delta":null})",
                R"({"type":"response.in_progress","response":{"id":"resp_1"}})",
                R"({"type":"response.output_text.delta","item_id":"msg_1","delta":"a")",
            },
            "ARGSPOT",
            {
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":2,"delta":"$","sequence_number":12})",
            },
            {
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_unknown","delta":"\"x\""})",
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","item_id":"msg_1","delta":"\"x\""})",
                R"({"type":"response.function_call_arguments.delta","delta":"\"x\""})",
            }},
        {"Gemini", "MARK",
            {
                R"({"candidates":[{"content":{"role":"model","parts":[{"text":"$"}]},"index":0}],"usageMetadata":{"promptTokenCount":3,"totalTokenCount":3},"modelVersion":"g"})",
                R"({"candidates":[{"content":{"parts":[{"text":"$","thought":true}],"role":"model"}}]})",
                R"({"candidates":[{"content":{"parts":[{"thought":false,"text":"$"}]}},{"content":{"parts":[{"text":"other"}]}}]})",
            },
            {
                R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}]})",
                R"({"candidates":[{"content":{"parts":[{"text":"a","thoughtSignature":"s"}]}}]})",
                R"({"candidates":[{"content":{"parts":[{"text":"a","thought":"yes"}]}}]})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"thoughtsTokenCount":5,"totalTokenCount":12}})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":3,"promptTokenCount":4}})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":-3}})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":null})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"error":null})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"error":{"message":"quota"}})",
                R"({"candidates":[],"promptFeedback":{"blockReason":"SAFETY"}})",
                R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"candidates":[]})",
                R"({"candidates":[{"content":{"parts":[]}}]})",
                R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}])",
            }},
        {"Ollama", "MARK",
            {
                R"({"model":"m-1","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"$"},"done":false})",
                R"({"message":{"content":"","thinking":"$","role":"assistant"},"done":false,"model":"m-1"})",
                R"({"model":"m-1","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"$","thinking":"$"},"done":false})",
                R"({"model":"m-1","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"$"},"done":false} )",
                R"({"model":"$","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"a"},"done":false})",
                R"({"message":{"role":"assistant","content":"$","images":null}})",
            },
            {
                R"({"message":{"role":"assistant","content":"a","content":"b"},"done":false})",
                R"({"message":{"role":"assistant","content":"a"},"done":true,"done_reason":"stop","eval_count":2})",
                R"({"message":{"role":"assistant","content":"a"},"done":"no"})",
                R"({"message":{"role":"assistant","content":"a"},"error":null})",
                R"({"error":"model not found"})",
                R"({"message":"text","done":false})",
                R"({"message":{"role":"assistant","content":7},"done":false})",
                R"({"message":{"role":"assistant","content":"a","tool_calls":[{"function":{"name":"sink","arguments":{"a":1}}}]},"done":false})",
                R"({"message":{"role":"assistant","content":"a"},"message":{"role":"assistant","content":"b"}})",
                R"({"message":{"role":"assistant","content":"a"},"done":false)",
                R"(   )",
                R"({"message":{"role":"assistant","content":"a"},"done":false} {})",
            }},
    };
    return all;
}

// Searches the list by name and returns a reference into what all_backends() gives, so that list
// has to outlive the call.
const Backend& backend_named(const std::string& name)
{
    for (const auto& backend : all_backends())
        if (backend.name == name) return backend;
    // A misspelled name in a table ends the test with an exception, which gtest reports as a
    // failure, instead of silently skipping the row.
    throw std::runtime_error("no back end " + name);
}

TEST(EventReading, EveryFormOfTheFrequentEventsReadsAsTheDocumentReadsIt)
{
    // Replaces a single event per stream and leaves all others as the back end wrote them. The
    // replaced event is thus read in the middle of an otherwise ordinary turn, with the state the
    // earlier events built up.
    for (const auto& form : forms()) {
        SCOPED_TRACE(form.backend);
        const Backend& backend = backend_named(form.backend);
        // Every pattern meets every piece. For Anthropic that is 6 patterns by 18 pieces, or 108
        // bodies, each read at 4 piece sizes in 2 ways: 864 reads. A new piece or pattern
        // multiplies the run time accordingly.
        for (const auto& pattern : form.text_patterns)
            for (const auto& piece : pieces)
                expect_same_reading(
                    backend.provider, with_event(backend, form.text_marker, fill(pattern, piece)));
        // The same product for the call's arguments. The loop does nothing for the Gemini and
        // Ollama rows, whose argument patterns are empty.
        for (const auto& pattern : form.argument_patterns)
            for (const auto& piece : pieces)
                expect_same_reading(
                    backend.provider, with_event(backend, form.argument_marker, fill(pattern, piece)));
        // These events are complete as they stand and contain no slot, so they are not passed
        // through fill().
        for (const auto& other : form.other_forms)
            expect_same_reading(backend.provider, with_event(backend, form.text_marker, other));
        for (const auto& other : form.other_argument_forms)
            expect_same_reading(backend.provider, with_event(backend, form.argument_marker, other));
        // Only the whole events are run again for OpenRouter, as these hold the error cases whose
        // wording can differ by name. The slot patterns, the expensive part, are not repeated.
        if (form.backend == "OpenAIChat") {
            // OpenRouter's parser is the same one under another name; its texts carry the name.
            const Backend& openrouter = backend_named("OpenRouter");
            for (const auto& other : form.other_forms)
                expect_same_reading(openrouter.provider, with_event(openrouter, form.text_marker, other));
        }
    }
}

// The JSON of the event holding `marker`.
std::string event_holding(const std::string& body, std::string_view marker)
{
    // Uses the same line limits as replace_event(), so what it returns is exactly the text that
    // function would replace. Here a missing marker is an ordinary answer, the empty string, and
    // not a test failure.
    const size_t at = body.find(marker);
    if (at == std::string::npos) return {};
    size_t start = body.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    if (body.compare(start, 6, "data: ") == 0) start += 6;
    // When no line ending follows, find_first_of gives npos; the difference is then larger than
    // the rest of the body, and substr stops at its end.
    return body.substr(start, body.find_first_of("\r\n", at) - start);
}

// A stream of `backend` whose delta "before" is followed by a marked one, in the text or in a
// call's arguments; `model` is the event holding "before" (empty when the vendor sends its calls
// whole).
struct DeltaAfterDelta {
    std::string body;
    // The text to pass to replace_event() to swap the event that follows the one in `model`.
    std::string marker;
    std::string model;
};

// Streams three pieces: "before" gives the parser an event to compare with, the marked piece is
// the one the tests replace, and "after" is read last, so wrong state left behind by the replaced
// event can show in what follows.
DeltaAfterDelta delta_after_delta(const Backend& backend, bool arguments)
{
    // With `arguments` set, the joined pieces begin with the bare word "before" and are not valid
    // JSON. Those runs therefore compare items and error texts, while the text runs can also
    // compare the finished parts.
    FakeTurn turn = marked_turn();
    if (arguments)
        turn.calls[0].argument_pieces = {"before", "ARGSPOT", "after"};
    else
        turn.text = {"before", "MARK", "after"};
    DeltaAfterDelta stream {backend.stream(turn), arguments ? "ARGSPOT" : "MARK", {}};
    // The model is a copy of the unmarked event. The tests change this copy and put it in the
    // marked event's place, so that event differs from its predecessor only where the test changed
    // it.
    stream.model = event_holding(stream.body, "before");
    return stream;
}

// An event right after one of the same bytes around its delta is read by those bytes alone: any
// other delta in that place, any byte changed around it and any cut of the event must still read
// as the document reads it.
TEST(EventReading, EventsThatDifferFromTheOneBeforeAroundTheirDeltaReadAsTheDocumentReadsThem)
{
    // Derives the events from each back end's own stream rather than from a table, so a change in
    // what a back end writes is followed without editing this test.
    for (const auto& backend : all_backends()) {
        SCOPED_TRACE(backend.name);
        for (const bool arguments : {false, true}) {
            const auto [body, marker, model] = delta_after_delta(backend, arguments);
            if (model.empty()) continue; // a vendor that sends its calls whole
            // Offset of the six letters of "before". The events below are cut there and continue
            // at delta + 6: in {"delta":"before"} the offset is 10, and the part kept behind the
            // slot is "}.
            const size_t delta = model.find("before");
            std::vector<std::string> events;
            // First the plain case: identical surroundings with every kind of piece in the slot. A
            // piece that breaks the string, such as a lone backslash before the closing quotation
            // mark, must not pass just because the bytes around it match.
            for (const auto& piece : pieces)
                events.push_back(model.substr(0, delta) + piece + model.substr(delta + 6));
            // Makes six events for each byte of the model: one cut, four replacements and one
            // insertion. A model of 100 bytes gives 600 events.
            for (size_t at = 0; at < model.size(); ++at) {
                // Cuts the event before this byte; position 0 gives an empty event. The line
                // ending stays, so the parser gets a complete line with incomplete JSON.
                events.push_back(model.substr(0, at));
                // A space, a quotation mark, a letter and a digit each damage JSON differently: a
                // quotation mark can end or open a string, a digit can lengthen a number, and a
                // letter can alter a name or a literal. Where the byte already is the chosen one,
                // the event is simply unchanged.
                for (const char other : {' ', '"', 'x', '1'}) {
                    std::string changed = model;
                    changed[at] = other;
                    events.push_back(changed);
                }
                // Between tokens an added space leaves the JSON valid but shifts every later byte;
                // inside a name or a string it changes the content. Both must be noticed by a
                // reading that relies on matching bytes.
                events.push_back(model.substr(0, at) + " " + model.substr(at));
            }
            // Only the whole body and pieces of 3 bytes are read here, because the number of
            // events grows with the length of the model.
            for (const auto& event : events)
                expect_same_reading(backend.provider, replace_event(body, marker, event), {0, 3});
        }
    }
}

// Response events count themselves in "sequence_number", after their delta: an event right after
// one of the same bytes but for its delta and that count is read by those bytes and the digits
// alone. Any other count, of any form, and any delta, must still read as the document reads it;
// so must every cut of such an event, and the same events with the count before the delta or
// more members after it.
TEST(EventReading, ResponseEventsThatDifferFromTheOneBeforeInTheirCountReadAsTheDocumentReadsThem)
{
    const Backend& backend = backend_named("OpenAIResponses");
    // Written into the event as they stand, so an entry may be any text: 9,"more":1 adds a member
    // after the count. The long numbers lie around the 64-bit limits: 1234567890123456789 fits a
    // signed integer, 12345678901234567890 only an unsigned one, and 18446744073709551616 is 2^64,
    // one more than either can hold.
    const std::vector<std::string> counts = {"0", "7", "10", "99999", "1234567890123456789",
        "12345678901234567890", "01", "00", "-1", "-0", "1.5", "1e3", "1E3", "0.0", " 9", "9 ", "\"9\"",
        "null", "[]", "9,\"more\":1", "9,\"sequence_number\":10", "18446744073709551616"};
    // Deltas that imitate the bytes around the slot. With the C++ escapes removed, the third has
    // escaped quotation marks and stays one string that merely looks like a count. The fourth,
    // ","x":", really closes the delta and opens another member. The last ends in an escaped
    // backslash, so the quotation mark after it does close the string, unlike the single backslash
    // in `pieces`.
    std::vector<std::string> deltas
        = {"abc123", "123", "\\\",\\\"sequence_number\\\":5", "\",\"x\":\"", "end\\\\"};
    deltas.insert(deltas.end(), pieces.begin(), pieces.end());
    for (const bool arguments : {false, true}) {
        SCOPED_TRACE(arguments ? "arguments" : "text");
        const auto [body, marker, model] = delta_after_delta(backend, arguments);
        const size_t delta = model.find("before");
        // The name with its quotation marks and colon is 18 bytes long, so this is the position of
        // the first digit of the count.
        const size_t count = model.find("\"sequence_number\":") + 18;
        ASSERT_NE(delta, std::string::npos);
        // The lambda below needs the count behind the delta: it subtracts the two unsigned
        // positions, and the difference would wrap around in the other order.
        ASSERT_LT(delta, count);
        // Rebuilds the model with another delta and another count, dropping what followed the old
        // count and closing the object itself. For {"delta":"before","sequence_number":4} the
        // delta is at 10 and the count at 36, so the 20 bytes between them are copied; event("x",
        // "8") gives {"delta":"x","sequence_number":8}.
        const auto event = [&](std::string_view piece, std::string_view number) {
            return model.substr(0, delta) + std::string(piece) + model.substr(delta + 6, count - delta - 6)
                + std::string(number) + "}";
        };
        // Collects every variant before reading any of them. The one that moves the count to the
        // front cuts the model at delta - 9, because the opening "delta":" takes nine bytes.
        std::vector<std::string> events;
        for (const auto& number : counts)
            events.push_back(event("next piece", number));
        // Two counts of different length follow each delta, so a shift caused by the delta and one
        // caused by the number of digits occur together.
        for (const auto& piece : deltas)
            for (const auto& number : {"8", "1000"})
                events.push_back(event(piece, number));
        // A count of ten digits gives the cuts below many places inside the number. Such a cut
        // leaves digits that look complete but no closing brace, and must not be taken for a
        // finished event.
        const std::string wide = event("next piece", "1234567890");
        for (size_t at = 0; at < wide.size(); ++at)
            events.push_back(wide.substr(0, at));
        // The count before the delta, and members after the count.
        events.push_back(model.substr(0, delta - 9) + "\"sequence_number\":77,\"delta\":\"x\"}");
        // The number argument carries further members along, so the count is no longer the last
        // thing in the object.
        events.push_back(event("x", "78,\"obfuscation\":\"ab\""));
        events.push_back(event("x", "79,\"logprobs\":[]"));
        for (const auto& changed : events)
            expect_same_reading(backend.provider, replace_event(body, marker, changed), {0, 1, 3, 64});
    }
}

// A stream whose frequent events all come in one form: the first ones teach the parser their
// layout, by which the last is read where it fits, with every kind of piece in its slot.
TEST(EventReading, EventsInTheLayoutOfEarlierOnesReadAsTheDocumentReadsThem)
{
    // Unlike the earlier tests, which put one foreign event among the back end's own, this one
    // rewrites three successive deltas to the same pattern. The pattern's member order and
    // spacing, not the back end's, are then what the parser has seen before the last event.
    for (const auto& form : forms()) {
        SCOPED_TRACE(form.backend);
        const Backend& backend = backend_named(form.backend);
        // Runs every pattern with every piece in the last of three events. The flag decides
        // whether the pieces stream as text or as call arguments; an empty pattern list does
        // nothing.
        const auto read_runs = [&](const std::vector<std::string>& patterns, bool arguments) {
            FakeTurn turn = marked_turn();
            if (arguments)
                turn.calls[0].argument_pieces = {"FIRSTSPOT", "SECONDSPOT", "ARGSPOT"};
            else
                turn.text = {"FIRSTSPOT", "SECONDSPOT", "MARK"};
            const std::string last_marker = arguments ? "ARGSPOT" : "MARK";
            for (const auto& pattern : patterns)
                for (const auto& piece : pieces) {
                    // A fresh stream for each case, since the three replacements use up the
                    // markers. Each marker names a different event, so the order of the
                    // replacements does not matter.
                    std::string body = backend.stream(turn);
                    body = replace_event(body, "FIRSTSPOT", fill(pattern, "first"));
                    // This piece contains an escaped line break, while the first is plain and
                    // shorter. The last event is thus preceded by slots of different lengths, one
                    // with an escape and one without.
                    body = replace_event(body, "SECONDSPOT", fill(pattern, "second \\n piece"));
                    expect_same_reading(
                        backend.provider, replace_event(body, last_marker, fill(pattern, piece)));
                }
        };
        read_runs(form.text_patterns, false);
        // The true flag has to go with the argument patterns: it chooses which pieces carry the
        // markers, and the wrong one would put argument events in place of text events.
        read_runs(form.argument_patterns, true);
    }
}

// Events in the layout the earlier ones taught, but for a slot holding what its reading refuses
// or reads otherwise: a number with an exponent, a fraction or a leading zero, another type.
TEST(EventReading, EventsThatDifferFromALearnedLayoutInASlotReadAsTheDocumentReadsThem)
{
    // One back end, the marker of the event to replace, and the complete events to try there. A
    // back end may have several rows, as OpenAIChat has for text and for arguments.
    struct SlotForms {
        std::string backend;
        std::string marker;
        std::vector<std::string> events;
    };
    const std::vector<SlotForms> table
        = {
            {"OpenAIChat", "MARK",
                {
                    R"({"id":5,"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
                    R"({"id":null,"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":["x"],"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0e0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0.0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":-0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":00,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":""}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}],"usage":0})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":null},"finish_reason":null}],"usage":null})",
                }},
            {"OpenAIChat", "ARGSPOT",
                {
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0e0,"function":{"arguments":"\"x\""}}]},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0.0,"function":{"arguments":"\"x\""}}]},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":-0,"function":{"arguments":"\"x\""}}]},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":00,"function":{"arguments":"\"x\""}}]},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"x\""}}]},"finish_reason":null}],"usage":null})",
                    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":5}}]},"finish_reason":null}],"usage":null})",
                }},
            {"OpenAIResponses", "MARK",
                {
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":1e3})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":1E400})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":1.5})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":-1})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":01})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":"9"})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":null})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":123456789012345678901234567})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1e0,"content_index":0,"delta":"a","sequence_number":9})",
                    R"({"type":"response.output_text.delta","item_id":7,"output_index":1,"content_index":0,"delta":"a","sequence_number":9})",
                    R"({"type":"response.output_text.delta","item_id":null,"output_index":1,"content_index":0,"delta":"a","sequence_number":9})",
                    R"({"type":"response.output_text.delta","item_id":"msg_\u0031","output_index":1,"content_index":0,"delta":"a","sequence_number":9})",
                    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":5,"sequence_number":9})",
                    R"({"type":"response.refusal.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":"a","sequence_number":9})",
                }},
            {"Anthropic", "MARK",
                {
                    R"({"type":"content_block_delta","index":1E0,"delta":{"type":"text_delta","text":"a"}})",
                    R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"a"}})",
                    R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":null}})",
                }},
            {"Gemini", "MARK",
                {
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":3e0,"totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":3.0,"totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":03,"totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":-3,"totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":99999999999999999999,"totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":"3","totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":8,"totalTokenCount":18446744073709551615},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0e0}],"usageMetadata":{"promptTokenCount":3,"totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":"0"}],"usageMetadata":{"promptTokenCount":3,"totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":5,"parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":3,"totalTokenCount":3},"modelVersion":"gemini-test"})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]},"index":0}],"usageMetadata":{"promptTokenCount":3,"totalTokenCount":3},"modelVersion":1e2})",
                }},
            {"Ollama", "MARK",
                {
                    R"({"model":"m-1","created_at":5,"message":{"role":"assistant","content":"a"},"done":false})",
                    R"({"model":"m-1","created_at":1e5,"message":{"role":"assistant","content":"a"},"done":false})",
                    R"({"model":"m-1","created_at":null,"message":{"role":"assistant","content":"a"},"done":false})",
                    R"({"model":"m-1","created_at":"\u0032026","message":{"role":"assistant","content":"a"},"done":false})",
                    R"({"model":false,"created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"a"},"done":false})",
                    R"({"model":"m-1","created_at":"2026-01-01T00:00:00Z","message":{"role":null,"content":"a"},"done":false})",
                    R"({"model":"m-1","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"a"},"done":0})",
                    R"({"model":"m-1","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"a"},"done":true})",
                }},
        };
    for (const auto& row : table) {
        SCOPED_TRACE(row.backend);
        const Backend& backend = backend_named(row.backend);
        // The stream comes from marked_turn(), so an unaltered piece precedes the marked one and
        // shows the parser the layout first.
        for (const auto& event : row.events)
            expect_same_reading(backend.provider, with_event(backend, row.marker, event));
    }
}

// Whole recorded-style turns, fed a byte at a time as well: multi-byte characters and escapes cut
// by every chunk boundary, interleaved calls, thinking, cuts at the output-token limit.
TEST(EventReading, WholeTurnsOfEveryBackEndReadAlike)
{
    // The first turn mixes two-byte and four-byte characters with a quotation mark, a line break
    // and a backslash that must be escaped. The second interleaves two calls after thinking. The
    // third is cut inside a string of its arguments, so they never become valid JSON, and the
    // fourth is cut with text alone. A four-byte character cannot fit in a piece of 3 bytes, so it
    // is always split at that size.
    const std::vector<FakeTurn> turns = {
        FakeTurn {
            .text = {"Hello, ", "w\xC3\xB6rld \xF0\x9F\x98\x80", " \"quoted\"\n\\"}, .usage = {5, 6, 11}},
        FakeTurn {.reasoning = {"Let me ", "think \xE4\xB8\xAD"},
            .text = {"Sure."},
            .calls = {FakeCall {"call_a", "sink", {R"({"content":)", R"("a\u00e9\n")", "}"}},
                FakeCall {"call_b", "other", {"{}"}}},
            .usage = {1, 2, 3},
            .interleave = true},
        FakeTurn {
            .text = {"cut "}, .calls = {FakeCall {"call_c", "sink", {R"({"content":"unfin)"}}}, .cut = true},
        FakeTurn {.text = {"long "}, .usage = {1, 2, 3}, .cut = true},
    };
    for (const auto& backend : all_backends()) {
        SCOPED_TRACE(backend.name);
        for (const auto& turn : turns)
            expect_same_reading(backend.provider, backend.stream(turn));
    }
}

// The back ends that stream a call's arguments in pieces, with the name each gives in its texts.
struct PieceVendor {
    std::string backend;
    // Goes into the expected error text word for word, so it has to equal the name the parser
    // writes, which can differ from the back end's name.
    std::string vendor;
};
const std::vector<PieceVendor> piece_vendors = {
    {"OpenRouter", "OpenRouter"},
    {"OpenAIChat", "The OpenAI-compatible endpoint"},
    {"OpenAIResponses", "OpenAI"},
    {"Anthropic", "Anthropic"},
};

// Argument texts a model may send, valid or not; each is streamed in pieces of a few bytes.
const std::vector<std::string> argument_texts = {
    R"({"content":"plain"})",
    R"( {"a" : [1, -2, 3.5e1, true, null], "b": {"c": "d\n\u00e9"}} )",
    R"({"a":1,"a":2})",
    R"([1,2])",
    R"("just a string")",
    "   ",
    "",
    "{",
    R"({"a":)",
    R"({"a":1}x)",
    R"({"a":1} {"b":2})",
    R"({"a":tru})",
    R"({"a":"\ud800"})",
    R"({"a":"\q"})",
    R"({"a":01})",
    R"({'a':1})",
    R"({"a":1,})",
    "nul",
    std::string(129, '[') + std::string(129, ']'),
    std::string(128, '[') + std::string(128, ']'),
};

// Cuts by bytes without regard to JSON: {"a": becomes {"a and ":. An empty text gives no pieces at
// all, so that call is streamed without any argument piece.
std::vector<std::string> split_in_threes(const std::string& text)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size(); at += 3)
        pieces.push_back(text.substr(at, 3));
    return pieces;
}

// Arguments streamed in pieces are read at the end of the turn by the strict reader: valid ones
// become the call's value, blank ones {}, and any other fails the turn with the reader's own
// text, unless the turn was cut at the output-token limit, which keeps the call without a value.
TEST(EventReading, StreamedToolArgumentsAreReadAsTheStrictReaderReadsThem)
{
    for (const auto& [name, vendor] : piece_vendors) {
        SCOPED_TRACE(name);
        const Backend& backend = backend_named(name);
        for (const auto& text : argument_texts) {
            SCOPED_TRACE(testing::Message() << "arguments: " << text);
            // Each text is sent twice, as a finished turn and as one cut at the limit. The same
            // invalid arguments must fail the first and be kept without a value in the second.
            for (const bool cut : {false, true}) {
                const FakeTurn turn {.text = {"Writing"},
                    .calls = {FakeCall {"call_a", "sink", split_in_threes(text)}},
                    .usage = {1, 2, 3},
                    .cut = cut};
                const std::string body = backend.stream(turn);
                expect_same_reading(backend.provider, body);

                // Only the Quick reading is checked from here on, because the line above has
                // already shown that it equals the Document one.
                const Reading reading = read_body(backend.provider, EventReading::Quick, body, 5);
                // Empty text counts as blank too, since nothing but white space is found in it.
                // Blank text needs its own case because it is expected to give {} whatever the
                // strict reader says about it.
                const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
                const auto strict = json::parse(text);
                // The one combination that must fail: not blank, not valid and not cut. The
                // expected text is assembled from the strict reader's own error, so rewording that
                // error needs no change here.
                if (!blank && !strict && !cut) {
                    EXPECT_EQ(reading.error,
                        fmt::format("finish: {} sent arguments for tool \"sink\" that are not valid JSON: {}",
                            vendor, strict.error()));
                    // A failed read has no parts, so the checks on the call below do not apply.
                    continue;
                }
                ASSERT_EQ(reading.error, "");
                // The text "Writing" comes first in the turn, so the call is expected as the last
                // part. The test for emptiness comes first because back() on an empty vector is
                // undefined.
                const auto* call
                    = reading.parts.empty() ? nullptr : std::get_if<llm::ToolCall>(&reading.parts.back());
                ASSERT_NE(call, nullptr);
                EXPECT_EQ(call->name, "sink");
                // The raw text is kept exactly as streamed, even when it is blank or invalid. The
                // one exception is Anthropic with no text at all, where "{}" is expected; three
                // spaces stay three spaces there as well.
                EXPECT_EQ(call->arguments_text, text.empty() && name == "Anthropic" ? "{}" : text);
                // Three outcomes remain. Blank text gives an empty object, and valid text gives
                // its value, arrays and plain strings included. Invalid text gets here only when
                // the turn was cut, and then the value is null.
                if (blank)
                    EXPECT_EQ(call->arguments, json::Value(json::Object {}));
                else if (strict)
                    EXPECT_EQ(call->arguments, *strict);
                else
                    EXPECT_TRUE(call->arguments.is_null());
            }
        }
    }
}

// Calls that come whole carry their arguments as a value. The call's text is the one they came in
// where that is compact, as vendors write it (escapes as the vendor spelled them); otherwise the
// value written compact, however the event spelled it and however long it is.
TEST(EventReading, ArgumentsThatComeAsAValueKeepTheirCompactText)
{
    // 100 KiB, so a case that uses it spans many of the 4096-byte pieces fed below.
    const std::string long_text(100 * 1024, 'w');
    // A row with an empty `text` expects the value written compact by json::to_compact(); a filled
    // one expects exactly these bytes.
    struct Case {
        std::string raw;
        std::string text; // empty: the value written compact
    };
    const std::vector<Case> cases = {
        {R"({})", R"({})"},
        {R"({"q":"a"})", R"({"q":"a"})"},
        {R"({ "q" : [1, 2.50, -3, true, null, {"r": "\u00e9\n\/"}] })", ""},
        {R"({"content":")" + long_text + R"("})", R"({"content":")" + long_text + R"("})"},
        // Spelled longer than it is written: escapes that read as one byte, and white space.
        {R"({"content": ")" + fill(std::string(30 * 1024, '$'), R"(\u0041)") + R"(" })", ""},
        // Control characters, which stay escaped in the written text.
        {R"({"content":")" + fill(std::string(30 * 1024, '$'), R"(\u0001)") + R"("})", ""},
        // Compact, with escapes and a number the writer spells otherwise: kept as sent.
        {R"({"html":"\u003cb\u003e \/ \u00e9","n":2.50})", R"({"html":"\u003cb\u003e \/ \u00e9","n":2.50})"},
        {R"([1,2])", R"({})"},
        {R"([")" + long_text + R"("])", R"({})"},
    };
    // A single server-sent event with the call and the finish reason together, closed by an empty
    // line. The raw text is inserted unescaped, because here the arguments are part of the event's
    // JSON and not a string in it.
    const auto gemini_body = [](const std::string& raw) {
        return "data: "
               R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"sink","args":)"
            + raw + R"(}}]},"finishReason":"STOP","index":0}]})" + "\r\n\r\n";
    };
    // Two lines, each a JSON object of its own: the first carries the call with done false, the
    // second ends the turn. A line break in the raw text would split the first one.
    const auto ollama_body = [](const std::string& raw) {
        return R"({"model":"m-1","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"sink","arguments":)"
            + raw + "}}]},\"done\":false}\n"
            + R"({"model":"m-1","message":{"role":"assistant","content":""},"done":true})" + "\n";
    };
    for (const auto& [raw, text] : cases) {
        // Shortened because some raw texts are well over 100 KiB and would flood the trace.
        SCOPED_TRACE(raw.substr(0, 80));
        const auto value = json::parse(raw);
        ASSERT_TRUE(value) << value.error();
        // Anything but an object is expected to become an empty object, so [1,2] gives {}.
        const json::Value expected = value->is_object() ? *value : json::Value(json::Object {});
        for (const auto& [provider, body] : {std::pair {llm::Provider::Gemini, gemini_body(raw)},
                 std::pair {llm::Provider::Ollama, ollama_body(raw)}}) {
            SCOPED_TRACE(static_cast<int>(provider));
            expect_same_reading(provider, body);
            // The pieces are large enough to keep this read cheap and still split the long texts
            // over many feeds.
            const Reading reading = read_body(provider, EventReading::Quick, body, 4096);
            ASSERT_EQ(reading.error, "");
            ASSERT_FALSE(reading.parts.empty());
            const auto* call = std::get_if<llm::ToolCall>(&reading.parts.back());
            ASSERT_NE(call, nullptr);
            EXPECT_EQ(call->arguments, expected);
            EXPECT_EQ(call->arguments_text, text.empty() ? json::to_compact(expected) : text);
            // The kept text has to read back as the same value, whichever of the two ways it was
            // made; a shortened or badly escaped text would show here.
            EXPECT_EQ(json::parse(call->arguments_text).value(), expected);
            // The text stays in the history: it keeps no more room than a regrown text would.
            EXPECT_LE(call->arguments_text.capacity(), 2 * call->arguments_text.size() + 32 * 1024);
            // The last queued item must carry the same id and text as the finished part, so a
            // reader of the item stream and a reader of the outcome see the same arguments.
            EXPECT_EQ(reading.items.back(), "call-args:" + call->id + ":" + call->arguments_text);
        }
    }
}

// A finished message item holds the whole text again, in content pieces: the reply's text is
// theirs joined, whatever the pieces streamed before said; pieces without a string text add none.
TEST(EventReading, AFinishedMessageGivesTheTextOfItsContentPieces)
{
    // `content` is inserted as raw JSON, so a case can give something other than an array. An
    // empty `text` means more than empty text: the reply must then have no text part at all.
    struct Case {
        std::string content;
        std::string text; // empty: no text part
    };
    const std::vector<Case> cases = {
        {R"([{"type":"output_text","text":"Done."}])", "Done."},
        {R"([{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}])", "ab"},
        {R"([{"type":"output_text","text":""},{"type":"output_text","text":"b"},{"type":"output_text","text":"c"}])",
            "bc"},
        {R"([{"type":"output_text","text":7},"odd",null,{"type":"output_text","text":"x"}])", "x"},
        {R"([{"type":"refusal","refusal":"no"}])", ""},
        {R"([])", ""},
        {R"("not an array")", ""},
    };
    const Backend& backend = backend_named("OpenAIResponses");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The finished item reuses the id msg_1 and output index 1, which the text events of this
        // stream also use, so it speaks of the message already streamed and not of a new one.
        const std::string done
            = R"({"type":"response.output_item.done","output_index":1,"item":{"id":"msg_1","type":"message","role":"assistant","content":)"
            + c.content + R"(},"sequence_number":9})";
        // Looks for the joined text with its member name, which no single delta holds. The
        // replacement thus lands on a later event that repeats the whole message, and the deltas
        // "Hello " and "MARK" have been read by then. The expected texts contain neither, so
        // streamed text left in the reply would show.
        const std::string body = with_event(backend, R"("text":"Hello MARK")", done);
        expect_same_reading(backend.provider, body);
        const Reading reading = read_body(backend.provider, EventReading::Quick, body, 0);
        ASSERT_EQ(reading.error, "");
        std::string text;
        bool part = false;
        // Joins the text of all text parts and notes that there was one. The comma keeps both
        // effects under the if, so other kinds of part change neither.
        for (const auto& piece : reading.parts)
            if (const auto* t = std::get_if<llm::Text>(&piece)) text += t->text, part = true;
        EXPECT_EQ(text, c.text);
        // Tells a missing text part from an empty one, which the joined text alone cannot: for a
        // content of [] both would give "".
        EXPECT_EQ(part, !c.text.empty());
    }
}

// What the scanner accepts is valid JSON, and each string it reads is what the strict reader
// makes of it; what it leaves, the strict reader decides.
TEST(EventReading, ScannerAcceptsOnlyWhatTheStrictReaderReadsAlike)
{
    // Checked in one direction: whatever the scanner accepts must parse. A refusal passes without
    // a check, so a text the scanner leaves to the strict reader does not fail the test even if it
    // is valid.
    const std::vector<std::string> texts = {
        R"({})",
        R"([])",
        R"( {"a" : [1, 0, -0, 12.5, -3.25, true, false, null, "x", {"b": []}]} )",
        R"({"a":1e5})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":-})",
        R"({"a":.5})",
        R"({"a":123456789012345678901234567890})",
        R"({"a":tru})",
        R"({"a":nul})",
        R"({"a" 1})",
        R"({"a":1,})",
        R"([1,])",
        R"({"a":1}})",
        R"({"a":1} 2)",
        R"({"a\n":1})",
        R"({"é":1})",
        R"({1:1})",
        R"("\u00e9")",
        std::string(40, '[') + std::string(40, ']'),
        "{\"a\":\"\x01\"}",
        "{\"a\":\"\xC3\"}",
        "\t{\"a\" :\r\n\"b\"}\n",
    };
    // One buffer lent to every scanner in turn. The views a scanner hands out are compared before
    // the next scanner gets the buffer, and that order must be kept.
    std::string scratch;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        json::Scanner scanner(text, scratch);
        // Both calls must succeed before the text counts as accepted. skip() alone is not enough
        // for texts such as {"a":1} 2, where a complete value is followed by more.
        if (scanner.skip() && scanner.finish()) {
            EXPECT_TRUE(json::parse(text).has_value());
        }
    }
    for (const auto& piece : pieces) {
        // The quotation marks turn the piece into a whole JSON text. The piece that ends in a
        // backslash escapes the closing one, so that string never ends.
        const std::string text = "\"" + piece + "\"";
        SCOPED_TRACE(text);
        json::Scanner scanner(text, scratch);
        std::string_view read;
        // Pieces the scanner refuses are passed over. For the others the strict reader must accept
        // the text as well and decode it to the same bytes, so neither a wrong escape nor a faulty
        // byte sequence may slip through.
        if (!scanner.string(read) || !scanner.finish()) continue;
        const auto expected = json::parse(text);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(read, expected->as_string());
    }
    // Several decoded strings of one text stay valid side by side.
    const std::string text = R"({"a":"x\ny","b":"\u00e9\t","c":"plain"})";
    json::Scanner scanner(text, scratch);
    std::vector<std::string_view> values;
    // The callback runs for each member and must read its value before returning, as the scanner
    // stands right behind the name. Returning false makes the assertion fail instead of leaving a
    // value out unnoticed.
    ASSERT_TRUE(scanner.object([&](std::string_view) {
        std::string_view value;
        if (!scanner.string(value)) return false;
        values.push_back(value);
        return true;
    }));
    // Compared only after all three strings have been read. The first two needed decoding, so if
    // the second had overwritten or moved the bytes of the first, the first view would no longer
    // show x, a line break and y.
    EXPECT_EQ(values, (std::vector<std::string_view> {"x\ny", "\xC3\xA9\t", "plain"}));
}

} // namespace
