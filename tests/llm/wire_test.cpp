// Each back end against its loopback provider: errors inside and before a stream, streams cut
// short or malformed, the output-token limit, reasoning that must go back, aborts.

#include "echo_tool.h"
#include "fake_provider.h"
#include "item_text.h"
#include "llm/agent.h"
#include "request_view.h"
#include "wire_scripts.h"

#include <future>
#include <gtest/gtest.h>

namespace {

// Two tests search error texts for this key, so it has to be a string that no genuine message
// would contain by chance.
constexpr const char* wire_test_key = "sk-test-key-4242";

// GoogleTest appends this to the names of the instantiated tests, so the names must differ from
// each other and use only letters, digits and underscores.
std::string backend_name(const testing::TestParamInfo<Backend>& info)
{
    return info.param.name;
}

// Declare it before the streams and agents of a test: locals are destroyed in reverse order, so
// the provider then still listens while they shut down. The tool is shared with the agent, which
// lets a test read its call count after a run.
struct Fixture {
    FakeProvider provider;
    std::shared_ptr<EchoTool> tool = std::make_shared<EchoTool>();

    // Pass an empty key to test a client without credentials. The turn limit of 4 leaves room for
    // the tests in which a tool call leads to a second request.
    llm::Agent agent(const Backend& backend, std::string key = wire_test_key)
    {
        auto model = llm::ClientBuilder(backend.provider)
                         .api_key(crypto::SecretString(key))
                         .base_url(provider.url())
                         .app_identity("Kestrovan", "https://kestrovan.example")
                         .build();
        EXPECT_TRUE(model) << model.error();
        return llm::AgentBuilder(*model, "m-1").preamble("Be brief.").default_max_turns(4).tool(tool).build();
    }
};

// An empty list gives an empty string, so a test whose stream yielded nothing fails on its
// expectation instead of calling back() on an empty vector, which is undefined.
std::string last(const std::vector<std::string>& items)
{
    return items.empty() ? std::string() : items.back();
}

// Ollama streams one JSON object per line, while the others wrap theirs in server-sent events.
// Scripts that are cut or written by hand need the right framing, or they would fail for another
// reason than the one under test.
bool is_sse(const Backend& backend)
{
    return backend.provider != llm::Provider::Ollama;
}

class Wire : public testing::TestWithParam<Backend> { };

// The status line has already said 200, so the failure can only be learnt from the body. Each case
// cuts a good stream before its closing part and puts an error in that place. The markers must
// match what the scripts write: find() returns npos for a missing one, and substr(0, npos) keeps
// the whole body.
TEST_P(Wire, AnErrorInsideAStreamThatAnswered200EndsWithTheVendorsMessage)
{
    const Backend& backend = GetParam();
    std::string body = backend.stream(FakeTurn {.text = {"Hel"}});
    // Keep the opening text, then the vendor's in-stream error shape.
    switch (backend.provider) {
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
        // The empty delta in the marker is what tells the finishing chunk from the text chunk
        // before it, so "Hel" stays in the body.
        body = body.substr(0,
            body.find("data: "
                      "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
                      "\"delta\":{}"));
        // The error sits beside an ordinary choices array, so a reader that looked only at the
        // choices would miss the message.
        body += "data: {\"error\":{\"code\":502,\"message\":\"Upstream "
                "overloaded\"},\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"error\"}]}\n\n";
        break;
    case llm::Provider::OpenAIResponses:
        body = body.substr(0, body.find("event: response.output_item.done"));
        body += "event: error\ndata: {\"type\":\"error\",\"code\":\"server_error\",\"message\":\"Upstream "
                "overloaded\",\"sequence_number\":9}\n\n";
        break;
    case llm::Provider::Anthropic:
        body = body.substr(0, body.find("event: content_block_stop"));
        body += "event: error\ndata: "
                "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Upstream "
                "overloaded\"}}\n\n";
        break;
    case llm::Provider::Gemini:
        // The last event goes and the one with "Hel" stays. Events in this format end with CRLF
        // pairs, which the appended error keeps to.
        body = body.substr(0, body.rfind("data: "));
        body += "data: {\"error\":{\"code\":503,\"message\":\"Upstream "
                "overloaded\",\"status\":\"UNAVAILABLE\"}}\r\n\r\n";
        break;
    case llm::Provider::Ollama:
        // The search starts at size - 2 to step over the newline that ends the body. For "a\nb\n"
        // it starts at 2, finds the newline at 1 and keeps the first 2 characters, "a\n", so the
        // last line is dropped whole.
        body = body.substr(0, body.rfind('\n', body.size() - 2) + 1);
        body += "{\"error\":\"Upstream overloaded\"}\n";
        break;
    }
    Fixture f;
    f.provider.push_body(body, backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    const auto items = drain(stream);
    // Exactly two items means that the text received before the error is still delivered and that
    // no final item follows the error. The assertion also guards the indexing below.
    ASSERT_EQ(items.size(), 2u) << testing::PrintToString(items);
    EXPECT_EQ(items[0], "text:Hel");
    EXPECT_TRUE(items[1].starts_with("error:")) << items[1];
    EXPECT_NE(items[1].find("Upstream overloaded"), std::string::npos) << items[1];
}

// The provider's message quotes the key back, as some vendors do for a wrong one. The error must
// keep the useful part of that message and lose the key.
TEST_P(Wire, ARefusedRequestNamesTheStatusAndTheVendorsMessageWithoutTheKey)
{
    const Backend& backend = GetParam();
    const std::string message = std::string("Incorrect API key provided: ") + wire_test_key;
    json::Object error {{"message", message}, {"type", "invalid_request_error"}};
    json::Object reply;
    // Ollama sends its error as a bare string, the others as an object with a message member, so
    // both shapes have to be understood.
    if (backend.provider == llm::Provider::Ollama)
        reply.set("error", message);
    else
        reply.set("error", std::move(error));
    const std::string body = json::to_compact(reply);
    Fixture f;
    f.provider.push(FakeReply {.status = 401, .content_type = "application/json", .body = body});
    auto stream = f.agent(backend).stream("Hi");
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NE(items[0].find("401 Unauthorized"), std::string::npos) << items[0];
    EXPECT_NE(items[0].find("Incorrect API key provided"), std::string::npos) << items[0];
    // The key was in the reply body, so this passes only if it is taken out of the vendor's text,
    // not merely left out of the client's own.
    EXPECT_EQ(items[0].find(wire_test_key), std::string::npos) << items[0];
    EXPECT_EQ(f.tool->calls, 0);
}

// What is left after each cut is still well formed, so only the absence of the closing event can
// reveal that the reply is incomplete.
TEST_P(Wire, AStreamWithoutItsTerminalEventFails)
{
    const Backend& backend = GetParam();
    std::string body = backend.stream(FakeTurn {.text = {"Hel", "lo"}});
    switch (backend.provider) {
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
        // The chunk with the empty delta, which the first test cuts away, stays here: for the chat
        // format it does not count as the end without the [DONE] line.
        body = body.substr(0, body.find("data: [DONE]"));
        break;
    case llm::Provider::OpenAIResponses:
        body = body.substr(0, body.find("event: response.completed"));
        break;
    case llm::Provider::Anthropic:
        body = body.substr(0, body.find("event: message_stop"));
        break;
    case llm::Provider::Gemini:
        body = body.substr(0, body.rfind("data: "));
        break;
    case llm::Provider::Ollama:
        body = body.substr(0, body.rfind('\n', body.size() - 2) + 1);
        break;
    }
    Fixture f;
    f.provider.push_body(body, backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    const auto items = drain(stream);
    // Text pieces may come before the error, so only the last item is checked, and the count below
    // makes sure that the partial text was never reported as a finished answer.
    EXPECT_NE(last(items).find("ended before the reply was complete"), std::string::npos) << last(items);
    EXPECT_EQ(
        std::count_if(items.begin(), items.end(), [](const auto& i) { return i.starts_with("final:"); }), 0);
}

TEST_P(Wire, MalformedJsonInTheStreamFails)
{
    const Backend& backend = GetParam();
    Fixture f;
    // The event or line itself is complete and only the JSON in it is broken, which takes the
    // bytes past the framing and on to the JSON reader.
    f.provider.push_body(
        is_sse(backend) ? "data: {\"choices\": [}\n\n" : "{\"message\": [}\n", backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    const auto items = drain(stream);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NE(items[0].find("not valid JSON"), std::string::npos) << items[0];
}

// Half a set of arguments must not reach a tool. The run ends with an error that names the tool,
// and the single request shows that the agent did not try another turn either.
TEST_P(Wire, ACutAtTheOutputTokenLimitInsideAToolCallFailsWithoutRunningIt)
{
    const Backend& backend = GetParam();
    Fixture f;
    // The two pieces join to {"q":"half" without the closing brace, as a call looks when the limit
    // falls inside it.
    f.provider.push_body(backend.stream(FakeTurn {.text = {"Writing"},
                             .calls = {FakeCall {"call_1", "echo", {R"({"q":)", R"("half)"}}},
                             .cut = true}),
        backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    const auto items = drain(stream);
    EXPECT_NE(
        last(items).find("cut at the output-token limit inside a call of tool \"echo\""), std::string::npos)
        << last(items);
    EXPECT_EQ(f.tool->calls, 0);
    EXPECT_EQ(f.provider.requests().size(), 1u);
}

// Unlike a cut tool call, cut text is still of use, so the run ends normally: the pieces join to
// "Long answer", and the usage 3, 4 and 7 follows as 3/4/7.
TEST_P(Wire, ACutAtTheOutputTokenLimitInTextEndsWithThatText)
{
    const Backend& backend = GetParam();
    Fixture f;
    f.provider.push_body(
        backend.stream(FakeTurn {.text = {"Long ", "answer"}, .usage = {3, 4, 7}, .cut = true}),
        backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    EXPECT_EQ(last(drain(stream)), "final:Long answer:3/4/7");
}

// The first reply holds reasoning and a tool call, so the agent runs the tool and sends a second
// request with the history. That second body is what the switch examines, because each vendor
// wants its reasoning returned in a different place.
TEST_P(Wire, ReasoningIsStreamedAndGoesBackAsTheVendorNeedsIt)
{
    const Backend& backend = GetParam();
    Fixture f;
    f.provider.push_body(backend.stream(FakeTurn {.reasoning = {"Think", "ing"},
                             .calls = {FakeCall {"call_1", "echo", {R"({"q":"r"})"}}},
                             .signature = "sig-1"}),
        backend.content_type, true);
    f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    // Pieces that arrive in one read come as one.
    const auto items = joined_pieces(drain(stream));
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0], "reasoning:Thinking");
    EXPECT_TRUE(last(items).starts_with("final:ok")) << last(items);

    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    using request_view::array, request_view::text;
    const json::Value& body = requests[1].json;
    switch (backend.provider) {
    case llm::Provider::Anthropic: {
        const auto& messages = array(body.find("messages"));
        ASSERT_GE(messages.size(), 2u);
        // Index 1 is the assistant's turn, right after the user's: the preamble is not an entry of
        // this list. The thinking block has to come first in it, before the tool use, and with its
        // signature.
        const auto& content = array(messages[1].find("content"));
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(text(content[0].find("type")), "thinking");
        EXPECT_EQ(text(content[0].find("thinking")), "Thinking");
        EXPECT_EQ(text(content[0].find("signature")), "sig-1");
        break;
    }
    case llm::Provider::Gemini: {
        const auto& contents = array(body.find("contents"));
        ASSERT_GE(contents.size(), 2u);
        const auto& parts = array(contents[1].find("parts"));
        // Two signatures travel separately: the one from this turn on the first part, and the
        // call's own, which the script adds, on the part with the function call. Mixing them up or
        // merging the parts would fail here.
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(text(parts[0].find("thoughtSignature")), "sig-1");
        EXPECT_EQ(text(parts[1].find("thoughtSignature")), "call-sig-1");
        EXPECT_NE(parts[1].find("functionCall"), nullptr);
        break;
    }
    case llm::Provider::OpenRouter: {
        const auto& messages = array(body.find("messages"));
        // In the chat formats the preamble is a message too, so the assistant's turn is at index
        // 2, after the system and user messages.
        ASSERT_GE(messages.size(), 3u);
        const auto& details = array(messages[2].find("reasoning_details"));
        // The reasoning came in two pieces, "Think" and "ing", but must go back as one entry with
        // the joined text.
        ASSERT_EQ(details.size(), 1u);
        EXPECT_EQ(text(details[0].find("text")), "Thinking");
        EXPECT_EQ(text(details[0].find("signature")), "sig-1");
        break;
    }
    case llm::Provider::OpenAIResponses: {
        const auto& input = array(body.find("input"));
        ASSERT_GE(input.size(), 2u);
        // The reasoning item comes directly after the prompt. It keeps the id it had in the
        // stream, and the signature goes back as its encrypted content.
        EXPECT_EQ(text(input[1].find("type")), "reasoning");
        EXPECT_EQ(text(input[1].find("id")), "rs_1");
        EXPECT_EQ(text(input[1].find("encrypted_content")), "sig-1");
        break;
    }
    case llm::Provider::Ollama: {
        const auto& messages = array(body.find("messages"));
        ASSERT_GE(messages.size(), 3u);
        // Only the text is expected here, with no signature beside it.
        EXPECT_EQ(text(messages[2].find("thinking")), "Thinking");
        break;
    }
    case llm::Provider::OpenAIChat:
        break; // the plain chat format has no place for it
    }
}

TEST_P(Wire, AnEmptyKeySendsNoAuthorisation)
{
    const Backend& backend = GetParam();
    Fixture f;
    f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
    auto stream = f.agent(backend, "").stream("Hi");
    EXPECT_TRUE(last(drain(stream)).starts_with("final:ok"));
    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    // All three header names are checked for each back end, so a header meant for another vendor
    // would be noticed as well.
    for (const char* header : {"Authorization", "x-api-key", "x-goog-api-key"})
        EXPECT_FALSE(requests[0].has_header(header)) << header;
}

// The extra request parameters go into the top level of every body: one the body writes too
// replaces it there (the last of a repeated one counts) and no key goes twice, while members of
// their names deeper in the body stay as the vendor needs them.
TEST_P(Wire, ExtraParametersReplaceTopLevelMembersOfTheirKeysOnly)
{
    const Backend& backend = GetParam();
    Fixture f;
    f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
    // The members are appended with push_back because "seed" has to be in there twice, first as 1
    // and then as 2.
    json::Object extra;
    extra.push_back("tools", "replaced");
    extra.push_back("seed", 1);
    extra.push_back("text", "top");
    extra.push_back("content", "top");
    extra.push_back("seed", 2);
    // The client and agent are built by hand since the fixture's helper takes no extra parameters.
    auto model = llm::ClientBuilder(backend.provider)
                     .api_key(crypto::SecretString(wire_test_key))
                     .base_url(f.provider.url())
                     .build();
    ASSERT_TRUE(model) << model.error();
    auto agent = llm::AgentBuilder(*model, "m-1")
                     .preamble("Be brief.")
                     .additional_params(extra)
                     .tool(f.tool)
                     .build();
    auto stream = agent.stream("Hi");
    EXPECT_TRUE(last(drain(stream)).starts_with("final:ok"));
    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    // Counts in the raw text of the body, since a lookup in the parsed object would not show that
    // a key was sent twice. The quotes and the colon in the pattern keep it from matching a value
    // or part of a longer key.
    const auto count = [&](std::string_view key) {
        size_t found = 0;
        for (size_t at = request.body.find(key); at != std::string::npos; at = request.body.find(key, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count(R"("seed":)"), 1u);
    EXPECT_EQ(count(R"("tools":)"), 1u);
    // A missing "seed" compares as a null value and fails the expectation, where dereferencing the
    // null pointer would crash. The expected 2 is the last of the two given.
    EXPECT_EQ(request.json.find("seed") ? *request.json.find("seed") : json::Value(), json::Value(2));
    // These two further names, "text" and "content", are checked only at the top level and not
    // counted, because vendors use them deeper in the body for the messages themselves.
    for (const char* key : {"tools", "text", "content"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(request_view::text(request.json.find(key)),
            key == std::string_view("tools") ? "replaced" : "top");
    }
    // The preamble must survive although some formats hold it in members called "text" or
    // "content", while the agent's own tool list is gone because "tools" was replaced.
    EXPECT_EQ(request_view::preamble(backend.provider, request.json), "Be brief.");
    EXPECT_TRUE(request_view::tool_names(backend.provider, request.json).empty());
}

TEST_P(Wire, AStreamReadToItsClosingEventLeavesItsConnectionForTheNextRequest)
{
    // The reader stops at the closing event; the body's last bytes came with it, so the next
    // request (an agent run's next turn, or the next run on the same provider) needs no new one.
    const Backend& backend = GetParam();
    Fixture f;
    // One agent serves all three runs. A new one for each pass would bring a new client, and the
    // test could not tell whether connections are kept.
    auto agent = f.agent(backend);
    for (int i = 0; i < 3; ++i) {
        f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
        auto stream = agent.stream("Hi");
        EXPECT_TRUE(last(drain(stream)).starts_with("final:ok"));
    }
    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The provider sees the client's port, which stays the same for as long as the connection is
    // reused; a new connection would normally come from another port.
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
    EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
}

// The opening of a stream up to its first text piece "Hel"; the provider then idles.
FakeReply held_opening(const Backend& backend)
{
    // The second piece "lo" is scripted only to mark where the cut goes.
    std::string body = backend.stream(FakeTurn {.text = {"Hel", "lo"}});
    body = body.substr(0, body.find("\"lo\""));
    // The first cut ended inside the event that carries "lo". This one goes back to the start of
    // that event's data line, or of the line for Ollama, so that no half event is left.
    body = body.substr(0, is_sse(backend) ? body.rfind("data: ") : body.rfind('\n') + 1);
    // These two vendors write an event line before the data line, and it would otherwise remain
    // without its data.
    if (backend.provider == llm::Provider::OpenAIResponses || backend.provider == llm::Provider::Anthropic)
        body = body.substr(0, body.rfind("event: "));
    // While it idles the provider sends an SSE comment or an empty line. Neither carries an event,
    // so the client must not make an item of it.
    return FakeReply {.content_type = backend.content_type,
        .body = body,
        .hold_open = true,
        .keep_alive = is_sse(backend) ? ": keep-alive\n\n" : "\n"};
}

TEST_P(Wire, AnAbortMidStreamYieldsNothingMoreAndClosesTheConnection)
{
    const Backend& backend = GetParam();
    Fixture f;
    f.provider.push(held_opening(backend));
    std::stop_source stop;
    auto agent = f.agent(backend);
    // The stop token is handed over when the stream is made, and it has to end a pull that is
    // already blocked on the network.
    auto stream = agent.stream("Hi", {}, std::nullopt, stop.get_token());
    auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(item_text(*first), "text:Hel");
    // The pull below waits for the next event; the stop must end it.
    auto pulled = std::async(std::launch::async, [&] { return stream.next(); });
    // The stop may arrive before or after the other thread has begun its pull. Either way the pull
    // must return without an item.
    stop.request_stop();
    ASSERT_EQ(pulled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // An abort is not an error: the stream just ends, with no error item, and a further pull finds
    // it still ended.
    EXPECT_FALSE(pulled.get().has_value());
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_TRUE(f.provider.wait_for_close());
}

TEST_P(Wire, DroppingAStreamClosesTheConnectionAndAnUnpulledOneSendsNothing)
{
    const Backend& backend = GetParam();
    Fixture f;
    auto agent = f.agent(backend);
    {
        // Making a stream sends nothing; the request goes out with the first pull. The count below
        // is taken before any reply is queued.
        auto unpulled = agent.stream("Hi");
    }
    EXPECT_EQ(f.provider.requests().size(), 0u);
    f.provider.push(held_opening(backend));
    {
        // The scope ends while the provider still holds the reply open, so only the stream's
        // destructor can close the connection here. No stop token is involved.
        auto stream = agent.stream("Hi");
        auto first = stream.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(item_text(*first), "text:Hel");
    }
    EXPECT_TRUE(f.provider.wait_for_close());
}

// Runs every TEST_P above once for each back end.
INSTANTIATE_TEST_SUITE_P(EachBackEnd, Wire, testing::ValuesIn(all_backends()), backend_name);

// Chat-completions streams interleave the argument pieces of parallel calls by index.
TEST(ChatWire, InterleavedArgumentPiecesOfTwoCallsAreJoinedPerCall)
{
    for (const auto& backend : all_backends()) {
        if (backend.provider != llm::Provider::OpenRouter && backend.provider != llm::Provider::OpenAIChat)
            continue;
        SCOPED_TRACE(backend.name);
        Fixture f;
        // Joined in order of arrival, the pieces could become {"q":{"q":"A"}"B"}, which is not
        // JSON. Joined per call they give one valid object each.
        f.provider.push_body(
            backend.stream(FakeTurn {.calls = {FakeCall {"call_a", "echo", {R"({"q":)", R"("A"})"}},
                                         FakeCall {"call_b", "echo", {R"({"q":)", R"("B"})"}}},
                .interleave = true}),
            backend.content_type, true);
        f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
        auto stream = f.agent(backend).stream("Hi");
        const auto items = drain(stream);
        EXPECT_NE(std::find(items.begin(), items.end(), R"(result:call_a:echo:{"q":"A"})"), items.end());
        EXPECT_NE(std::find(items.begin(), items.end(), R"(result:call_b:echo:{"q":"B"})"), items.end());
        const auto requests = f.provider.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The results are looked up by call id, so a swap of the two answers on the way back would
        // be caught even if both had been computed correctly.
        EXPECT_EQ(request_view::tool_result(backend.provider, requests[1].json, "call_a"), R"({"q":"A"})");
        EXPECT_EQ(request_view::tool_result(backend.provider, requests[1].json, "call_b"), R"({"q":"B"})");
    }
}

TEST(OpenRouterWire, RequestsCarryTheApplicationIdentity)
{
    // The back end is picked by its position in the list, and the assertion stops the test if that
    // order ever changes. The Anthropic, Responses and Gemini tests below do the same.
    const Backend& backend = all_backends().front();
    ASSERT_EQ(backend.provider, llm::Provider::OpenRouter);
    Fixture f;
    f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    (void)drain(stream);
    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("HTTP-Referer"), "https://kestrovan.example");
    EXPECT_EQ(requests[0].header("X-Title"), "Kestrovan");
}

TEST(AnthropicWire, RequestsCarryTheVersionAndADefaultOutputLimit)
{
    const Backend& backend = all_backends()[3];
    ASSERT_EQ(backend.provider, llm::Provider::Anthropic);
    Fixture f;
    f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
    f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
    auto agent = f.agent(backend);
    (void)agent.prompt("Hi");
    // The setting is changed between two prompts of the same agent, so it must be read for each
    // request and not once when the agent is built.
    agent.settings().max_tokens = 700;
    (void)agent.prompt("Hi");
    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    // The Messages API requires max_tokens, so a default has to be sent when the caller has set
    // none.
    EXPECT_EQ(*requests[0].json.find("max_tokens"), json::Value(llm::anthropic_default_max_tokens));
    EXPECT_EQ(*requests[1].json.find("max_tokens"), json::Value(700));
}

TEST(ResponsesWire, TextOfAnItemThatWasNeverAnnouncedStillCounts)
{
    const Backend& backend = all_backends()[2];
    ASSERT_EQ(backend.provider, llm::Provider::OpenAIResponses);
    Fixture f;
    // The delta names an item that no earlier event introduced, and a [DONE] line comes before the
    // closing event. The text must be kept, and that line must neither end the stream nor fail as
    // bad JSON.
    f.provider.push_body(
        "event: response.output_text.delta\n"
        "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_9\",\"delta\":\"Hi\"}\n\n"
        "data: [DONE]\n\n"
        "event: response.completed\n"
        "data: "
        "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":2,\"output_tokens\":1}}}"
        "\n\n",
        backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    // The usage in the stream has no total, so it is the sum of the two counts: 2 + 1 = 3.
    EXPECT_EQ(drain(stream), (std::vector<std::string> {"text:Hi", "usage:2/1/3", "final:Hi:2/1/3"}));
}

TEST(GeminiWire, ACallWithoutAnIdGetsOneHereThatNeverGoesBackToGemini)
{
    const Backend& backend = all_backends()[4];
    ASSERT_EQ(backend.provider, llm::Provider::Gemini);
    Fixture f;
    // The call has no id, but results are reported under one, so "call_1" is made up locally. It
    // means nothing to Gemini and must not appear in the second request, neither on the call nor
    // on its response.
    f.provider.push_body(
        "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\":"
        "{\"name\":\"echo\",\"args\":{\"q\":\"x\"}}}]},\"finishReason\":\"STOP\"}]}\r\n\r\n",
        backend.content_type);
    f.provider.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
    auto stream = f.agent(backend).stream("Hi");
    const auto items = drain(stream);
    EXPECT_NE(std::find(items.begin(), items.end(), R"(result:call_1:echo:{"q":"x"})"), items.end())
        << testing::PrintToString(items);
    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& contents = request_view::array(requests[1].json.find("contents"));
    // The three entries are the prompt, the model's call and the tool's result, in that order.
    ASSERT_EQ(contents.size(), 3u);
    const auto& call = request_view::array(contents[1].find("parts")).at(0);
    EXPECT_EQ(request_view::at(&call, "functionCall")->find("id"), nullptr);
    const auto& response = request_view::array(contents[2].find("parts")).at(0);
    const auto* function_response = response.find("functionResponse");
    ASSERT_NE(function_response, nullptr);
    EXPECT_EQ(function_response->find("id"), nullptr);
    EXPECT_EQ(request_view::text(function_response->find("name")), "echo");
    // The response has to be an object, so the tool's output is wrapped as a string under
    // "result", which is why its quotes are escaped.
    EXPECT_EQ(json::to_compact(*function_response->find("response")), R"({"result":"{\"q\":\"x\"}"})");
}

TEST(ClientBuilder, RefusesWhatItCannotSendWithAShortText)
{
    struct Refusal {
        std::string endpoint;
        std::string key;
        std::string text;
    };
    // Each row has a single fault: the bad endpoints come with a usable key, and the bad key with
    // a valid endpoint. A line break in a key would end the HTTP header early.
    const std::vector<Refusal> refusals = {
        {"", "k", "the endpoint must be an http or https URL"},
        {"ftp://example.com", "k", "the endpoint must be an http or https URL"},
        {"localhost:11434", "k", "the endpoint must be an http or https URL"},
        {"http://127.0.0.1:1", "bad\nkey", "the API key must not contain a line break"},
    };
    for (const auto& backend : all_backends())
        for (const auto& refusal : refusals) {
            auto built = llm::ClientBuilder(backend.provider)
                             .api_key(crypto::SecretString(refusal.key))
                             .base_url(refusal.endpoint)
                             .build();
            ASSERT_FALSE(built) << backend.name << " " << refusal.endpoint;
            // The whole text is compared, so neither the key nor the endpoint may be added to it.
            EXPECT_EQ(built.error(), refusal.text);
        }
}

TEST(ClientBuilder, AnUnreachableEndpointFailsTheStreamWithoutTheKey)
{
    for (const auto& backend : all_backends()) {
        auto model = llm::ClientBuilder(backend.provider)
                         .api_key(crypto::SecretString(wire_test_key))
                         .base_url("http://127.0.0.1:" + std::to_string(closed_port()))
                         .build();
        // Building succeeds because it does not connect; the failure first shows when the prompt
        // is sent.
        ASSERT_TRUE(model);
        auto agent = llm::AgentBuilder(*model, "m-1").build();
        auto result = agent.prompt("Hi");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("could not be reached"), std::string::npos) << result.error();
        EXPECT_EQ(result.error().find(wire_test_key), std::string::npos);
    }
}

} // namespace
