// The run's writer agent and its project-file tool, built on the real provider clients and sent to a
// loopback provider speaking each vendor's wire protocol, on a sample project in a temporary folder.

#include "ai/discovery/motion_skills.h"
#include "ai/runs/writer_agent.h"
#include "llm/fake_provider.h"
#include "llm/request_view.h"
#include "llm/wire_scripts.h"
#include "platform/json/writer.h"
#include "platform/secret_string.h"
#include "project/load.h"
#include "support/agent_run.h"
#include "support/files.h"
#include "support/sample_project.h"
#include "three_materializer/three_materializer.h"

#include <gtest/gtest.h>

namespace {

using test_support::must;

// Pairs the provider the writer agent is asked for with the wire protocol its client is expected
// to speak. The first goes into the agent's inputs; the second picks the scripted back end and
// tells the request_view helpers how to read what arrived.
struct ProviderCase {
    model::AiProvider provider;
    llm::Provider wire;
};

// Built on first use and kept for the whole program, so the returned reference stays valid. The
// two OpenAI entries differ on purpose: Openai speaks the Responses protocol, OpenaiCompatible the
// chat one.
const std::vector<ProviderCase>& provider_cases()
{
    static const std::vector<ProviderCase> cases = {
        {model::AiProvider::Openrouter, llm::Provider::OpenRouter},
        {model::AiProvider::Openai, llm::Provider::OpenAIResponses},
        {model::AiProvider::Anthropic, llm::Provider::Anthropic},
        {model::AiProvider::Gemini, llm::Provider::Gemini},
        {model::AiProvider::Ollama, llm::Provider::Ollama},
        {model::AiProvider::OpenaiCompatible, llm::Provider::OpenAIChat},
    };
    return cases;
}

// Throws when no back end speaks the protocol, so a provider case added without a script stops its
// test instead of running against the wrong one.
const Backend& backend_for(llm::Provider wire)
{
    for (const auto& backend : all_backends())
        if (backend.provider == wire) return backend;
    throw std::runtime_error("no back end");
}

model::AgentOperation create_operation()
{
    return model::AgentOperation {model::AgentCreateOperation {}};
}

// `target` and `targets` are separate fields, and no check ties them together here. That lets the
// confinement tests name a target that is missing from the project while the list still holds a
// valid scene.
model::AgentOperation edit_operation(std::string target, std::vector<std::string> targets = {})
{
    return model::AgentOperation {model::AgentEditOperation {.source = model::AgentEditOperationSource::Chat,
        .target_scene_id = std::move(target),
        .target_scene_ids = std::move(targets),
        .expected_code_hash = std::nullopt}};
}

// A live run on a project with the scenes "intro" and "outro", and the handles a run control owns.
struct RunWorld {
    test_support::AgentRunFixture fixture;
    // What the project loader read back from disk, not the sample scenes as written, so ids and
    // code paths are those a real run would see.
    std::vector<model::LoadedScene> scenes;
    FakeProvider vendor;
    // These handles are shared pointers so that a test can keep hold of them while the tool uses
    // the same objects: it sets a flag and watches the tool refuse, or reads what a write has
    // recorded.
    std::shared_ptr<agent_fs::ProjectFsTool::ChangedPaths> changed_paths
        = std::make_shared<agent_fs::ProjectFsTool::ChangedPaths>(
            "Agent changed-path state lock was poisoned.");
    // Starts at 0; the single accepted write of the shared-flags test brings it to 1.
    std::shared_ptr<std::atomic<uint64_t>> revision = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<agent_fs::ProjectFsTool::DiagnosticsStore> diagnostics
        = std::make_shared<agent_fs::ProjectFsTool::DiagnosticsStore>("Agent diagnostics lock was poisoned.");
    std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
    // Already true when a mutation is about to start means that another one is in progress, and
    // the tool then refuses the call.
    std::shared_ptr<std::atomic<bool>> no_abort = std::make_shared<std::atomic<bool>>(false);

    RunWorld()
    {
        // The files have to exist before the load below, which fills `scenes` from the same
        // folder.
        test_support::write_sample_project(
            fixture.project, {test_support::sample_scene("intro"), test_support::sample_scene("outro")});
        scenes = must(project::load_project_from_root(fixture.project), "load").scenes;
    }

    // Gathers what a run hands to the tool and to the agent. Each call passes the same shared
    // handles, so everything built from one RunWorld reports into the same state. Passing nullopt
    // as the key leaves config.api_key unset, which is how the tests reach the paths for a missing
    // key.
    ai::WriterAgentInputs inputs(model::AiProvider provider, model::AgentOperation operation,
        std::optional<std::string> key = "sk-test")
    {
        ai::AiProviderRuntimeConfig config;
        if (key) config.api_key = crypto::SecretString(*key);
        // Points the real client at the loopback vendor, so a request the agent makes lands where
        // the test can inspect it.
        config.base_url = vendor.url();
        return ai::WriterAgentInputs {.provider = provider,
            .config = std::move(config),
            .model_id = "m-1",
            .active_skill_ids = {},
            .operation = std::move(operation),
            .visual_edit = std::nullopt,
            .scenes = scenes,
            .root = fixture.project,
            .events = fixture.sink,
            .changed_paths = changed_paths,
            .handles
            = {.cancel_requested = cancel_requested, .revision = revision, .diagnostics = diagnostics},
            .no_abort = no_abort,
            .diagnostics_wait
            = agent_fs::DiagnosticsWait {std::chrono::milliseconds(5), std::chrono::milliseconds(5)}};
    }

    // The writer agent of a create on `provider`, built as the run body builds it.
    llm::Agent writer_agent(model::AiProvider provider, std::optional<std::string> key = "sk-test")
    {
        // The tool and the agent are built from the same inputs, in this order, because
        // build_writer_agent takes the finished tool.
        const auto built = inputs(provider, create_operation(), std::move(key));
        return must(
            ai::build_writer_agent(built, must(ai::configure_run_project_fs_tool(built), "tool")), "agent");
    }

    // One prompt that the vendor answers with "ok"; the one request it made.
    RecordedRequest prompt_once(const llm::Agent& agent, const Backend& backend)
    {
        // The reply is queued before the prompt, since prompt returns only once the turn is over
        // and the vendor needs something to answer with.
        vendor.push_body(backend.stream(FakeTurn {.text = {"ok"}}), backend.content_type);
        EXPECT_EQ(agent.prompt("hi"), "ok");
        const auto requests = vendor.requests();
        // The vendor keeps the requests of its whole life, so this helper fits once per RunWorld;
        // a second call would find two requests here.
        EXPECT_EQ(requests.size(), 1u);
        // The size check above does not stop the function, so an empty list is handled here rather
        // than calling back() on it.
        return requests.empty() ? RecordedRequest {} : requests.back();
    }

    // Gives an empty path for an id that no loaded scene has.
    std::string code_path_of(std::string_view id) const
    {
        for (const auto& scene : scenes)
            if (scene.scene.id == id) return scene.scene.code_path;
        return {};
    }
};

// Arguments for the actions that need only a path, such as stat and read. The tests that write
// build their own object, with the content added.
std::string call_arguments(const std::string& action, const std::string& path)
{
    return json::to_compact(json::Object {{"action", action}, {"path", path}});
}

// The tool's reply, or its error text after "!".
std::string outcome(agent_fs::ProjectFsTool& tool, const std::string& arguments)
{
    auto reply = tool.structured_call(arguments);
    return reply ? json::to_compact(*reply) : "!" + reply.error();
}

// The argument schema of the one tool offered, in the vendor's shape; Gemini rewrites schemas into
// its own dialect, so it has none to compare.
const json::Value* tool_schema(llm::Provider provider, const json::Value& body)
{
    const auto& tools = request_view::array(body.find("tools"));
    // Offering no tool, or more than one, also yields null, which the caller's ASSERT_NE turns
    // into a failure.
    if (tools.size() != 1) return nullptr;
    switch (provider) {
    // These three wrap the tool in a "function" object and call the schema "parameters"; the
    // Responses protocol has "parameters" directly on the tool, and Anthropic names it
    // "input_schema".
    case llm::Provider::OpenRouter:
    case llm::Provider::OpenAIChat:
    case llm::Provider::Ollama:
        return request_view::at(tools[0].find("function"), "parameters");
    case llm::Provider::OpenAIResponses:
        return tools[0].find("parameters");
    case llm::Provider::Anthropic:
        return tools[0].find("input_schema");
    case llm::Provider::Gemini:
        return nullptr;
    }
    // Reached only by a value outside the enumerators listed above. With no default label, a
    // compiler can warn when a new provider is left out of the switch.
    return nullptr;
}

// Each TEST_P of this suite runs once for every entry of provider_cases(), so its body may not
// assume one vendor's request shape without a branch.
class WriterAgentOnEachProvider : public testing::TestWithParam<ProviderCase> { };

TEST_P(WriterAgentOnEachProvider, SendsTheWriterPreambleWithTheSkillsTheOneProjectFileToolAndTheKey)
{
    const auto& c = GetParam();
    const Backend& backend = backend_for(c.wire);
    RunWorld run;
    const auto& skill = ai::builtin_motion_skills().front();
    auto inputs = run.inputs(c.provider, create_operation());
    // Set before the agent is built, because the skill's text becomes part of the preamble at that
    // point.
    inputs.active_skill_ids = {std::string(skill.id)};
    const auto tool = must(ai::configure_run_project_fs_tool(inputs), "tool");
    const auto agent = must(ai::build_writer_agent(inputs, tool), "agent");

    // The answer arrives in two pieces, so the prompt below also shows that streamed text is
    // joined without loss: "Changed " and "the title." become one sentence.
    run.vendor.push_body(backend.stream(FakeTurn {.text = {"Changed ", "the title."}}), backend.content_type);
    EXPECT_EQ(agent.prompt("Make the title blue"), "Changed the title.");

    const auto requests = run.vendor.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, backend.path);
    const std::string preamble = request_view::preamble(c.wire, requests[0].json);
    // A prefix check, since the active skill's text is sent in the same preamble and is looked for
    // separately below.
    EXPECT_TRUE(preamble.starts_with(ai::WRITER_AGENT_PREAMBLE));
    EXPECT_NE(preamble.find(skill.visual), std::string::npos);
    EXPECT_EQ(request_view::tool_names(c.wire, requests[0].json), std::vector<std::string> {"project_fs"});
    if (c.wire != llm::Provider::Gemini) {
        const auto* schema = tool_schema(c.wire, requests[0].json);
        ASSERT_NE(schema, nullptr);
        // Compares with the tool's own schema rather than a copy kept here, so a changed schema
        // needs no edit in this test but must still reach the vendor unaltered.
        EXPECT_EQ(*schema, tool.parameters());
    }
    EXPECT_EQ(request_view::presented_key(c.wire, requests[0]), "sk-test");
}

TEST_P(WriterAgentOnEachProvider, OnlyOpenRouterRequestsCarryTheExtraParameters)
{
    const auto& c = GetParam();
    const Backend& backend = backend_for(c.wire);
    RunWorld run;
    const auto request = run.prompt_once(run.writer_agent(c.provider), backend);
    // Looks for a top-level "provider" object in the request body. The other vendors' requests
    // must not have the key at all, not merely an empty one.
    const auto* routing = request.json.find("provider");
    if (c.provider == model::AiProvider::Openrouter) {
        ASSERT_NE(routing, nullptr);
        EXPECT_EQ(*routing, json::Value(json::Object {{"require_parameters", true}}));
    } else {
        EXPECT_EQ(routing, nullptr) << request.body;
    }
}

TEST_P(WriterAgentOnEachProvider, EightTurnsOfToolCallsRunAndTheAgentThenStopsWithTheTurnLimit)
{
    const auto& c = GetParam();
    const Backend& backend = backend_for(c.wire);
    RunWorld run;
    const auto agent = run.writer_agent(c.provider);
    // Nine replies are queued although the limit is eight: an agent that went one turn too far
    // would get its answer and show up as a ninth request in the count below.
    for (int turn = 1; turn <= 9; ++turn) {
        const std::string id = "call-" + std::to_string(turn);
        run.vendor.push_body(backend.stream(FakeTurn {.calls
                                 = {FakeCall {id, "project_fs", {call_arguments("stat", "code/intro.js")}}}}),
            backend.content_type);
    }

    const auto reply = agent.prompt("Inspect the intro");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), llm::max_turns_error(8));
    const auto requests = run.vendor.requests();
    ASSERT_EQ(requests.size(), 8u);
    // Each call ran against the project: the stat of the real file went back to the model.
    const auto result = request_view::tool_result(c.wire, requests[7].json, "call-7");
    // The eighth request is the last one, and it carries the results of the calls before it. The
    // result of call-8 would travel only in a ninth request, so call-7 is the latest that can be
    // checked.
    ASSERT_TRUE(result) << requests[7].body;
    EXPECT_NE(result->find("code/intro.js"), std::string::npos) << *result;
}

INSTANTIATE_TEST_SUITE_P(Providers, WriterAgentOnEachProvider, testing::ValuesIn(provider_cases()),
    [](const testing::TestParamInfo<ProviderCase>& info) {
        // The back end's name becomes part of the test name, so it has to be unique among the
        // cases and made of characters GoogleTest accepts there.
        return std::string(backend_for(info.param.wire).name);
    });

TEST(WriterAgent, WithoutActiveSkillsThePreambleIsTheWriterPreambleUnchanged)
{
    EXPECT_EQ(ai::writer_agent_preamble({}), ai::WRITER_AGENT_PREAMBLE);
    // A skill id that is not known is skipped without an error and adds no text, not even a
    // separator.
    const std::vector<std::string> unknown {"no-such-skill"};
    EXPECT_EQ(ai::writer_agent_preamble(unknown), ai::WRITER_AGENT_PREAMBLE);
}

// Configuring the tool succeeds without a key; the error comes from build_writer_agent. As nothing
// is ever prompted, one RunWorld can serve all four providers, and the vendor's empty request list
// covers them together.
TEST(WriterAgent, AHostedProviderWithoutAKeyFailsBeforeAnyTraffic)
{
    const std::vector<std::pair<model::AiProvider, std::string>> cases = {
        {model::AiProvider::Openrouter, "OpenRouter API key is missing."},
        {model::AiProvider::Openai, "OpenAI API key is missing."},
        {model::AiProvider::Anthropic, "Anthropic Claude API key is missing."},
        {model::AiProvider::Gemini, "Google Gemini API key is missing."},
    };
    RunWorld run;
    for (const auto& [provider, text] : cases) {
        auto inputs = run.inputs(provider, create_operation(), std::nullopt);
        const auto tool = must(ai::configure_run_project_fs_tool(inputs), "tool");
        const auto agent = ai::build_writer_agent(inputs, tool);
        ASSERT_FALSE(agent) << text;
        EXPECT_EQ(agent.error(), text);
    }
    EXPECT_TRUE(run.vendor.requests().empty());
}

TEST(WriterAgent, TheProvidersThatNeedNoKeyAreAskedWithThePlaceholderBearerOrWithNone)
{
    struct Case {
        model::AiProvider provider;
        llm::Provider wire;
        std::string path;
        std::string key;
    };
    const std::vector<Case> cases = {
        // An OpenAI-compatible server gets the chat-completions interface and the placeholder.
        {model::AiProvider::OpenaiCompatible, llm::Provider::OpenAIChat, "/chat/completions",
            std::string(ai::compatible_placeholder_token)},
        {model::AiProvider::Ollama, llm::Provider::Ollama, "/api/chat", ""},
    };
    for (const auto& c : cases) {
        // A new world for each case, because prompt_once expects the vendor to have seen a single
        // request.
        RunWorld run;
        const auto request = run.prompt_once(run.writer_agent(c.provider, std::nullopt), backend_for(c.wire));
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request_view::presented_key(c.wire, request), c.key) << c.path;
    }
}

TEST(WriterAgent, AClientTheLibraryRefusesFailsWithTheProvidersConstructionText)
{
    RunWorld run;
    auto inputs = run.inputs(model::AiProvider::OpenaiCompatible, create_operation());
    // The tool does not depend on the address, so it is still configured and the failure belongs
    // to the client's construction.
    inputs.config.base_url = "not a url";
    const auto agent
        = ai::build_writer_agent(inputs, must(ai::configure_run_project_fs_tool(inputs), "tool"));
    ASSERT_FALSE(agent);
    // Only the prefix is fixed; what follows is the reason the client library gives.
    EXPECT_TRUE(agent.error().starts_with("Could not initialize the OpenAI-compatible endpoint: "))
        << agent.error();
}

// ---- The tool's confinement per operation ----------------------------------------------------------

TEST(RunProjectFsTool, ACreateLeavesTheToolFreeToReadEveryScene)
{
    RunWorld run;
    auto tool = must(
        ai::configure_run_project_fs_tool(run.inputs(model::AiProvider::Openrouter, create_operation())),
        "tool");
    // Without a scene edit the tool has no single code path to hold calls to. outcome() puts "!"
    // before errors, so its absence below means that the read went through.
    EXPECT_FALSE(tool.scene_edit());
    EXPECT_FALSE(outcome(tool, call_arguments("read", "code/intro.js")).starts_with("!"));
    EXPECT_FALSE(outcome(tool, call_arguments("read", "code/outro.js")).starts_with("!"));
}

TEST(RunProjectFsTool, AnEditWithSeveralTargetsIsConfinedToTheCodeOfItsTargetSceneAlone)
{
    RunWorld run;
    // Both scenes are in the target list, yet only target_scene_id decides: "intro" is listed and
    // its code is still refused.
    auto tool = must(ai::configure_run_project_fs_tool(run.inputs(
                         model::AiProvider::Openrouter, edit_operation("outro", {"intro", "outro"}))),
        "tool");
    ASSERT_TRUE(tool.scene_edit());
    EXPECT_EQ(tool.scene_edit()->code_path, run.code_path_of("outro"));
    EXPECT_FALSE(tool.scene_edit()->expected_code_hash);
    EXPECT_FALSE(outcome(tool, call_arguments("read", "code/outro.js")).starts_with("!"));
    EXPECT_EQ(outcome(tool, call_arguments("read", "code/intro.js")),
        "!This selected-scene run may inspect only code/outro.js. A read from code/intro.js was rejected.");
}

TEST(RunProjectFsTool, AnEditWhoseTargetIsNoLoadedSceneFails)
{
    RunWorld run;
    // Ids are compared exactly, so "Intro" does not find "intro". The valid id in the target list
    // does not help either: there is no fallback from the target to the list.
    for (const std::string target : {"", "missing", "Intro"}) {
        const auto tool = ai::configure_run_project_fs_tool(
            run.inputs(model::AiProvider::Openrouter, edit_operation(target, {"intro"})));
        ASSERT_FALSE(tool) << target;
        EXPECT_EQ(tool.error(), "A selected-scene edit requires an active scene.");
    }
}

TEST(RunProjectFsTool, ACanvasEditIsConfinedToItsCodePathAndExpectedHashWhateverTheOperationNames)
{
    RunWorld run;
    // The operation names "outro" while the canvas edit names "intro", so the checks below can
    // tell which of the two the tool follows.
    auto inputs = run.inputs(model::AiProvider::Openrouter, edit_operation("outro"));
    model::PixiCanvasVisualEditRequest edit;
    edit.scene_id = "intro";
    edit.code_path = "code/intro.js";
    edit.expected_code_hash = std::string(64, '0');
    inputs.visual_edit = edit;
    auto tool = must(ai::configure_run_project_fs_tool(inputs), "tool");

    ASSERT_TRUE(tool.scene_edit());
    EXPECT_EQ(tool.scene_edit()->code_path, "code/intro.js");
    EXPECT_EQ(tool.scene_edit()->expected_code_hash, edit.expected_code_hash);
    // The preview's hash no longer matches the file, so the write is refused and the file kept.
    const std::string before = test_support::read_text(run.fixture.project / "code/intro.js");
    const auto write = json::to_compact(
        json::Object {{"action", "write"}, {"path", "code/intro.js"}, {"content", before + "\n// moved"}});
    EXPECT_EQ(outcome(tool, write),
        "!The selected scene changed after the canvas preview was created. Stop this edit, inspect the "
        "current "
        "canvas, and try again.");
    EXPECT_EQ(test_support::read_text(run.fixture.project / "code/intro.js"), before);
}

TEST(RunProjectFsTool, TheAgentsCopySharesTheRunsFlagsAndChangedPaths)
{
    RunWorld run;
    const Backend& backend = backend_for(llm::Provider::OpenRouter);
    auto inputs = run.inputs(model::AiProvider::Openrouter, edit_operation("intro"));
    auto tool = must(ai::configure_run_project_fs_tool(inputs), "tool");
    const auto agent = must(ai::build_writer_agent(inputs, tool), "agent");
    const std::string source
        = test_support::read_text(run.fixture.project / "code/intro.js") + "\n// tuned\n";
    const auto write = json::to_compact(
        json::Object {{"action", "write"}, {"path", "code/intro.js"}, {"content", source}});
    // Two replies for one prompt: the first asks for the write, and the second answers the request
    // that carries the tool's result back.
    run.vendor.push_body(backend.stream(FakeTurn {.calls = {FakeCall {"w1", "project_fs", {write}}}}));
    run.vendor.push_body(backend.stream(FakeTurn {.text = {"Tuned the intro."}}));

    EXPECT_EQ(agent.prompt("Tune the intro"), "Tuned the intro.");
    EXPECT_EQ(test_support::read_text(run.fixture.project / "code/intro.js"), source);
    // The write was made by the agent, but its effects show in the handles the test holds, so the
    // agent's copy works on the run's state and not on its own.
    EXPECT_EQ(run.revision->load(), 1u);
    EXPECT_EQ(*must(run.changed_paths->lock(), "changed paths"), std::vector<std::string> {"code/intro.js"});

    // Once the run is cancelled, neither the tool nor the agent's copy starts another mutation.
    run.cancel_requested->store(true);
    // This call goes straight to the tool and causes no vendor traffic, so the count below stays
    // at two requests for each of the two prompts.
    EXPECT_EQ(outcome(tool, write), "!The project mutation was canceled before it started.");
    run.vendor.push_body(backend.stream(FakeTurn {.calls = {FakeCall {"w2", "project_fs", {write}}}}));
    run.vendor.push_body(backend.stream(FakeTurn {.text = {"Stopped."}}));
    // The refusal does not end the prompt. It goes back to the model as the result of call "w2",
    // and the model's next text is the answer.
    EXPECT_EQ(agent.prompt("Again"), "Stopped.");
    const auto requests = run.vendor.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The fourth request is the second of the second prompt, the one that returns the result of
    // "w2".
    const auto refused = request_view::tool_result(llm::Provider::OpenRouter, requests[3].json, "w2");
    ASSERT_TRUE(refused) << requests[3].body;
    EXPECT_NE(refused->find("canceled before it started"), std::string::npos) << *refused;
}

TEST(RunProjectFsTool, AMutationOfAnotherToolOfTheRunHoldsTheRunsNoAbortFlag)
{
    RunWorld run;
    auto tool = must(
        ai::configure_run_project_fs_tool(run.inputs(model::AiProvider::Openrouter, create_operation())),
        "tool");
    // Set by hand in place of a second tool in the middle of a write. The call is refused at once
    // instead of waiting for the flag to clear.
    run.no_abort->store(true);
    const auto write = json::to_compact(json::Object {
        {"action", "write"}, {"path", "code/intro.js"}, {"content", "const sceneDurationFrames = 90;"}});
    EXPECT_EQ(outcome(tool, write), "!Another project mutation is already in progress.");
}

} // namespace
