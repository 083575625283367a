/*
 * Runs a conversation between a model and its tools as a state machine that advances only when the
 * caller pulls. Agent::stream fills a State with the request, and CompletionStream::next hands out
 * queued items first, taking the next step only when the queue is empty. A turn is started and
 * read; if it holds tool calls, they run one by one, their results join the request, and another
 * turn starts. The run ends with a turn without calls, an error or a stop request. Agent::prompt
 * drives the same stream and keeps just its end.
 */
#include "llm/agent.h"

#include "platform/json/writer.h"

#include <fmt/format.h>

namespace llm {

std::string max_turns_error(uint32_t limit)
{
    return fmt::format("max turns reached: the model still wanted to go on after {} {}", limit,
        limit == 1 ? "turn" : "turns");
}

// The 8 MiB is spelled out in this text and in the next one, not taken from max_turn_result_bytes,
// so a change of that bound must change both texts.
std::string results_limit_error(std::string_view tool_name)
{
    return fmt::format(
        "tool \"{}\" was not run: the results of this turn's earlier calls passed the limit of "
        "8 MiB for the results of one turn; call it again in a later turn",
        tool_name);
}

std::string result_past_limit_error(std::string_view tool_name, size_t bytes)
{
    return fmt::format(
        "the result of tool \"{}\" was not sent: its {} bytes would take the results of this turn past the "
        "limit of 8 MiB for the results of one turn; ask for less (a narrower path or query), or call it "
        "again in a later turn",
        tool_name, bytes);
}

Agent::Agent(std::shared_ptr<CompletionModel> model, AgentSettings settings)
    : m_model(std::move(model))
    , m_settings(std::move(settings))
{
}

AgentBuilder::AgentBuilder(std::shared_ptr<CompletionModel> model, std::string model_id)
    : m_agent(std::move(model), AgentSettings {.model = std::move(model_id)})
{
}
AgentBuilder& AgentBuilder::preamble(std::string text)
{
    m_agent.settings().preamble = std::move(text);
    return *this;
}
AgentBuilder& AgentBuilder::max_tokens(uint64_t count)
{
    m_agent.settings().max_tokens = count;
    return *this;
}
AgentBuilder& AgentBuilder::additional_params(json::Object params)
{
    m_agent.settings().extra = std::move(params);
    return *this;
}
AgentBuilder& AgentBuilder::default_max_turns(uint32_t turns)
{
    m_agent.settings().default_turn_limit = turns;
    return *this;
}
AgentBuilder& AgentBuilder::tool(std::shared_ptr<Tool> tool)
{
    m_agent.tools().add(std::move(tool));
    return *this;
}
// Moves the agent out, so the builder is spent after this call.
Agent AgentBuilder::build()
{
    return std::move(m_agent);
}

namespace {

// The step next() takes once no item is queued. Done is final: no step leaves it.
enum class Phase { StartTurn, InTurn, RunTools, Done };

// What a result adds to the next request and the history.
size_t result_cost(const ToolResult& result)
{
    // The struct's own size counts too, so that a great many calls with empty results still use up
    // the bound.
    return sizeof(ToolResult) + result.call_id.size() + result.name.size() + result.output.size();
}

// The turn's texts joined, taken out of `parts`: a reply that is one text (a whole scene, say)
// moves on without a copy.
std::string take_turn_text(std::vector<AssistantPart>& parts)
{
    std::string text;
    for (auto& part : parts) {
        auto* piece = std::get_if<Text>(&part);
        if (!piece) continue;
        if (text.empty())
            text = std::move(piece->text);
        else
            text += piece->text;
    }
    return text;
}

// The calls among a turn's parts, where they stand: a call's arguments may run to megabytes,
// and the parts are kept for the history anyway.
std::vector<const ToolCall*> calls_of(const std::vector<AssistantPart>& parts)
{
    // The pointers hold only as long as `parts` is neither changed nor destroyed.
    std::vector<const ToolCall*> calls;
    for (const auto& part : parts)
        if (const auto* call = std::get_if<ToolCall>(&part)) calls.push_back(call);
    return calls;
}

} // namespace

// All that a run keeps between two pulls. Each step either queues items, changes the phase or does
// both, and next() loops until there is an item or the phase is Done.
struct CompletionStream::State {
    std::shared_ptr<CompletionModel> model;
    std::shared_ptr<ToolSet> tools;
    TurnRequest request;
    uint32_t turn_limit = 1;
    std::stop_token stop;

    Phase phase = Phase::StartTurn;
    uint32_t turns = 0;
    std::unique_ptr<TurnReader> reader;
    ItemQueue items;
    std::vector<const ToolCall*> calls; // into the last assistant message of `request`
    std::vector<ToolResult> results;
    size_t next_call = 0;
    bool call_announced = false;
    size_t result_bytes = 0; // of this turn's results so far, as they are sent
    bool results_full = false; // a result of this turn was not sent for the bound
    Usage usage;

    // Items queued earlier stay ahead of the error, so the caller still receives what the turn had
    // produced.
    void end_with_error(std::string message)
    {
        reader.reset();
        items.push_back(StreamError {std::move(message)});
        phase = Phase::Done;
    }

    void start_turn()
    {
        // Checked before a turn starts, so the tools of the last allowed turn have already run.
        // With a limit of 1, a first turn that calls a tool gets its result, and then this ends
        // the run with "after 1 turn".
        if (turns >= turn_limit) {
            end_with_error(max_turns_error(turn_limit));
            return;
        }
        ++turns;
        auto started = model->start_turn(request, stop);
        if (!started) {
            end_with_error(std::move(started).error());
            return;
        }
        reader = std::move(*started);
        phase = Phase::InTurn;
    }

    void read_turn()
    {
        auto outcome = reader->read(items);
        if (!outcome) {
            end_with_error(std::move(outcome).error());
            return;
        }
        // No outcome yet means the turn goes on: next() hands out what the reader queued, then
        // comes back here.
        if (!*outcome) return;
        reader.reset();
        TurnOutcome turn = std::move(**outcome);
        usage += turn.usage;
        // The item carries this turn's usage alone, the final response the sum: turns of 100 and
        // 50 tokens give items of 100 and 50, and 150 at the end.
        items.push_back(UsageItem {turn.usage});
        calls = calls_of(turn.parts);
        // Arguments cut at the limit may be incomplete, so no call of the turn runs, earlier ones
        // included, and the turn does not enter the history. A cut reply without calls passes on
        // as the final response.
        if (turn.stop == StopReason::Length && !calls.empty()) {
            end_with_error(fmt::format("the model's reply was cut at the output-token limit inside a call of "
                                       "tool \"{}\", so the call "
                                       "was not run",
                calls.back()->name));
            return;
        }
        if (calls.empty()) {
            items.push_back(FinalResponse {take_turn_text(turn.parts), usage});
            phase = Phase::Done;
            return;
        }
        request.messages.push_back(Message::assistant(std::move(turn.parts)));
        // From here on the calls are those of the history's own copy of the turn.
        calls = calls_of(request.messages.back().parts);
        results.clear();
        next_call = 0;
        call_announced = false;
        result_bytes = 0;
        results_full = false;
        phase = Phase::RunTools;
    }

    // One step per pull: hand out the complete call, then (on the next pull) run it and hand out
    // its result, so a reader that stops after a result never lets a later call run.
    void run_tools()
    {
        // The results go back together, in call order, as one message. Nothing may be appended to
        // the messages before this point, because `calls` points into the last of them; after it
        // the pointers are not read again until read_turn has replaced them.
        if (next_call == calls.size()) {
            request.messages.push_back(Message::tool_results(std::move(results)));
            results.clear();
            phase = Phase::StartTurn;
            return;
        }
        const ToolCall& call = *calls[next_call];
        if (!call_announced) {
            items.push_back(ToolCallItem {call});
            call_announced = true;
            return;
        }
        ToolResult result {.call_id = call.id, .name = call.name};
        auto tool = tools ? tools->find(call.name) : nullptr;
        // The second test also protects the subtraction below: error texts are added without a
        // check and may push the sum past the bound, where the unsigned difference would wrap to a
        // huge number.
        if (results_full || result_bytes > max_turn_result_bytes) {
            result.output = results_limit_error(call.name);
            result.is_error = true;
        } else if (!tool) {
            result.output = fmt::format("tool \"{}\" is not available", call.name);
            result.is_error = true;
        } else {
            // A failed tool does not end the run: its error text becomes the result, and the model
            // can react to it.
            auto reply = tool->call_with_extensions(call.arguments_text, ToolCallExtensions {call.id});
            result.is_error = !reply;
            result.output = reply ? std::move(*reply) : std::move(reply).error();
            // The bound holds for what is sent: a result that would pass it goes no further than
            // here, and the model is told its size instead.
            if (result_cost(result) > max_turn_result_bytes - result_bytes) {
                result.output = result_past_limit_error(call.name, result.output.size());
                result.is_error = true;
                results_full = true;
            }
        }
        result_bytes += result_cost(result);
        // Copied for the caller first, since the next line moves the original into the history.
        items.push_back(ToolResultItem {result});
        results.push_back(std::move(result));
        ++next_call;
        call_announced = false;
    }
};

CompletionStream::CompletionStream(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
// Defaulted here, where State is complete, because the unique_ptr needs the full type to delete
// it.
CompletionStream::CompletionStream(CompletionStream&&) noexcept = default;
CompletionStream& CompletionStream::operator=(CompletionStream&&) noexcept = default;
CompletionStream::~CompletionStream() = default;

std::optional<StreamItem> CompletionStream::next()
{
    State& s = *m_state;
    while (true) {
        // Tested ahead of the queue and again between steps, so a stop drops items not yet handed
        // out and keeps the next tool from starting. A tool already running is not interrupted: it
        // does not receive the token.
        if (s.stop.stop_requested()) {
            s.reader.reset();
            s.items.clear();
            s.phase = Phase::Done;
            return std::nullopt;
        }
        if (!s.items.empty()) {
            // Moved once, straight into what is returned: a turn hands out its deltas by the
            // ten thousand.
            std::optional<StreamItem> item(std::in_place, std::move(s.items.front()));
            s.items.pop_front();
            return item;
        }
        switch (s.phase) {
        case Phase::StartTurn:
            s.start_turn();
            break;
        case Phase::InTurn:
            s.read_turn();
            break;
        case Phase::RunTools:
            s.run_tools();
            break;
        case Phase::Done:
            return std::nullopt;
        }
    }
}

CompletionStream Agent::stream(std::string prompt, std::vector<Message> history,
    std::optional<uint32_t> turn_limit, std::stop_token stop) const
{
    auto state = std::make_unique<CompletionStream::State>();
    state->model = m_model;
    state->tools = m_tools;
    // A limit of 0 would end the run before its first turn, so it is raised to 1.
    state->turn_limit = turn_limit.value_or(m_settings.default_turn_limit);
    if (state->turn_limit == 0) state->turn_limit = 1;
    state->stop = std::move(stop);
    TurnRequest& request = state->request;
    request.model = m_settings.model;
    request.preamble = m_settings.preamble;
    request.max_tokens = m_settings.max_tokens;
    request.temperature = m_settings.temperature;
    request.extra = m_settings.extra;
    request.tool_choice = m_settings.tool_choice;
    // The definitions are taken once, here, and sent with every turn; the calls themselves are
    // looked up in the shared tool set when they run.
    if (m_tools) request.tools = m_tools->definitions();
    request.messages = std::move(history);
    request.messages.push_back(Message::user(std::move(prompt)));
    return CompletionStream(std::move(state));
}

// Text deltas, tool calls and usage items are pulled and dropped; pulling them is what moves the
// run forward.
Result<std::string> Agent::prompt(std::string text, std::vector<Message> history, std::stop_token stop) const
{
    auto running = stream(std::move(text), std::move(history), std::nullopt, stop);
    while (auto item = running.next()) {
        if (auto* final = std::get_if<FinalResponse>(&*item)) return std::move(final->text);
        if (auto* error = std::get_if<StreamError>(&*item)) return fail(std::move(error->message));
    }
    // A stop ends the stream without an error item, so the token tells a cancelled run from one
    // that just ended.
    if (stop.stop_requested()) return fail("the request was canceled");
    return fail("the model's stream ended without a final response");
}

} // namespace llm
