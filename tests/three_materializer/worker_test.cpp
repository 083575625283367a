// The worker's exchange run in this process: request text in, envelope text out, through the real
// JavaScript engine and the embedded layout runtime.

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "three_materializer/engine.h"
#include "three_materializer/three_materializer.h"
#include "three_materializer/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using namespace three_materializer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Far in the future, so that the runtime's durationMs (now minus startedAt, at least 0) is 0 and the
// envelope bytes are fixed.
constexpr int64_t future_ms = 9'000'000'000'000'000;

// Written in the writer's compact form because some tests compare the returned scene with this
// text byte for byte; a space added here would break them. The `st` of 30 also turns up in the log
// line of the test that reads the scene's start.
const std::string scene_json
    = R"({"type":"three_scene","dur":150,"st":30,"objects":[{"id":"box","kind":"primitive"}]})";

// The code is quoted and escaped into a JSON string, but the scene and canvas are spliced in as
// they stand. Callers must therefore pass JSON text for those two, for instance "null" or "0" for
// an unusable canvas.
std::string request_for(std::string_view code, std::string_view scene = scene_json,
    std::string_view canvas = R"({"width":1920,"height":1080,"fps":30})")
{
    return R"({"code":)" + json::quote_json(code) + R"(,"scene":)" + std::string(scene) + R"(,"canvas":)"
        + std::string(canvas) + "}";
}

// Fixing the start time here keeps the duration at 0 for every test that goes through this helper.
std::string exchange(std::string_view code)
{
    return worker_exchange(request_for(code), future_ms);
}

// Reads the error text out of a failure envelope. A success envelope has no such string, so it
// records a test failure and gives back an empty text; the checks are non-fatal and the calling
// test runs on.
std::string error_of(std::string_view envelope)
{
    auto value = json::parse(envelope);
    EXPECT_TRUE(value) << envelope;
    if (!value) return {};
    const json::Value* error = value->find("error");
    EXPECT_TRUE(error && error->is_string()) << envelope;
    return error && error->is_string() ? error->as_string() : std::string();
}

// The counterpart of error_of for success envelopes: one whose `ok` is absent or false is reported
// with its full text. The result is returned by value because the parsed envelope ends with this
// call.
json::Value result_of(std::string_view envelope)
{
    auto value = json::parse(envelope);
    EXPECT_TRUE(value) << envelope;
    if (!value || !value->find("ok") || !value->find("ok")->as_bool()) {
        ADD_FAILURE() << envelope;
        return {};
    }
    return *value->find("result");
}

// The runtime is stored as a JavaScript module holding one raw template literal. This is the text
// in front of the body; a backtick and a semicolon close it.
constexpr std::string_view header = "export const LAYOUT_RUNTIME_SOURCE = String.raw`";

} // namespace

TEST(LayoutRuntimeText, TheEmbeddedRuntimeHasItsFramingAndABody)
{
    const std::string_view text = layout_runtime_text();
    EXPECT_EQ(header.size(), 48u);
    EXPECT_THAT(std::string(text), StartsWith(std::string(header)));
    // Must stay fatal: with fewer than three bytes the subtraction below would wrap round and
    // substr would throw.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "`;\n");
    auto body = layout_runtime_body(text);
    ASSERT_TRUE(body) << body.error();
    EXPECT_THAT(std::string(*body), HasSubstr("function normalizeThreeSolverResult"));
    // A backtick inside the body would end the template literal early if the same text were loaded
    // as JavaScript.
    EXPECT_EQ(body->find('`'), std::string_view::npos);
}

TEST(LayoutRuntimeText, TheBodyRunsFromTheFirstHeaderToTheLastFooter)
{
    // The text holds two headers and two footers. Cutting after the first header and before the
    // last footer leaves the inner pair in the body, so a body that happens to contain the framing
    // text is not cut short.
    const std::string text = std::string(header) + "a`;b" + std::string(header) + "c`;\n";
    EXPECT_EQ(layout_runtime_body(text).value(), "a`;b" + std::string(header) + "c");
}

TEST(LayoutRuntimeText, AMissingHeaderOrFooterIsReportedByName)
{
    // This text lacks both parts and the header is the one reported, so the header is looked for
    // first.
    EXPECT_EQ(layout_runtime_body("const x = 1;").error(),
        "The embedded Cloud Three layout runtime has an invalid header.");
    EXPECT_EQ(layout_runtime_body(std::string(header) + "body").error(),
        "The embedded Cloud Three layout runtime has an invalid footer.");
    // A footer before the end of the header does not count.
    EXPECT_EQ(layout_runtime_body("`;" + std::string(header) + "body").error(),
        "The embedded Cloud Three layout runtime has an invalid footer.");
}

TEST(SolverScript, PutsTheRuntimeInputAndParenthesisedCodeInOrder)
{
    // The expected script drops `export` before `function` but keeps it before `const`, and adds
    // line breaks around the body. The input argument is already a quoted JavaScript string, since
    // it is pasted straight into JSON.parse( ). The code is set between parentheses, which is why
    // it has to be a single expression.
    const std::string runtime = std::string(header) + "\nexport function a() {}\nexport const b = 1;\n`;\n";
    auto script = solver_script(runtime, R"("{}")", "() => ({})");
    ASSERT_TRUE(script) << script.error();
    EXPECT_THAT(*script,
        StartsWith("\n\nfunction a() {}\nexport const b = 1;\n\n\nconst __input = JSON.parse(\"{}\");\n"
                   "const __logs = [];\nconst __userSolve = (() => ({}));\nlet __settled = false;\n"
                   "let __result = null;\nlet __failure = null;\n"));
    EXPECT_THAT(*script, HasSubstr("Promise.resolve(__userSolve({"));
}

TEST(WorkerExchange, ATrivialSolverGivesTheNormalisedResultEnvelope)
{
    // The solver returns nothing but a scene, so the keyframes, diagnostics, warnings and logs
    // come from normalisation. The comparison covers the whole envelope, key order included.
    EXPECT_EQ(exchange("() => ({ scene: { type: \"three_scene\", objects: [] } })"),
        R"({"ok":true,"result":{"version":"three-layout-code-v1","mode":"layout",)"
        R"("scene":{"type":"three_scene","objects":[]},"keyframes":[],)"
        R"("diagnostics":{"errors":[],"warnings":[],"objectCount":0,"vertexCount":0,"particleCount":0,)"
        R"("physicsBodyCount":0,"simulationSteps":0,"durationMs":0},"warnings":[],"logs":[]}})");
}

TEST(WorkerExchange, TheSolverGetsACopyOfTheSceneWithItsStartTheCanvasAndTheTools)
{
    // The return value of applyGrid is ignored, so the transform checked below shows that it
    // changes the scene in place: `box` arrives without a transform and, as the sole object, lands
    // at the origin. The log call joins its arguments with spaces, and the warning 2 comes back as
    // the string "2".
    const json::Value result = result_of(
        exchange("async ({ scene, canvas, tools }) => {\n"
                 "  tools.log('start', scene.st, canvas.width);\n"
                 "  tools.layout.applyGrid(scene);\n"
                 "  return { scene, keyframes: [{ objectId: 'box', frame: 3 }], warnings: ['w', 2] };\n"
                 "}\n"));
    const json::Value& scene = *result.find("scene");
    EXPECT_EQ(*scene.find("st"), json::Value(30));
    EXPECT_EQ(json::to_compact(*scene.find("objects")->as_array()[0].find("transform")),
        R"({"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0},"scale":{"x":1,"y":1,"z":1}})");
    EXPECT_EQ(json::to_compact(*result.find("logs")), R"(["start 30 1920"])");
    EXPECT_EQ(json::to_compact(*result.find("warnings")), R"(["w","2"])");
    EXPECT_EQ(json::to_compact(*result.find("keyframes")), R"([{"objectId":"box","frame":3}])");
}

TEST(WorkerExchange, TheCanvasFallsBackToTheScenesAndThenToTheDefault)
{
    // The solver puts the canvas it was given into its scene, which makes the choice visible in
    // the result.
    const std::string code = "({ canvas }) => ({ scene: { canvas } })";
    const json::Value from_scene = result_of(worker_exchange(
        request_for(code, R"({"canvas":{"width":640,"height":480,"fps":24}})", "null"), future_ms));
    EXPECT_EQ(
        json::to_compact(*from_scene.find("scene")), R"({"canvas":{"width":640,"height":480,"fps":24}})");
    // With 0 as the canvas and no canvas in the scene either, both sources fail and the built-in
    // 1280 by 720 at 30 frames per second is used.
    const json::Value fallback = result_of(worker_exchange(request_for(code, "{}", "0"), future_ms));
    EXPECT_EQ(
        json::to_compact(*fallback.find("scene")), R"({"canvas":{"width":1280,"height":720,"fps":30}})");
}

TEST(WorkerExchange, ReturningNothingOrANumberKeepsTheInputScene)
{
    // A solver may edit the scene it receives and return nothing, so undefined is accepted. A
    // number also keeps the input scene, but leaves a warning behind.
    const json::Value nothing = result_of(exchange("() => {}"));
    EXPECT_EQ(json::to_compact(*nothing.find("scene")), scene_json);
    const json::Value number = result_of(exchange("() => 42"));
    EXPECT_EQ(json::to_compact(*number.find("scene")), scene_json);
    EXPECT_EQ(json::to_compact(*number.find("warnings")), R"(["solver_returned_non_object_result"])");
}

TEST(WorkerExchange, RequestsThatCannotBeReadNameTheReadersFault)
{
    // Columns count from 1 and point at the byte where the reader noticed the fault. In the second
    // case the repeated key `"code"` fills columns 13 to 18, so the error names 18, its closing
    // quote. In the first case the missing field is noticed at the closing brace, column 2. Empty
    // input has read nothing and gives column 0.
    const struct {
        std::string request;
        std::string error;
    } cases[] = {
        {"{}", "Three materializer input was invalid: missing field `code` at line 1 column 2"},
        {R"({"code":"x","code":"y","scene":{},"canvas":{}})",
            "Three materializer input was invalid: duplicate field `code` at line 1 column 18"},
        {R"({"code":1,"scene":{},"canvas":{}})",
            "Three materializer input was invalid: invalid type: integer `1`, expected a string at line 1 "
            "column 9"},
        {"[]",
            "Three materializer input was invalid: invalid length 0, expected struct ThreeMaterializeRequest "
            "with 3 elements at line 1 column 2"},
        {R"({"code":"() => 1","scene":{},"canvas":{}} x)",
            "Three materializer input was invalid: trailing characters at line 1 column 43"},
        {"", "Three materializer input was invalid: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(worker_exchange(c.request, future_ms),
            R"({"ok":false,"error":)" + json::quote_json(c.error) + "}")
            << c.request;
}

TEST(WorkerExchange, TheArrayFormAndUnknownKeysAreAccepted)
{
    // The array form gives code, scene and canvas by position. The raw strings need the `j`
    // delimiter because the code ends in a parenthesis followed by a quote, which would close a
    // plain raw string.
    EXPECT_THAT(worker_exchange(R"j(["() => ({})", {}, null])j", future_ms), StartsWith(R"({"ok":true,)"));
    EXPECT_THAT(worker_exchange(R"j({"extra":1,"code":"() => ({})","scene":{},"canvas":null})j", future_ms),
        StartsWith(R"({"ok":true,)"));
}

TEST(WorkerExchange, CodeIsTrimmedAndLimitedInBytes)
{
    // U+3000 is the ideographic space, so trimming covers Unicode white space as well as ASCII.
    EXPECT_EQ(exchange(" \n\t\u3000 "), R"({"ok":false,"error":"Three materializer code is empty."})");
    const std::string too_long
        = R"({"ok":false,"error":"Three materializer code exceeds the Cloud limit of 32000 characters."})";
    // An expression padded with a block comment to an exact byte count, then surrounded by white space.
    const auto padded = [](size_t bytes) {
        // The head takes 8 bytes and the tail 7, so 32000 leaves 31985 for the filler; a count
        // below 15 would wrap round. The six bytes of white space outside make the sent code 32006
        // bytes long, and it still passes because trimming comes before measuring.
        const std::string head = "() => /*";
        const std::string tail = "*/ ({})";
        return "\n  " + head + std::string(bytes - head.size() - tail.size(), 'x') + tail + "  \n";
    };
    EXPECT_THAT(exchange(padded(32000)), StartsWith(R"({"ok":true,)"));
    EXPECT_EQ(exchange(padded(32001)), too_long);
    std::string euros;
    for (int i = 0; i < 20000; ++i)
        euros += "€";
    // Each euro sign takes three bytes in UTF-8, so this code has 20015 characters but 60015
    // bytes. It is refused although its character count is under 32000, which proves that bytes
    // are counted.
    EXPECT_EQ(exchange("() => /*" + euros + "*/ ({})"), too_long);
}

TEST(WorkerExchange, CodeThatIsNotOneExpressionDoesNotCompile)
{
    // Each code is placed between parentheses in the script. The first is a declaration followed
    // by a second expression, which cannot stand inside one pair, and the last leaves its brace
    // open.
    for (const std::string code : {
             "function solve({ scene }) {\n  return { scene };\n}\nsolve",
             "() => ({}) // the closing parenthesis lands inside this comment",
             "() => {",
         }) {
        EXPECT_THAT(error_of(exchange(code)), StartsWith("Three solver could not compile or start: "))
            << code;
    }
}

// Awaiting null or a resolved promise needs nothing but queued jobs, which are run before the
// outcome is read. A promise that nobody resolves leaves the solver unsettled once the queue is
// empty, and that is reported as an error instead of being waited for.
TEST(WorkerExchange, AsyncSolversSettleOnlyThroughWorkThatTheJobQueueFinishes)
{
    EXPECT_THAT(exchange("async ({ scene }) => { await null; await Promise.resolve(1); return { scene }; }"),
        StartsWith(R"({"ok":true,)"));
    EXPECT_EQ(error_of(exchange("async () => { await new Promise(() => {}); return {}; }")),
        "Three solver returned a promise that did not settle synchronously.");
}

TEST(WorkerExchange, SolverCodeFindsNoHostFunctions)
{
    // The missing name throws inside the promise's executor, which rejects the promise, so the
    // failure arrives through the asynchronous path.
    EXPECT_THAT(error_of(exchange("async () => { await new Promise((resolve) => setTimeout(resolve, 0)); }")),
        StartsWith("Three solver failed: ReferenceError: Can't find variable: setTimeout\n"));
    // `typeof` gives "undefined" for an undeclared name instead of throwing, so one solver can
    // test all five.
    const json::Value result
        = result_of(exchange("() => ({ scene: { kinds: [typeof print, typeof require, typeof fetch, typeof "
                             "process, typeof queueMicrotask] } })"));
    EXPECT_EQ(json::to_compact(*result.find("scene")),
        R"({"kinds":["undefined","undefined","undefined","undefined","undefined"]})");
}

TEST(WorkerExchange, ThrownErrorsCarryTheirMessageAndStack)
{
    // The prefix depends on where the throw happens. An async function turns it into a rejected
    // promise, reported as a failed solver. A plain function throws while the argument of
    // Promise.resolve( ) is still being evaluated, so the error escapes the script itself and is
    // reported as a failure to compile or start.
    const std::string async_failure = error_of(exchange("async () => { throw new Error('boom'); }"));
    EXPECT_THAT(async_failure, StartsWith("Three solver failed: Error: boom\n"));
    EXPECT_EQ(error_of(exchange("async () => { throw 'plain text'; }")), "Three solver failed: plain text");
    const std::string sync_failure = error_of(exchange("() => { throw new Error('sync boom'); }"));
    EXPECT_THAT(sync_failure, StartsWith("Three solver could not compile or start: "));
    EXPECT_THAT(sync_failure, HasSubstr("Error: sync boom"));
    EXPECT_EQ(error_of(exchange("async () => { throw ''; }")),
        "Three solver did not return a materialized scene result.");
}

TEST(WorkerExchange, AResultOverTheSceneLimitsFailsWithTheLimitList)
{
    // The solver itself returns normally here; the limit check on its result throws. The message
    // carries the actual object count, 501.
    const std::string failure = error_of(
        exchange("() => ({ scene: { objects: Array.from({ length: 501 }, (_, i) => ({ id: 'o' + i })) } })"));
    EXPECT_THAT(failure,
        StartsWith("Three solver failed: Error: solver_result_exceeds_limits:too_many_objects:501\n"));
}

TEST(WorkerExchange, AForegroundSceneSucceedsWithAWarning)
{
    const json::Value result = result_of(exchange("() => ({ scene: { compositeLayer: 'foreground' } })"));
    EXPECT_EQ(json::to_compact(*result.find("warnings")), R"(["foreground_composite_is_v2_only"])");
}

TEST(WorkerExchange, DeepRecursionStopsWithARangeErrorWellAboveTheCallsASolverMayNeed)
{
    // Each level goes through forEach as well as the arrow function, so it uses more stack than a
    // plain call. The solver catches the error and returns the depth it reached. The lower bound
    // leaves room for ordinary recursion, and the upper one notices a stack limit that has become
    // far larger.
    const json::Value result = result_of(
        exchange("() => { let depth = 0; const dive = () => { depth += 1; [1].forEach(dive); };\n"
                 "  try { dive(); } catch (error) { return { scene: { depth, error: String(error) } }; } }"));
    const json::Value& scene = *result.find("scene");
    EXPECT_EQ(scene.find("error")->as_string(), "RangeError: Maximum call stack size exceeded.");
    EXPECT_GE(scene.find("depth")->to_double(), 128);
    EXPECT_LT(scene.find("depth")->to_double(), 5000);
}

TEST(WorkerExchange, ANulCharacterInTheCodeDoesNotCutTheScriptShort)
{
    // The explicit length of 34 is needed because a view built from the bare literal would end at
    // the NUL, after 26 characters. The expected string below gives its length for the same
    // reason.
    const json::Value result
        = result_of(exchange(std::string_view("() => ({ scene: { text: 'a\0b' } })", 34)));
    EXPECT_EQ(result.find("scene")->find("text")->as_string(), std::string("a\0b", 3));
}

TEST(WorkerExchange, AnOutputDeeperThanTheReadersLimitCannotBeSerialised)
{
    // The loop wraps an empty object 200 times. The solver runs without error, so the failure
    // belongs to the output step and carries that step's prefix.
    EXPECT_THAT(error_of(exchange("() => { let deep = {}; for (let i = 0; i < 200; i++) deep = { deep };"
                                  " return { scene: deep }; }")),
        StartsWith("Could not serialize Three solver output: "));
}

TEST(WorkerExchange, ValuesWithoutJsonFormFailTheConversion)
{
    // JSON has no form for a BigInt. The value gets through the solver and normalisation, and is
    // refused when the result is turned into text.
    EXPECT_THAT(error_of(exchange("() => ({ keyframes: [{ big: 10n }] })")),
        StartsWith(
            "Could not serialize Three solver output: TypeError: JSON.stringify cannot serialize BigInt."));
}

TEST(WorkerEnvelope, SuccessCarriesTheResultAndFailureTheErrorText)
{
    // The expected texts are raw strings, so the backslashes in the second one are real characters
    // of the envelope: quotes and line breaks in an error are escaped.
    EXPECT_EQ(worker_envelope(json::Value(json::Object {{"a", 1}})), R"({"ok":true,"result":{"a":1}})");
    EXPECT_EQ(worker_envelope(fail("Bad \"news\"\n")), R"({"ok":false,"error":"Bad \"news\"\n"})");
}

TEST(EngineErrors, LongTextsAreCutAfterFourThousandCharacters)
{
    // Exactly 4000 characters pass unchanged; one more cuts the text to 4000 and adds an ellipsis.
    EXPECT_EQ(bounded_engine_error(std::string(4000, 'e')), std::string(4000, 'e'));
    EXPECT_EQ(bounded_engine_error(std::string(4001, 'e')), std::string(4000, 'e') + "…");
    std::string wide;
    for (int i = 0; i < 4001; ++i)
        wide += "é";
    // Characters are counted here, not bytes: each é takes two bytes, so the 8002-byte text is cut
    // at byte 8000, after 4000 whole characters.
    EXPECT_EQ(bounded_engine_error(wide), wide.substr(0, 8000) + "…");
    const std::string failure = error_of(exchange("() => { throw new Error('x'.repeat(5000)); }"));
    // The prefix is added after the cut and does not use up any of the 4000 characters. The last 3
    // is the size of the ellipsis in UTF-8.
    EXPECT_EQ(failure.size(), std::string("Three solver could not compile or start: ").size() + 4000 + 3);
    EXPECT_THAT(failure, ::testing::EndsWith("xxx…"));
}
