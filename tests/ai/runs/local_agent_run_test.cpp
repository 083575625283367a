// The local run body's own steps on a real project folder: settling the operation (the discovery
// pass against a loopback chat-completions server), the execution context, the outcome check and
// the result.

#include "ai/runs/local_agent_run.h"
#include "app/motion_agent_run_harness.h"
#include "project/load.h"
#include "support/agent_run.h"
#include "support/sample_project.h"
#include "three_materializer/three_materializer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using test_support::must;

// The sample request starts out as a creation, so a test that wants an edit or a chat turn changes
// the request first and prepares it afterwards. The provider is a loopback server, and its list of
// received requests shows whether a discovery pass took place.
class LocalRun : public ::testing::Test {
protected:
    LocalRun()
    {
        // The order matters to later tests: intro comes first and chart second, so the discovery
        // pass knows them as S1 and S2, and copies of the front scene are copies of intro.
        std::vector<test_support::SampleScene> scenes;
        for (const char* id : {"intro", "chart"})
            scenes.push_back(test_support::sample_scene(id));
        test_support::write_sample_project(fixture.project, scenes);
        // Canonical throws for a path that does not exist, so it runs after the project has been
        // written.
        root = std::filesystem::canonical(fixture.project);
        config.base_url = provider.url();
        request = test_support::sample_agent_request("r1", "make it pop");
        request.provider = model::AiProvider::OpenaiCompatible;
        request.model = "local-model";
    }

    // Reads the fixture's request and config as they stand at the call, so calling it again after
    // changing the request prepares the new one.
    Result<ai::RunPreparation> prepare()
    {
        return ai::prepare_local_run(root, config, request, fixture.sink);
    }

    // Throws instead of asserting, because a fatal gtest assertion cannot be used in a function
    // that returns a value. The get also throws if the run ended early with a result, so a test
    // using this helper fails in both cases.
    ai::PreparedRun prepared()
    {
        auto preparation = prepare();
        if (!preparation) throw std::runtime_error(preparation.error());
        return std::get<ai::PreparedRun>(std::move(*preparation));
    }

    // Puts the request under a chat scope, which leaves the operation to be settled by the
    // discovery pass. Without an argument no scene is selected.
    void chat(std::optional<std::string> selected = std::nullopt)
    {
        model::AgentChatScope scope;
        scope.selected_scene_id = std::move(selected);
        request.request_scope = model::AgentRequestScope {std::move(scope)};
    }

    // Sets the operation directly and leaves the scope alone. With no scope set, preparation takes
    // this operation as it stands and asks the provider nothing. The target is copied rather than
    // moved because it fills two fields.
    void edit(std::string target)
    {
        request.operation.body = model::AgentEditOperation {
            .target_scene_id = target, .target_scene_ids = {target}, .expected_code_hash = std::nullopt};
    }

    run_test::GatedProvider provider;
    test_support::AgentRunFixture fixture;
    std::filesystem::path root;
    ai::AiProviderRuntimeConfig config;
    model::MotionAgentRequest request;
};

TEST_F(LocalRun, WithoutAScopeAnEditOfAMissingSceneIsLocatedThenRefused)
{
    // The locating event goes out before the scene lookup fails, so the channel holds one event
    // even though the run is refused. It carries the id but no sceneName, since there is no scene
    // to take a name from.
    edit("ghost");
    const auto preparation = prepare();
    ASSERT_FALSE(preparation);
    EXPECT_EQ(preparation.error(), "Scene ghost is not in the active project.");
    EXPECT_EQ(fixture.channel->bodies(),
        (std::vector<std::string> {
            R"({"type":"editProgress","stage":"locating","message":"Locked the target scene and verified its current source…","sceneId":"ghost"})"}));
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(LocalRun, ALockedCanvasEditTargetsItsSceneWithoutDiscovery)
{
    // The request's own operation is still the sample creation here. The locked scope wins over
    // it, and preparation turns the scope into an edit.
    request.request_scope = model::AgentRequestScope {
        model::AgentLockedEditScope {.source = model::AgentLockedEditSource::Canvas,
            .target_scene_id = "chart",
            .expected_code_hash = "abc"}};
    const ai::PreparedRun run = prepared();
    // The single locked target also becomes the one entry of target_scene_ids, and the expected
    // hash is carried over as given.
    EXPECT_EQ(run.request.operation,
        (model::AgentOperation {model::AgentEditOperation {.source = model::AgentEditOperationSource::Canvas,
            .target_scene_id = "chart",
            .target_scene_ids = {"chart"},
            .expected_code_hash = "abc"}}));
    EXPECT_EQ(fixture.channel->bodies(),
        (std::vector<std::string> {
            R"({"type":"editProgress","stage":"locating","message":"Locked the target scene and verified its current source…","sceneName":"Scene chart","sceneId":"chart"})"}));
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(LocalRun, AChatTurnSettlesThroughTheDiscoveryPass)
{
    using model::AgentEditOperation;
    // A row expects one of two endings: an operation when the run goes on, or an early message
    // when the discovery pass already answers the user. For a row with an operation, early_message
    // stays empty and is not compared.
    struct Case {
        const char* name;
        std::function<void(run_test::GatedProvider&)> script;
        std::optional<model::AgentOperation> operation; // none: the run ends early
        std::string early_message;
        std::vector<std::string> types;
    };
    // The first three event types are the same in all rows: planning progress, the status with the
    // same words, and the telemetry of the discovery call. An edit adds a locating progress at the
    // end, and a rebuild puts one more status before it.
    const std::vector<Case> cases = {
        {"create", [](auto& p) { p.push_tool_call("create_scenes", "{}"); },
            model::AgentOperation {model::AgentCreateOperation {}}, "",
            {"editProgress", "modelStatus", "agentTelemetry"}},
        {"focused edit",
            [](auto& p) {
                // S2 is the second scene of the project, so the reference resolves to chart
                // although the chat has intro selected.
                p.push_tool_call("begin_edit_scene", R"({"sceneRefs":["S2"],"strategy":"focusedPatch"})");
            },
            model::AgentOperation {AgentEditOperation {.target_scene_id = "chart",
                .target_scene_ids = {"chart"},
                .expected_code_hash = std::nullopt}},
            "", {"editProgress", "modelStatus", "agentTelemetry", "editProgress"}},
        {"rebuild",
            [](auto& p) {
                // The order of the references is kept: S2 then S1 gives the targets chart and
                // intro, and the first of them becomes target_scene_id.
                p.push_tool_call(
                    "begin_edit_scene", R"({"sceneRefs":["S2","S1"],"strategy":"rebuildTarget"})");
            },
            model::AgentOperation {AgentEditOperation {.target_scene_id = "chart",
                .target_scene_ids = {"chart", "intro"},
                .expected_code_hash = std::nullopt}},
            "", {"editProgress", "modelStatus", "agentTelemetry", "modelStatus", "editProgress"}},
        {"answer", [](auto& p) { p.push_text("It is three seconds long."); }, std::nullopt,
            "It is three seconds long.", {"editProgress", "modelStatus", "agentTelemetry"}},
        {"clarify",
            [](auto& p) {
                // The question itself becomes the message of the early result, just as plain text
                // does in the answer row.
                p.push_tool_call("clarify_request", R"({"question":"Which chart do you mean?"})");
            },
            std::nullopt, "Which chart do you mean?", {"editProgress", "modelStatus", "agentTelemetry"}},
    };
    // A fresh server and a fresh channel per row keep the scripted replies and recorded events of
    // one row out of the next. The project folder is shared, which works because these rows stop
    // at preparation.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        run_test::GatedProvider server;
        test_support::AgentRunFixture run(
            std::nullopt, fixture.project, test_support::sample_agent_request("run-" + std::to_string(i)));
        // Must be set before the preparation, which otherwise would call the fixture's provider,
        // where nothing was scripted.
        config.base_url = server.url();
        // Selecting intro tells the two sources of a scene apart: an edit targets what the model
        // referred to, while an early result keeps the user's selection.
        chat("intro");
        c.script(server);
        // Called directly instead of through prepare(), because that helper sends its events to
        // the fixture's sink and not to this row's.
        auto preparation = ai::prepare_local_run(root, config, request, run.sink);
        ASSERT_TRUE(preparation) << preparation.error();
        EXPECT_EQ(run.channel->types(), c.types);
        // Before the discovery pass: the planning progress, then the same words as the model's status.
        const auto bodies = run.channel->bodies();
        // A fatal check, since the next lines index the first two bodies.
        ASSERT_GE(bodies.size(), 2u);
        const json::Value planning = json::parse(bodies[0]).value();
        // Collecting the keys in sequence pins the order in which they are written, which looking
        // them up by name would not notice.
        std::vector<std::string> keys;
        for (const auto& member : planning.as_object())
            keys.push_back(member.key);
        EXPECT_EQ(
            keys, (std::vector<std::string> {"type", "stage", "message", "runId", "startedAt", "updatedAt"}));
        EXPECT_EQ(planning.find("stage")->as_string(), "planning");
        EXPECT_EQ(
            planning.find("message")->as_string(), "Understanding the request and checking the scene index…");
        // The id comes from the request being prepared, r1, and not from the run-0, run-1 and so
        // on that this row's fixture was made with.
        EXPECT_EQ(planning.find("runId")->as_string(), "r1");
        EXPECT_EQ(bodies[1],
            R"({"type":"modelStatus","status":"Understanding the request and checking the scene index…"})");
        if (c.operation) {
            ASSERT_TRUE(std::holds_alternative<ai::PreparedRun>(*preparation));
            EXPECT_EQ(std::get<ai::PreparedRun>(*preparation).request.operation, *c.operation);
        } else {
            // The early ending hands back a complete result: the project with its two scenes, the
            // selection, no changes and no request id.
            ASSERT_TRUE(std::holds_alternative<model::MotionAgentResult>(*preparation));
            const auto& result = std::get<model::MotionAgentResult>(*preparation);
            EXPECT_EQ(result.message, c.early_message);
            EXPECT_EQ(result.selected_scene_id, std::optional<std::string>("intro"));
            EXPECT_FALSE(result.changed);
            EXPECT_TRUE(result.changed_paths.empty());
            EXPECT_EQ(result.project.scenes.size(), 2u);
            EXPECT_EQ(result.request_id, std::nullopt);
        }
        // The size test comes first so that rows with three events are not indexed past their end.
        // A focused edit has a fourth event too, but it is an editProgress, so the body runs for
        // the rebuild row alone.
        if (c.types.size() > 3 && c.types[3] == "modelStatus") {
            EXPECT_EQ(run.channel->events()[3],
                (model::AgentStreamEvent {
                    model::AgentStreamEvent::ModelStatus {"Preparing a target-only scene rebuild…"}}));
        }
    }
}

TEST_F(LocalRun, AMentionedAssetMustMatchARelativePathExactly)
{
    // The refusal repeats the mention as it was written, with its leading dot and slash, rather
    // than a normalized path.
    request.mentioned_asset_paths = {"./logo.png"};
    const auto preparation = prepare();
    ASSERT_FALSE(preparation);
    EXPECT_EQ(preparation.error(), "Mentioned asset ./logo.png is not in the active project.");
}

TEST_F(LocalRun, TheExecutionContextKeepsItsKeysInOrder)
{
    // The edit names chart, and the context's selectedScene follows that target. No chat selection
    // is set in this test.
    edit("chart");
    request.history = {model::AgentHistoryMessage {.role = "user", .content = "earlier"}};
    const ai::PreparedRun run = prepared();
    // The time is passed in, so the text is fixed: 1,700,000,000,123 ms is 1,700,000,000 seconds
    // and 123 ms, and the milliseconds show up as .123 in currentTimeUtc.
    const json::Value context = ai::execution_context(root, run, timeutil::from_ms(1'700'000'000'123));

    std::vector<std::string> keys;
    for (const auto& member : context.as_object())
        keys.push_back(member.key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {"runId", "userRequest", "activeMotionSkillIds", "currentTimeUtc",
            "conversation", "activeProject", "selectedScene", "operation", "availableAssets",
            "mentionedAssetPaths", "currentDiagnostics", "visualEdit", "instruction"}));
    EXPECT_EQ(context.find("currentTimeUtc")->as_string(), "2023-11-14T22:13:20.123+00:00");
    EXPECT_EQ(json::to_compact(*context.find("conversation")), R"([{"role":"user","content":"earlier"}])");
    EXPECT_EQ(json::to_compact(*context.find("mentionedAssetPaths")), "[]");
    EXPECT_EQ(json::to_compact(*context.find("currentDiagnostics")), "[]");
    // The key is present with a null value rather than left out, so the lookup can be
    // dereferenced.
    EXPECT_TRUE(context.find("visualEdit")->is_null());

    // A reference into context, which therefore has to stay alive and unchanged while the project
    // is examined.
    const json::Value& project = *context.find("activeProject");
    // The vector is reused for the next object, so it is cleared to drop the keys of the previous
    // one.
    keys.clear();
    for (const auto& member : project.as_object())
        keys.push_back(member.key);
    EXPECT_EQ(
        keys, (std::vector<std::string> {"rootName", "name", "canvas", "sceneViewport", "fps", "timeline"}));
    // The context gives the last component of the root path, not the whole path.
    EXPECT_EQ(project.find("rootName")->as_string(), root.filename().string());
    EXPECT_EQ(project.find("timeline")->as_array().size(), 2u);

    const json::Value& selected = *context.find("selectedScene");
    keys.clear();
    for (const auto& member : selected.as_object())
        keys.push_back(member.key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "id", "name", "durationFrames", "codePath", "engine", "entryFunction", "vibe", "assetPaths"}));
    EXPECT_EQ(selected.find("codePath")->as_string(), "code/chart.js");
    EXPECT_TRUE(
        context.find("instruction")->as_string().starts_with("This is an authoritative edit operation."));

    // The request is changed and prepared anew. The earlier run keeps its own copy of the request
    // and is not affected.
    request.operation.body = model::AgentCreateOperation {};
    const json::Value create = ai::execution_context(root, prepared(), timeutil::from_ms(0));
    // A creation has no target scene, and the context says so with a null under the same key.
    EXPECT_TRUE(create.find("selectedScene")->is_null());
    EXPECT_TRUE(
        create.find("instruction")->as_string().starts_with("This is an authoritative creation operation"));
    // With no milliseconds to show, the fraction is dropped altogether: 0 ms ends in
    // 00:00:00+00:00, without a .000.
    EXPECT_EQ(create.find("currentTimeUtc")->as_string(), "1970-01-01T00:00:00+00:00");
}

// The three instructions word for word: a canvas edit's wins over the operation, then a creation's,
// then an edit's.
TEST_F(LocalRun, TheInstructionIsTheCanvasEditsOrTheCreationsOrTheEditsWordForWord)
{
    // Adjacent literals join without a separator, so the space at the end of a piece is part of
    // the text. Losing one would change both the comparison and the byte count.
    constexpr std::string_view canvas_edit
        = "This is one atomic canvas edit, not a general project request. Read only the selected code "
          "file and apply all objectEdits together. selectedHandle identifies the labeled Pixi object. "
          "canvas and sampleFrame describe the exact logical render sample. "
          "localPositionAfter/localScaleAfter are authoritative source-space targets; never assign "
          "rendered world bounds directly to a child inside a transformed parent. Patch update "
          "assignments active at sampleFrame while preserving responsive rect-based behavior, unrelated "
          "source, and the existing scene. For remove:true, permanently remove only that exact labeled "
          "object across the complete scene lifetime: remove its construction or attachment, "
          "object-specific animation/update accesses, and stale state references. sampleFrame "
          "identifies the target but does not limit removal to one frame. Do not merely hide the object "
          "with alpha, visible, or renderable, and preserve its timeline clip, scene, shared assets, "
          "shared helpers, siblings, and objects outside the selected object's subtree. Use project_fs "
          "write or replace, then repair that same file until diagnostics pass.";
    constexpr std::string_view creation
        = "This is an authoritative creation operation handled by the professional creative director. "
          "The generic filesystem loop must not create or edit project files.";
    constexpr std::string_view scene_edit
        = "This is an authoritative edit operation. Edit only selectedScene.codePath; do not create "
          "scenes, inspect other scene files, or reinterpret it as a project-wide build. Read that "
          "file, apply the requested change, and keep repairing the same file until diagnostics pass.";
    // The two flags pick the state of the run. The byte count stands apart from the text, so a
    // change of wording made in both the code and the copy above still has to be acknowledged
    // here.
    struct Case {
        const char* name;
        bool visual_edit;
        bool create;
        std::string_view text;
        size_t bytes;
    };
    // The second row sets both flags and is the one that proves the precedence: the operation is a
    // creation, yet the canvas text is expected.
    const std::vector<Case> cases {
        {"a canvas edit", true, false, canvas_edit, 1113},
        {"a canvas edit on a creation", true, true, canvas_edit, 1113},
        {"a creation", false, true, creation, 157},
        {"an edit", false, false, scene_edit, 267},
    };
    // Preparing once is enough, since the instruction depends on the request inside the prepared
    // run. Each row works on its own copy, so the flags of one row do not carry over to the next.
    edit("chart");
    const ai::PreparedRun prepared_edit = prepared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ai::PreparedRun run = prepared_edit;
        if (c.create) run.request.operation.body = model::AgentCreateOperation {};
        if (c.visual_edit)
            run.request.visual_edit = model::PixiCanvasVisualEditRequest {
                .kind = "pixiCanvas", .scene_id = "chart", .code_path = "code/chart.js"};
        const json::Value context = ai::execution_context(root, run, timeutil::from_ms(0));
        EXPECT_EQ(context.find("instruction")->as_string(), c.text);
        EXPECT_EQ(context.find("instruction")->as_string().size(), c.bytes);
    }
}

// The outcome check against a project loaded before and a changed copy standing for after.
class OutcomeCheck : public LocalRun {
protected:
    // The base constructor has already written the project and set root by the time these members
    // are initialized, so the load finds a finished folder.
    OutcomeCheck()
        : before_project(must(project::load_project_from_root(root), "load"))
        , before(ai::RunSnapshotBefore::of(before_project))
    {
    }

    // Appends one scene per id after the old ones, in the order given. A new scene is a copy of
    // intro with another id, so the rest of its record still repeats intro's. The old scenes keep
    // their places, which the callers rely on when they erase from the front.
    model::LoadedProject with_new(std::vector<std::string> ids) const
    {
        model::LoadedProject after = before_project;
        for (const auto& id : ids) {
            model::LoadedScene scene = after.scenes.front();
            scene.scene.id = id;
            after.scenes.push_back(scene);
        }
        return after;
    }
    // Appends a comment line to the code of the named scenes, which is enough for it to differ
    // from the snapshot. An id that is not in the project is passed over silently.
    model::LoadedProject with_code(std::vector<std::string> ids) const
    {
        model::LoadedProject after = before_project;
        for (auto& scene : after.scenes)
            if (std::find(ids.begin(), ids.end(), scene.scene.id) != ids.end()) scene.code += "\n// changed";
        return after;
    }

    // Folds success and failure into one string so that a table row can state either outcome. The
    // changed list stands for what the run itself wrote, apart from how the project looks
    // afterwards.
    std::string check(const model::AgentOperation& operation, const model::LoadedProject& after,
        const std::vector<std::string>& changed) const
    {
        auto result = ai::check_run_outcome(operation, before, after, changed);
        return result ? "passes" : result.error();
    }

    // Has to be declared ahead of the snapshot: members are initialized in declaration order, and
    // the snapshot is built from this project.
    model::LoadedProject before_project;
    ai::RunSnapshotBefore before;
};

TEST_F(OutcomeCheck, ACreateMustAddCompleteScenesAndLeaveTheOldScenesRecordsAlone)
{
    const model::AgentOperation create {model::AgentCreateOperation {}};
    // Adds outro and then removes the front scene, intro, which leaves chart and outro.
    model::LoadedProject dropped = with_new({"outro"});
    dropped.scenes.erase(dropped.scenes.begin());
    struct Case {
        model::LoadedProject after;
        std::vector<std::string> changed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {with_new({"outro"}), {"scenes/outro.json", "code/outro.js"}, "passes"},
        {with_new({"outro"}), {"scenes/outro.json"}, "CREATION_PRODUCED_NO_SCENES"},
        {before_project, {}, "CREATION_PRODUCED_NO_SCENES"},
        {with_new({"outro"}), {"scenes/outro.json", "code/outro.js", "scenes/intro.json"},
            "OUT_OF_SCOPE_MUTATION"},
        {dropped, {"scenes/outro.json", "code/outro.js", "scenes/intro.json"}, "OUT_OF_SCOPE_MUTATION"},
        {before_project, {"scenes/chart.json"}, "OUT_OF_SCOPE_MUTATION"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(check(create, cases[i].after, cases[i].changed), cases[i].expected) << i;
}

TEST_F(OutcomeCheck, ACreateIsJudgedByTheScenesItWroteNotByWhatAnotherWindowAddedRemovedOrMoved)
{
    const model::AgentOperation create {model::AgentCreateOperation {}};
    model::LoadedProject reordered = with_new({"outro"});
    // Swaps intro and chart, the two old scenes, and leaves outro at the end.
    std::swap(reordered.scenes[0], reordered.scenes[1]);
    model::LoadedProject dropped = with_new({"outro"});
    dropped.scenes.erase(dropped.scenes.begin());
    model::LoadedProject all_old_gone = with_new({"outro"});
    // The two old scenes are at the front, so removing two from the beginning leaves outro alone.
    all_old_gone.scenes.erase(all_old_gone.scenes.begin(), all_old_gone.scenes.begin() + 2);
    struct Case {
        model::LoadedProject after;
        std::vector<std::string> changed;
        std::string expected;
    };
    // The projects differ in many ways, but the changed list names outro's files or nothing.
    // Scenes such as theirs are in the project without being in the list, so they neither fail the
    // run nor count as its creation. The third row has the code but no record, and outro is again
    // incomplete.
    const std::vector<Case> cases = {
        {with_new({"theirs", "outro", "their-end"}), {"scenes/outro.json", "code/outro.js"}, "passes"},
        {with_new({"theirs"}), {}, "CREATION_PRODUCED_NO_SCENES"},
        {with_new({"theirs", "outro"}), {"code/outro.js"}, "CREATION_PRODUCED_NO_SCENES"},
        {reordered, {"scenes/outro.json", "code/outro.js"}, "passes"},
        {dropped, {"scenes/outro.json", "code/outro.js"}, "passes"},
        {all_old_gone, {"scenes/outro.json", "code/outro.js"}, "passes"},
        {dropped, {}, "CREATION_PRODUCED_NO_SCENES"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(check(create, cases[i].after, cases[i].changed), cases[i].expected) << i;

    // The result selects the run's own last scene and lists only its own files.
    ai::PreparedRun run = prepared();
    // The first argument is the text for a poisoned lock, and the second fills the list as if the
    // run had written these files.
    ai::ChangedPathList list("Agent changed-path state lock was poisoned.",
        std::vector<std::string> {"scenes/outro.json", "code/outro.js"});
    // Here theirs is the last scene of the project, so picking the last new one regardless of who
    // wrote it would select the wrong scene. The list leads to outro.
    auto created = ai::finish_local_run(run,
        ai::DrivenRun {.project = with_new({"outro", "theirs"}), .message = "Made one.", .total_tokens = 1},
        list, fixture.sink);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->selected_scene_id, std::optional<std::string>("outro"));
    EXPECT_EQ(created->changed_paths, (std::vector<std::string> {"scenes/outro.json", "code/outro.js"}));
}

TEST_F(OutcomeCheck, AnEditMayChangeOnlyItsTargetsAndAnswersOnlyForItsOwnChanges)
{
    const model::AgentOperation edit_intro {model::AgentEditOperation {
        .target_scene_id = "intro", .target_scene_ids = {"intro"}, .expected_code_hash = std::nullopt}};
    // Takes away the last scene, chart, which is not a target of the edit.
    model::LoadedProject removed = before_project;
    removed.scenes.pop_back();
    struct Case {
        model::LoadedProject after;
        std::vector<std::string> changed;
        std::string expected;
    };
    // Rows 3 and 6 end with the same project, in which both scenes have new code. Row 3 lists
    // code/chart.js as the run's own write and is out of scope, while row 6 does not and passes.
    // Rows 5 and 8 make the same pair for a removed scene. In row 2 the run wrote its target's
    // code but the text is what it was before, so the edit counts as unchanged.
    const std::vector<Case> cases = {
        {with_code({"intro"}), {"code/intro.js"}, "passes"},
        {before_project, {}, "passes"},
        {before_project, {"code/intro.js"}, "EDIT_TARGET_UNCHANGED"},
        {with_code({"intro", "chart"}), {"code/intro.js", "code/chart.js"}, "OUT_OF_SCOPE_MUTATION"},
        {with_code({"intro"}), {"code/intro.js", "assets/logo.png"}, "OUT_OF_SCOPE_MUTATION"},
        {removed, {"scenes/chart.json"}, "OUT_OF_SCOPE_MUTATION"},
        // Another window saved, added or removed a scene meanwhile: not the run's change.
        {with_code({"intro", "chart"}), {"code/intro.js"}, "passes"},
        {with_new({"theirs"}), {}, "passes"},
        {removed, {}, "passes"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(check(edit_intro, cases[i].after, cases[i].changed), cases[i].expected) << i;
}

TEST_F(OutcomeCheck, TheResultTakesItsMessageAndSceneFromWhatTheDriverDid)
{
    ai::PreparedRun run = prepared();
    // Captures run by reference, so the calls after run is assigned again below are settled as an
    // edit and no longer as a creation.
    auto finish = [&](ai::DrivenRun driven, std::vector<std::string> changed) {
        ai::ChangedPathList list("Agent changed-path state lock was poisoned.", std::move(changed));
        return ai::finish_local_run(run, std::move(driven), list, fixture.sink);
    };

    // Still a creation, so an unchanged project is an error here, while the same input is a
    // success for the edit further down.
    auto nothing = finish(ai::DrivenRun {.project = before_project,
                              .message = "  \n",
                              .input_tokens = 4,
                              .output_tokens = 2,
                              .total_tokens = 6},
        {});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "CREATION_PRODUCED_NO_SCENES");

    // Taken after the failed call, so whatever that one sent is not part of the count.
    const size_t events_before = fixture.channel->bodies().size();
    // The blank message gives way to a standard one. Both new scenes are complete, and the later
    // one, credits, is selected.
    auto created
        = finish(ai::DrivenRun {.project = with_new({"outro", "credits"}), .message = " ", .total_tokens = 6},
            {"scenes/outro.json", "code/outro.js", "scenes/credits.json", "code/credits.js"});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->message, "Project changes are complete.");
    EXPECT_EQ(created->selected_scene_id, std::optional<std::string>("credits"));
    EXPECT_TRUE(created->changed);
    EXPECT_EQ(created->changed_paths.size(), 4u);
    // One usage event is added. It passes the driver's counts on as they are: the total is 6
    // although input and output were left at 0, so it is not summed up from them.
    ASSERT_EQ(fixture.channel->bodies().size(), events_before + 1);
    EXPECT_EQ(fixture.channel->bodies().back(),
        R"({"type":"usage","inputTokens":0,"outputTokens":0,"totalTokens":6})");

    // The same project and empty list failed above. A stopped run is not held to having created
    // something, its own message is replaced, and the selection falls on intro, the first scene.
    // This call adds no usage event.
    auto stopped
        = finish(ai::DrivenRun {.project = before_project, .message = "half way", .stopped = true}, {});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->message, "Stopped by user.");
    EXPECT_EQ(stopped->selected_scene_id, std::optional<std::string>("intro"));
    EXPECT_EQ(fixture.channel->bodies().size(), events_before + 1);

    // The request has to be changed before it is prepared again, and finish then sees the new run.
    edit("chart");
    run = prepared();
    // An edit that wrote nothing is a success with its own standard message, and it still selects
    // its target.
    auto untouched = finish(ai::DrivenRun {.project = before_project, .message = ""}, {});
    ASSERT_TRUE(untouched) << untouched.error();
    EXPECT_EQ(untouched->message, "No project files were changed.");
    EXPECT_FALSE(untouched->changed);
    EXPECT_EQ(untouched->selected_scene_id, std::optional<std::string>("chart"));
    // A message with text in it is kept word for word, and the partial flag passes through to the
    // result.
    auto told
        = finish(ai::DrivenRun {.project = with_code({"chart"}), .message = "Made it pop.", .partial = true},
            {"code/chart.js"});
    ASSERT_TRUE(told) << told.error();
    EXPECT_EQ(told->message, "Made it pop.");
    EXPECT_TRUE(told->partial);
}

} // namespace
