#include "model/agent_stream_event.h"

#include "platform/json/record.h"

#include <tuple>
#include <utility>

namespace model {

namespace {

using Ev = AgentStreamEvent;

using D = AgentSceneProgressDiagnostic;
// Field order matters here as well, since the array form goes by position: the code comes first,
// then the message, line, hint and API family.
const auto diagnostic_fields
    = json::record<D>("AgentSceneProgressDiagnostic", json::required("code", &D::code),
        json::required("message", &D::message), json::optional("line", &D::line),
        json::optional("hint", &D::hint), json::optional("apiFamily", &D::api_family))
          .array_form();

// A kind's fields: its own table, accepting the array form with exactly its fields after the tag
// (optional ones given as null), expecting "struct variant AgentStreamEvent::<Kind>".
template<class T, class... Fields>
constexpr auto kind(std::string_view expected, Fields... fields)
{
    // The record gets an empty name because the expected text given here names the kind instead.
    // The order of the fields passed in is their order in the array form, so ["toolFinished",
    // "c1", "read"] gives call_id "c1" and name "read".
    return json::record<T>("", std::move(fields)...).array_form().expecting(expected);
}

using Started = Ev::Started;
using TextDelta = Ev::TextDelta;
using ModelStatus = Ev::ModelStatus;
using Edit = Ev::EditProgress;
using Telemetry = Ev::AgentTelemetry;
using Director = Ev::DirectorProgress;
using Scene = Ev::SceneProgress;
using Summary = Ev::SceneBuildSummary;
using ToolStarted = Ev::ToolStarted;
using ToolFinished = Ev::ToolFinished;
using Changed = Ev::ProjectChanged;
using Invalid = Ev::ProjectInvalid;
using Requested = Ev::DiagnosticsRequested;
using Draft = Ev::DraftDiagnosticsRequested;
using Checked = Ev::DiagnosticsChecked;
using Usage = Ev::Usage;
using Stopped = Ev::Stopped;
using Done = Ev::Done;
using Error = Ev::Error;

// Entries stand in the order of the alternatives in AgentStreamEvent::Data, because write_kind
// takes the struct and its table by the same index. A new kind goes in the same slot here, in
// tag_names and in the variant. Only the path of toolStarted carries null_when_absent; the other
// optional fields keep the plain optional behaviour.
const auto kinds = std::make_tuple(
    kind<Started>("struct variant AgentStreamEvent::Started", json::required("runId", &Started::run_id)),
    kind<TextDelta>("struct variant AgentStreamEvent::TextDelta", json::required("delta", &TextDelta::delta)),
    kind<ModelStatus>(
        "struct variant AgentStreamEvent::ModelStatus", json::required("status", &ModelStatus::status)),
    kind<Edit>("struct variant AgentStreamEvent::EditProgress", json::required("stage", &Edit::stage),
        json::required("message", &Edit::message), json::optional("sceneName", &Edit::scene_name),
        json::optional("sceneId", &Edit::scene_id), json::optional("attempt", &Edit::attempt),
        json::optional("maxAttempts", &Edit::max_attempts),
        json::optional("targetNodes", &Edit::target_nodes), json::optional("lineCount", &Edit::line_count),
        json::optional("diagnostic", &Edit::diagnostic), json::optional("runId", &Edit::run_id),
        json::optional("startedAt", &Edit::started_at), json::optional("updatedAt", &Edit::updated_at)),
    kind<Telemetry>("struct variant AgentStreamEvent::AgentTelemetry",
        json::required("phase", &Telemetry::phase), json::required("runtime", &Telemetry::runtime),
        json::required("scope", &Telemetry::scope), json::required("resolvedKind", &Telemetry::resolved_kind),
        json::required("sceneCount", &Telemetry::scene_count),
        json::required("catalogCharacters", &Telemetry::catalog_characters),
        json::optional("inputTokens", &Telemetry::input_tokens),
        json::optional("outputTokens", &Telemetry::output_tokens),
        json::optional("totalTokens", &Telemetry::total_tokens)),
    kind<Director>("struct variant AgentStreamEvent::DirectorProgress",
        json::required("eventId", &Director::event_id), json::required("runId", &Director::run_id),
        json::required("stage", &Director::stage), json::required("event", &Director::event),
        json::required("message", &Director::message), json::required("startedAt", &Director::started_at),
        json::required("durationMs", &Director::duration_ms),
        json::required("inputTokens", &Director::input_tokens),
        json::required("outputTokens", &Director::output_tokens),
        json::required("totalTokens", &Director::total_tokens)),
    kind<Scene>("struct variant AgentStreamEvent::SceneProgress", json::required("runId", &Scene::run_id),
        json::required("buildKey", &Scene::build_key),
        json::required("idempotencyKey", &Scene::idempotency_key),
        json::required("sceneIndex", &Scene::scene_index), json::optional("sceneId", &Scene::scene_id),
        json::required("label", &Scene::label), json::required("startFrame", &Scene::start_frame),
        json::required("layer", &Scene::layer), json::required("phase", &Scene::phase),
        json::required("generatedLineCount", &Scene::generated_line_count),
        json::required("retryAttempt", &Scene::retry_attempt),
        json::required("maxRetryAttempts", &Scene::max_retry_attempts),
        json::optional("diagnostic", &Scene::diagnostic), json::optional("failureKind", &Scene::failure_kind),
        json::required("retryable", &Scene::retryable), json::required("createdAt", &Scene::created_at),
        json::required("updatedAt", &Scene::updated_at)),
    kind<Summary>("struct variant AgentStreamEvent::SceneBuildSummary",
        json::required("totalCount", &Summary::total_count),
        json::required("savedCount", &Summary::saved_count),
        json::required("failedCount", &Summary::failed_count),
        json::required("skippedCount", &Summary::skipped_count),
        json::required("systemErrorCount", &Summary::system_error_count),
        json::required("canceled", &Summary::canceled), json::required("message", &Summary::message)),
    kind<ToolStarted>("struct variant AgentStreamEvent::ToolStarted",
        json::required("callId", &ToolStarted::call_id), json::required("name", &ToolStarted::name),
        json::optional("path", &ToolStarted::path).null_when_absent()),
    kind<ToolFinished>("struct variant AgentStreamEvent::ToolFinished",
        json::required("callId", &ToolFinished::call_id), json::required("name", &ToolFinished::name)),
    kind<Changed>("struct variant AgentStreamEvent::ProjectChanged",
        json::required("revision", &Changed::revision), json::required("path", &Changed::path),
        json::required("project", &Changed::project)),
    kind<Invalid>("struct variant AgentStreamEvent::ProjectInvalid",
        json::required("revision", &Invalid::revision), json::required("path", &Invalid::path),
        json::required("message", &Invalid::message)),
    kind<Requested>("struct variant AgentStreamEvent::DiagnosticsRequested",
        json::required("revision", &Requested::revision), json::required("project", &Requested::project)),
    kind<Draft>("struct variant AgentStreamEvent::DraftDiagnosticsRequested",
        json::required("requestId", &Draft::request_id), json::required("sceneName", &Draft::scene_name),
        json::required("code", &Draft::code), json::required("durationFrames", &Draft::duration_frames),
        json::required("engine", &Draft::engine), json::required("layer", &Draft::layer),
        json::required("width", &Draft::width), json::required("height", &Draft::height),
        json::required("fps", &Draft::fps), json::required("assetPaths", &Draft::asset_paths)),
    kind<Checked>("struct variant AgentStreamEvent::DiagnosticsChecked",
        json::required("pass", &Checked::pass), json::required("sceneCount", &Checked::scene_count),
        json::required("errorCount", &Checked::error_count),
        json::required("warningCount", &Checked::warning_count)),
    kind<Usage>("struct variant AgentStreamEvent::Usage", json::required("inputTokens", &Usage::input_tokens),
        json::required("outputTokens", &Usage::output_tokens),
        json::required("totalTokens", &Usage::total_tokens)),
    kind<Stopped>("struct variant AgentStreamEvent::Stopped", json::required("runId", &Stopped::run_id)),
    kind<Done>("struct variant AgentStreamEvent::Done", json::required("result", &Done::result)),
    kind<Error>("struct variant AgentStreamEvent::Error", json::required("message", &Error::message)));

// The compiler does not check this order. Too many names fail to compile, but too few leave empty
// views at the end: without "usage", "stopped" would move into slot 15, the place of the usage
// event, and slot 18 would be empty.
constexpr std::array<std::string_view, AgentStreamEvent::kind_count> tag_names = {"started", "textDelta",
    "modelStatus", "editProgress", "agentTelemetry", "directorProgress", "sceneProgress", "sceneBuildSummary",
    "toolStarted", "toolFinished", "projectChanged", "projectInvalid", "diagnosticsRequested",
    "draftDiagnosticsRequested", "diagnosticsChecked", "usage", "stopped", "done", "error"};

// Checks the number of tables only; their order, and the names above, have to be kept right by
// hand.
static_assert(std::tuple_size_v<decltype(kinds)> == AgentStreamEvent::kind_count);

// Expands into one alternative per index, pairing name and table: index 1 gives "textDelta" with
// the TextDelta table. A name in the wrong slot would therefore make the reader fill the wrong
// kind.
template<size_t... I>
auto make_union(std::index_sequence<I...>)
{
    return json::tagged<AgentStreamEvent>(
        "type", "AgentStreamEvent", json::alternative(tag_names[I], std::get<I>(kinds))...);
}

// Needs kinds to be initialised already, so it cannot move above it.
const auto event_union = make_union(std::make_index_sequence<AgentStreamEvent::kind_count> {});

// The channel form's buffer starts at this size and grows as it fills.
constexpr size_t body_start = 128;

// Turns the run-time index into the compile-time one that std::get needs, by trying each slot in
// turn. An event with index 3 fails the test for 0, 1 and 2 and is written by write_kind<3>. A
// variant left without a value by an exception matches no slot and writes no members.
template<size_t I = 0>
void write_kind(json::Emitter& out, const AgentStreamEvent::Data& data)
{
    if (data.index() == I) {
        json::emit_members(out, std::get<I>(data), std::get<I>(kinds));
        return;
    }
    // This has to be if constexpr: a plain if would still instantiate the call one past the last
    // kind, where std::get does not compile.
    if constexpr (I + 1 < AgentStreamEvent::kind_count) write_kind<I + 1>(out, data);
}

} // namespace

JSON_DEFINE_RECORD(AgentSceneProgressDiagnostic, diagnostic_fields)
JSON_DEFINE_READ(AgentStreamEvent, event_union)

std::span<const std::string_view> AgentStreamEvent::tags()
{
    // The names have static storage, so the span stays valid for the whole run of the program.
    return tag_names;
}

// Builds the short form of an edit progress event. The target nodes, line count, diagnostic, run
// id and times keep their defaults, so a caller that needs them must set them on the result. The
// stage and message are copied out of their views, so the caller's text need not outlive the
// event.
AgentStreamEvent AgentStreamEvent::edit_progress(std::string_view stage, std::string_view message,
    std::optional<std::string> scene_name, std::optional<std::string> scene_id,
    std::optional<uint32_t> attempt, std::optional<uint32_t> max_attempts)
{
    EditProgress event;
    event.stage = std::string(stage);
    event.message = std::string(message);
    event.scene_name = std::move(scene_name);
    event.scene_id = std::move(scene_id);
    event.attempt = attempt;
    event.max_attempts = max_attempts;
    return {std::move(event)};
}

void AgentStreamEvent::write_text(json::Emitter& out) const
{
    out.begin_object();
    out.key("type");
    out.string(tag());
    // The kind's members go into the same object, beside the tag and not nested under it: a text
    // delta becomes {"type":"textDelta","delta":"hi"}. No kind may therefore have a field called
    // "type" of its own.
    write_kind(out, data);
    out.end_object();
}

namespace {

// About the compact text of `project`, rounded up: its code and paths as written plus room for the
// escapes scene code needs (a line feed every few dozen bytes) and for each scene's metadata and
// manifest entry.
size_t project_text_estimate(const LoadedProject& project)
{
    // With a root of 20 bytes and one scene of 1600 bytes of code and a 40-byte path, this gives
    // 4096 + 20, then 1600 + 100 + 80 + 2048, which is 7944 in all. A guess that is too low costs
    // a reallocation and not a wrong text, but large new fields in a project should be counted
    // here.
    size_t size = 4096 + project.root.size();
    for (const auto& scene : project.scenes)
        size += scene.code.size() + scene.code.size() / 16 + 2 * scene.absolute_code_path.size() + 2048;
    return size;
}

// The same for a result: its project, and its message and changed paths with room for escapes.
size_t result_text_estimate(const MotionAgentResult& result)
{
    size_t size = project_text_estimate(result.project) + result.message.size() + result.message.size() / 16;
    for (const auto& path : result.changed_paths)
        size += 2 * path.size() + 8;
    return size;
}

// About the compact text of a draft's request, rounded up in the same way: its code with room for
// the escapes, its names and asset paths, and the fixed keys and numbers.
size_t draft_text_estimate(const AgentStreamEvent::DraftDiagnosticsRequested& draft)
{
    // The code gets a sixteenth on top for escapes, so 3200 bytes count as 3400. The short names
    // are counted as they are, and the fixed 1024 has to absorb their escapes along with the keys
    // and numbers.
    size_t size = 1024 + draft.request_id.size() + draft.scene_name.size() + draft.engine.size()
        + draft.layer.size() + draft.code.size() + draft.code.size() / 16;
    for (const auto& path : draft.asset_paths)
        size += 2 * path.size() + 8;
    return size;
}

// The capacity the body's buffer starts with. A project's text runs to megabytes, and a buffer
// that reallocates its way there copies it over and over. The writer's sink doubles the length it
// uses (twice what it had, plus 256) whenever it runs out, so it never needs more than twice the
// text plus 256: with that much room from the start it never reallocates, and pages it never uses
// are never touched.
size_t body_capacity(const AgentStreamEvent::Data& data)
{
    // The kinds tested here are those that carry a whole project or a scene's code. The doubling
    // is applied to the estimate, so the 7944 bytes of the example above reserve 2 * 7944 + 256 =
    // 16144. A new kind with a large payload needs its own branch, or it starts at body_start and
    // grows by copying.
    if (const auto* changed = std::get_if<AgentStreamEvent::ProjectChanged>(&data))
        return 2 * project_text_estimate(changed->project) + 256;
    if (const auto* requested = std::get_if<AgentStreamEvent::DiagnosticsRequested>(&data))
        return 2 * project_text_estimate(requested->project) + 256;
    if (const auto* done = std::get_if<AgentStreamEvent::Done>(&data))
        return 2 * result_text_estimate(done->result) + 256;
    if (const auto* draft = std::get_if<AgentStreamEvent::DraftDiagnosticsRequested>(&data))
        return 2 * draft_text_estimate(*draft) + 256;
    return body_start;
}

} // namespace

std::string AgentStreamEvent::body() const
{
    std::string out;
    // Has to come before serialize(), which writes into this same string; reserving afterwards
    // would save nothing. The spare capacity can stay with the returned string, which matters to a
    // caller that keeps many bodies.
    out.reserve(body_capacity(data));
    serialize(out, json::TextLayout::Compact);
    return out;
}

void AgentStreamEvent::serialize(std::string& out, json::TextLayout layout, size_t depth) const
{
    // Nothing is reserved here, so a caller that writes a large project straight through this
    // method should make room in the string first, as body() does.
    json::Emitter emitter(out, layout, depth);
    write_text(emitter);
}

Result<AgentStreamEvent> AgentStreamEvent::deserialize(std::string_view text)
{
    // Reads with the same field tables that write_text uses, so a field added to a kind's table is
    // both read and written. Text that does not fit comes back as a failed Result.
    return json::from_text(text, event_union);
}

} // namespace model
