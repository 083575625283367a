/*
 * Checks how records, tagged unions and flattened records are read from JSON, both for the values
 * they produce and for the exact wording and position of their errors. Sample structs are paired
 * with field tables, which the tests drive through attempt_with, turning a read into "ok" or an
 * error text, or through must_read, which hands back the value. The big list of cases goes through
 * attempt twice, once from text and once from a parsed value. The tests after it look at contents,
 * defaults, key order and message wording. The tables are shared constants that no test changes,
 * so the tests need no order among themselves.
 */
#include "platform/json/reader.h"
#include "platform/json/record.h"

#include <gtest/gtest.h>
#include <variant>

namespace {

using json::Value;

// Shaped like the canvas of a project: required, optional and kept-aside keys.
struct Canvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string background;
    // Absent and null both leave this empty. A value that is not null must still be a string:
    // {"profile":7} fails with "expected a string".
    std::optional<std::string> profile;
    std::optional<std::string> aspect_ratio;
    std::optional<uint32_t> fps;
    // Receives the keys the table does not name. Names match by case, so "Width" lands here while
    // "width" fills the field. A repeated key here replaces the earlier one, whereas a repeated
    // named key is an error when read from text.
    json::Extra extra;
};

// The order of this table decides which missing field is named first: {} reports width, and
// {"width":1,"height":2} reports background. Without array_form, a JSON array is refused as a
// wrong type instead of being read by position. Changing the name or the order here changes the
// error texts expected below.
constexpr auto canvas_fields = json::record<Canvas>("CanvasSpec", json::required("width", &Canvas::width),
    json::required("height", &Canvas::height), json::required("background", &Canvas::background),
    json::optional("profile", &Canvas::profile), json::optional("aspectRatio", &Canvas::aspect_ratio),
    json::optional("fps", &Canvas::fps))
                                   .keep_others(&Canvas::extra);

// A closed record with an array form.
struct Contracts {
    std::string project_format;
    std::string motion_schema;
};

// Table order sets the array positions, so ["1","2"] puts "1" in project_format and "2" in
// motion_schema. It also sets the order of names in the unknown field message. Both fields are
// required, so an array of any other length is refused.
constexpr auto contracts_fields
    = json::record<Contracts>("ProjectContracts", json::required("projectFormat", &Contracts::project_format),
        json::required("motionSchema", &Contracts::motion_schema))
          .refuse_others()
          .array_form();

// A skipping record with an array form that may end early.
enum class Mode { Manual, Auto };
// Messages list the names in this order, not in the order of the enum: "expected `auto` or
// `manual`". Matching is by case, so "Auto" is an unknown variant.
constexpr auto mode_names = json::variants<Mode>({{"auto", Mode::Auto}, {"manual", Mode::Manual}});

// The initializers of the fields that may be absent differ from the defaults the table gives them,
// such as "preset" against empty, 99 against 0 and Manual against Auto. A reader that left an
// absent field untouched would therefore show up in the defaults test. Keep the two different when
// changing either.
struct Request {
    std::string run_id;
    // Listed as defaulted, while note, of the same type, is listed as optional. In object form
    // absent and null leave both empty, but they differ in array form, where a defaulted position
    // may be cut off and an optional one may not.
    std::optional<std::string> conversation_id = "preset";
    std::string message;
    bool partial = true;
    std::optional<std::string> note = "preset";
    uint64_t size = 0;
    std::vector<std::string> labels {"preset"};
    Mode mode = Mode::Manual;
    double weight = 0;
    Value payload = "preset";
    int64_t budget = 99;
};

// The order of the eleven fields is also the array order. An array may end early only where the
// positions left are all defaulted. ["r"] fills runId, passes over the defaulted conversationId
// and stops at message, hence "invalid length 2". ["r",null,"m"] passes over partial and stops at
// the optional note, hence "invalid length 4". Six elements reach past size, the last required
// field, and the read succeeds.
const auto request_fields = json::record<Request>("MotionRequest", json::required("runId", &Request::run_id),
    json::defaulted("conversationId", &Request::conversation_id),
    json::required("message", &Request::message), json::defaulted("partial", &Request::partial),
    json::optional("note", &Request::note), json::required("size", &Request::size),
    json::defaulted("labels", &Request::labels),
    json::defaulted("mode", &Request::mode, Mode::Auto, mode_names),
    json::defaulted("weight", &Request::weight, 1.5), json::defaulted("payload", &Request::payload),
    json::defaulted("budget", &Request::budget))
                                .array_form();

// A union tagged by "type".
struct Started {
    std::string run_id;
};
struct Finished {
    std::string run_id;
    bool changed = false;
    // The table defaults this to 7, so a 0 after reading an event without a count would mean the
    // default was not applied.
    uint32_t count = 0;
};
struct Stopped { };
using Event = std::variant<Started, Finished, Stopped>;

// The tag may stand anywhere in the object, and errors in the tag keep their own position. Errors
// in the body carry the position where the whole object ends: in
// {"type":"finished","runId":"r","changed":"yes"} the bad value is reported at column 47, the
// closing brace. In array form the tag comes first and is not counted, so ["finished","r"] has
// "invalid length 1". The expecting texts replace "struct Name" in these messages.
constexpr auto event_reader = json::tagged<Event>("type", "AgentStreamEvent",
    json::alternative("started",
        json::record<Started>("", json::required("runId", &Started::run_id))
            .expecting("struct variant AgentStreamEvent::Started")
            .array_form()),
    json::alternative("finished",
        json::record<Finished>("", json::required("runId", &Finished::run_id),
            json::required("changed", &Finished::changed), json::defaulted("count", &Finished::count, 7u))
            .expecting("struct variant AgentStreamEvent::Finished")
            .array_form()),
    json::alternative(
        "stopped", json::record<Stopped>("").expecting("struct variant AgentStreamEvent::Stopped")));

// A record that hands every other key to an embedded record, which keeps unknown ones aside.
struct SceneRef {
    std::string id;
    std::string name;
    json::Extra extra;

    // Gives the type its own way of being read, so it can be used as a field, as the target of
    // flatten_others or with from_text<SceneRef> without naming a table.
    static Result<SceneRef> read(const Value& value, const json::ReadContext& cx);
};

constexpr auto scene_ref_fields = json::record<SceneRef>(
    "SceneRef", json::required("id", &SceneRef::id), json::required("name", &SceneRef::name))
                                      .keep_others(&SceneRef::extra);

// Defined after the struct because it needs scene_ref_fields, and that table in turn needs the
// complete SceneRef for its member pointers.
Result<SceneRef> SceneRef::read(const Value& value, const json::ReadContext& cx)
{
    // The context is passed on so that errors keep the position known to the caller: {"scene":"x"}
    // inside a Kinds is reported at column 12.
    return json::read(value, cx, scene_ref_fields);
}

struct LoadedScene {
    // Takes a value of any kind, and an object held here keeps its keys in the order they were
    // written.
    Value metadata;
    std::string code;
    std::optional<std::string> absolute_code_path;
    // Filled from the keys left over by LoadedScene, so id and name stand beside code in the JSON,
    // not inside a "scene" object.
    SceneRef scene;
};

// The fields named here are checked before the embedded record: with both metadata and name
// missing, metadata is reported. An error in a named field keeps its own position, while an error
// in the embedded record stands at the end of the outer object. The flattened record cannot be
// read from an array.
constexpr auto loaded_scene_fields = json::record<LoadedScene>("LoadedScene",
    json::required("metadata", &LoadedScene::metadata), json::required("code", &LoadedScene::code),
    json::optional("absoluteCodePath", &LoadedScene::absolute_code_path))
                                         .flatten_others(&LoadedScene::scene);

// Values of every other kind: lists of small integers, maps, nested records and unions.
struct Kinds {
    // Read from a list of integers, each of which must fit in 0 to 255. Both 256 and -1 are an
    // invalid value, not an invalid type.
    std::vector<uint8_t> bytes;
    // A map without a field table, so repeated keys inside it replace each other and are no error:
    // {"a":1,"a":2} reads.
    json::Extra settings;
    std::optional<Contracts> contracts;
    std::optional<SceneRef> scene;
    std::optional<Event> event;
};

// Shows the ways a field finds its reader: bytes and settings by their type alone, contracts and
// event through a reader given as third argument, and scene through its static read. Nested errors
// keep the position rules of the nested reader, so a bad projectFormat is reported where it
// stands, and a missing runId in an event at the brace that closes the event.
constexpr auto kinds_fields = json::record<Kinds>("Kinds", json::defaulted("bytes", &Kinds::bytes),
    json::defaulted("settings", &Kinds::settings),
    json::optional("contracts", &Kinds::contracts, contracts_fields), json::optional("scene", &Kinds::scene),
    json::optional("event", &Kinds::event, event_reader));

// Stands in for the tables, which have different types and so cannot be stored in one field of
// Case. A new value needs a branch in attempt.
enum class Rec { Canvas, Contracts, Request, Event, Scene, Kinds };
// The ways into the reader. Text reads the JSON directly and knows positions. Value parses first
// with repeated keys collapsed. Buffered parses first with repeated keys kept, so it can report
// them but has no positions.
enum class Form { Text, Value, Buffered };

// Reduces a read to a single text that can be compared: "ok", or the error. What was read is
// dropped, so tests that look at the contents use must_read instead.
template<class Reader>
std::string attempt_with(const Reader& reader, Form form, std::string_view text)
{
    Result<json::read_type<Reader>> result;
    if (form == Form::Text) {
        result = json::from_text(text, reader);
    } else {
        // The duplicate mode must match the read call chosen below: collapsed for from_value, kept
        // for from_buffered. With collapsed keys the buffered form would have no repeat left to
        // report.
        auto value
            = json::parse(text, form == Form::Value ? json::Duplicates::Collapse : json::Duplicates::Keep);
        // The prefix keeps a failure to parse apart from an error of the reader. It also returns
        // before *value is used, which holds nothing after a failure.
        if (!value) return "parse: " + value.error();
        // The value is passed as an lvalue, so from_value takes its borrowing path here. Handing
        // the value over is covered by a test of its own.
        result = form == Form::Value ? json::from_value(*value, reader) : json::from_buffered(*value, reader);
    }
    return result ? "ok" : result.error();
}

std::string attempt(Rec rec, Form form, std::string_view text)
{
    switch (rec) {
    case Rec::Canvas:
        return attempt_with(canvas_fields, form, text);
    case Rec::Contracts:
        return attempt_with(contracts_fields, form, text);
    case Rec::Request:
        return attempt_with(request_fields, form, text);
    case Rec::Event:
        return attempt_with(event_reader, form, text);
    case Rec::Scene:
        return attempt_with(loaded_scene_fields, form, text);
    case Rec::Kinds:
        return attempt_with(kinds_fields, form, text);
    }
    // Reached only for a value outside the enum, since each enumerator returns above. The empty
    // text matches no expected outcome in the list of cases.
    return {};
}

// For inputs that should read. A failure is recorded and the test goes on with a
// default-constructed value, so further expectations may fail after the first.
template<class Reader>
json::read_type<Reader> must_read(const Reader& reader, std::string_view text)
{
    auto result = json::from_text(text, reader);
    // EXPECT and not ASSERT, because the fatal macros can only be used in functions returning
    // void. The streamed part is evaluated only on failure, so error() is not called on a good
    // result.
    EXPECT_TRUE(result) << text << ": " << result.error();
    return result ? std::move(*result) : json::read_type<Reader> {};
}

struct Case {
    const char* name;
    Rec rec;
    // A C string ends at its first NUL byte, so a NUL inside a JSON string has to be written as an
    // escape, as the debug quoting row does.
    const char* text;
    // A scalar error stands at the end of the scalar: in {"width":-1 the last digit is column 11.
    // A wrong array or object stands just before its bracket, a repeated or unknown key at its
    // closing quote, and a missing field at the closing brace.
    const char* from_text; // the outcome from JSON text: "ok" or the error
    // Mostly the same message without the position. It differs for repeated keys, where
    // {"width":1,"height":2,"width":3} goes on to the missing background, and for some arrays that
    // are too long, where the text form says "trailing characters" and this form gives the length.
    const char* from_value; // the outcome from the value parsed from it (repeated keys collapsed)
};

// Errors met while going through the keys win over missing fields, so {"height":"x"} reports the
// string and not the absent width. Columns count bytes: after the ten bytes of {"width":" come two
// for é and three for U+200B, which puts the closing quote at 16. An integer too large for 64 bits
// becomes a float and so a type error, while 4294967296 for a u32 stays an integer and is an
// invalid value. Too long an array points at the first extra element.
const Case cases[] = {
    {"empty object lacks width", Rec::Canvas, "{}", "missing field `width` at line 1 column 2",
        "missing field `width`"},
    {"width is checked before background", Rec::Canvas, "{\"height\":1080}",
        "missing field `width` at line 1 column 15", "missing field `width`"},
    {"background is required", Rec::Canvas, "{\"width\":1,\"height\":2}",
        "missing field `background` at line 1 column 22", "missing field `background`"},
    {"a visiting error beats a missing field", Rec::Canvas, "{\"height\":\"x\"}",
        "invalid type: string \"x\", expected u32 at line 1 column 13",
        "invalid type: string \"x\", expected u32"},
    {"negative u32", Rec::Canvas, "{\"width\":-1,\"height\":2,\"background\":\"x\"}",
        "invalid value: integer `-1`, expected u32 at line 1 column 11",
        "invalid value: integer `-1`, expected u32"},
    {"u32 past its width", Rec::Canvas, "{\"width\":4294967296}",
        "invalid value: integer `4294967296`, expected u32 at line 1 column 19",
        "invalid value: integer `4294967296`, expected u32"},
    {"u32 limits read", Rec::Canvas, "{\"width\":4294967295,\"height\":0,\"background\":\"\"}", "ok", "ok"},
    {"fraction is a type error", Rec::Canvas, "{\"width\":30.0}",
        "invalid type: floating point `30.0`, expected u32 at line 1 column 13",
        "invalid type: floating point `30.0`, expected u32"},
    {"exponent is a type error", Rec::Canvas, "{\"width\":3e1}",
        "invalid type: floating point `30.0`, expected u32 at line 1 column 12",
        "invalid type: floating point `30.0`, expected u32"},
    {"large floats print in scientific form", Rec::Canvas, "{\"fps\":1e16}",
        "invalid type: floating point `1e16`, expected u32 at line 1 column 11",
        "invalid type: floating point `1e16`, expected u32"},
    {"minus zero is a float", Rec::Canvas, "{\"fps\":-0}",
        "invalid type: floating point `-0.0`, expected u32 at line 1 column 9",
        "invalid type: floating point `-0.0`, expected u32"},
    {"string for u32", Rec::Canvas, "{\"width\":\"30\"}",
        "invalid type: string \"30\", expected u32 at line 1 column 13",
        "invalid type: string \"30\", expected u32"},
    {"strings are debug quoted", Rec::Canvas, "{\"width\":\"a\\\"\\\\\\n\\u001b\\u0000\"}",
        "invalid type: string \"a\\\"\\\\\\n\\u{1b}\\0\", expected u32 at line 1 column 30",
        "invalid type: string \"a\\\"\\\\\\n\\u{1b}\\0\", expected u32"},
    {"boolean for u32", Rec::Canvas, "{\"width\":true}",
        "invalid type: boolean `true`, expected u32 at line 1 column 13",
        "invalid type: boolean `true`, expected u32"},
    {"null for required u32", Rec::Canvas, "{\"width\":null}",
        "invalid type: null, expected u32 at line 1 column 13", "invalid type: null, expected u32"},
    {"array for u32 stands at its bracket", Rec::Canvas, "{\"width\":[1]}",
        "invalid type: sequence, expected u32 at line 1 column 9", "invalid type: sequence, expected u32"},
    {"object for u32 stands at its brace", Rec::Canvas, "{\"width\":{\"a\":1}}",
        "invalid type: map, expected u32 at line 1 column 9", "invalid type: map, expected u32"},
    {"null background", Rec::Canvas, "{\"width\":1,\"height\":2,\"background\":null}",
        "invalid type: null, expected a string at line 1 column 39", "invalid type: null, expected a string"},
    {"number for optional text", Rec::Canvas, "{\"profile\":7}",
        "invalid type: integer `7`, expected a string at line 1 column 12",
        "invalid type: integer `7`, expected a string"},
    {"repeated own key", Rec::Canvas, "{\"width\":1,\"height\":2,\"width\":3}",
        "duplicate field `width` at line 1 column 29", "missing field `background`"},
    {"repeat after null", Rec::Canvas, "{\"profile\":null,\"width\":1,\"profile\":\"p\"}",
        "duplicate field `profile` at line 1 column 35", "missing field `height`"},
    {"array for a record with extra", Rec::Canvas, "[1920,1080,\"#000000\"]",
        "invalid type: sequence, expected struct CanvasSpec at line 1 column 0",
        "invalid type: sequence, expected struct CanvasSpec"},
    {"string for a record", Rec::Canvas, "\"x\"",
        "invalid type: string \"x\", expected struct CanvasSpec at line 1 column 3",
        "invalid type: string \"x\", expected struct CanvasSpec"},
    {"null for a record", Rec::Canvas, " null",
        "invalid type: null, expected struct CanvasSpec at line 1 column 5",
        "invalid type: null, expected struct CanvasSpec"},
    {"integer for a record", Rec::Canvas, "5",
        "invalid type: integer `5`, expected struct CanvasSpec at line 1 column 1",
        "invalid type: integer `5`, expected struct CanvasSpec"},
    {"positions count lines", Rec::Canvas, "{\n  \"width\": 1,\n  \"height\": -2\n}",
        "invalid value: integer `-2`, expected u32 at line 3 column 14",
        "invalid value: integer `-2`, expected u32"},
    {"unknown key refused", Rec::Contracts, "{\"projectFormat\":\"1\",\"motionSchema\":\"2\",\"extra\":1}",
        "unknown field `extra`, expected `projectFormat` or `motionSchema` at line 1 column 47",
        "unknown field `extra`, expected `projectFormat` or `motionSchema`"},
    {"keys match case", Rec::Contracts, "{\"ProjectFormat\":\"1\"}",
        "unknown field `ProjectFormat`, expected `projectFormat` or `motionSchema` at line 1 column 16",
        "unknown field `ProjectFormat`, expected `projectFormat` or `motionSchema`"},
    {"no null for required text", Rec::Contracts, "{\"motionSchema\":null}",
        "invalid type: null, expected a string at line 1 column 20", "invalid type: null, expected a string"},
    {"array form reads", Rec::Contracts, "[\"1\",\"2\"]", "ok", "ok"},
    {"empty array", Rec::Contracts, "[]",
        "invalid length 0, expected struct ProjectContracts with 2 elements at line 1 column 2",
        "invalid length 0, expected struct ProjectContracts with 2 elements"},
    {"short array", Rec::Contracts, "[\"1\"]",
        "invalid length 1, expected struct ProjectContracts with 2 elements at line 1 column 5",
        "invalid length 1, expected struct ProjectContracts with 2 elements"},
    {"long array", Rec::Contracts, "[\"1\", \"2\", \"3\"]", "trailing characters at line 1 column 12",
        "invalid length 3, expected fewer elements in array"},
    {"array element type", Rec::Contracts, "[\"1\",2]",
        "invalid type: integer `2`, expected a string at line 1 column 6",
        "invalid type: integer `2`, expected a string"},
    {"unknown keys skipped", Rec::Request,
        "{\"runId\":\"r\",\"message\":\"m\",\"size\":1,\"other\":{\"deep\":[1,{\"x\":null}]},\"other\":2}",
        "ok", "ok"},
    {"first missing in table order", Rec::Request, "{\"message\":\"m\",\"size\":1}",
        "missing field `runId` at line 1 column 24", "missing field `runId`"},
    {"optional absent, required size missing", Rec::Request, "{\"runId\":\"r\",\"message\":\"m\"}",
        "missing field `size` at line 1 column 27", "missing field `size`"},
    {"defaulted refuses null", Rec::Request,
        "{\"runId\":\"r\",\"message\":\"m\",\"size\":1,\"partial\":null}",
        "invalid type: null, expected a boolean at line 1 column 50",
        "invalid type: null, expected a boolean"},
    {"null list", Rec::Request, "{\"labels\":null}",
        "invalid type: null, expected a sequence at line 1 column 14",
        "invalid type: null, expected a sequence"},
    {"list element type", Rec::Request, "{\"labels\":[\"a\",1]}",
        "invalid type: integer `1`, expected a string at line 1 column 16",
        "invalid type: integer `1`, expected a string"},
    {"unknown variant", Rec::Request, "{\"mode\":\"Auto\"}",
        "unknown variant `Auto`, expected `auto` or `manual` at line 1 column 14",
        "unknown variant `Auto`, expected `auto` or `manual`"},
    {"variant of wrong type", Rec::Request, "{\"mode\":1}",
        "invalid type: integer `1`, expected variant identifier at line 1 column 9",
        "invalid type: integer `1`, expected variant identifier"},
    {"integer past 64 bits", Rec::Request, "{\"size\":18446744073709551616}",
        "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28",
        "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {"negative u64", Rec::Request, "{\"size\":-1}",
        "invalid value: integer `-1`, expected u64 at line 1 column 10",
        "invalid value: integer `-1`, expected u64"},
    {"i64 past its width", Rec::Request, "{\"budget\":9223372036854775808}",
        "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29",
        "invalid value: integer `9223372036854775808`, expected i64"},
    {"text for f64", Rec::Request, "{\"weight\":\"1\"}",
        "invalid type: string \"1\", expected f64 at line 1 column 13",
        "invalid type: string \"1\", expected f64"},
    {"optional text of wrong type", Rec::Request, "{\"note\":5}",
        "invalid type: integer `5`, expected a string at line 1 column 9",
        "invalid type: integer `5`, expected a string"},
    {"repeat in skipping record", Rec::Request, "{\"runId\":\"r\",\"runId\":\"s\"}",
        "duplicate field `runId` at line 1 column 20", "missing field `message`"},
    {"boolean for a record", Rec::Request, "true",
        "invalid type: boolean `true`, expected struct MotionRequest at line 1 column 4",
        "invalid type: boolean `true`, expected struct MotionRequest"},
    {"empty array names position 0", Rec::Request, "[]",
        "invalid length 0, expected struct MotionRequest with 11 elements at line 1 column 2",
        "invalid length 0, expected struct MotionRequest with 11 elements"},
    {"defaulted position is skipped over", Rec::Request, "[\"r\"]",
        "invalid length 2, expected struct MotionRequest with 11 elements at line 1 column 5",
        "invalid length 2, expected struct MotionRequest with 11 elements"},
    {"optional position must be given", Rec::Request, "[\"r\",null,\"m\"]",
        "invalid length 4, expected struct MotionRequest with 11 elements at line 1 column 14",
        "invalid length 4, expected struct MotionRequest with 11 elements"},
    {"required position after optional", Rec::Request, "[\"r\",null,\"m\",true,null]",
        "invalid length 5, expected struct MotionRequest with 11 elements at line 1 column 24",
        "invalid length 5, expected struct MotionRequest with 11 elements"},
    {"array may end where defaults remain", Rec::Request, "[\"r\",null,\"m\",true,null,7]", "ok", "ok"},
    {"array one too long", Rec::Request, "[\"r\",null,\"m\",true,null,7,[],\"auto\",1,null,-4,0]",
        "trailing characters at line 1 column 47", "invalid length 12, expected fewer elements in array"},
    {"tag anywhere", Rec::Event, "{\"runId\":\"r\",\"type\":\"started\"}", "ok", "ok"},
    {"missing tag", Rec::Event, "{\"runId\":\"r\"}", "missing field `type` at line 1 column 13",
        "missing field `type`"},
    {"unknown tag", Rec::Event, "{\"type\":\"begun\"}",
        "unknown variant `begun`, expected one of `started`, `finished`, `stopped` at line 1 column 15",
        "unknown variant `begun`, expected one of `started`, `finished`, `stopped`"},
    {"tag not a string", Rec::Event, "{\"type\":5}",
        "invalid type: integer `5`, expected variant identifier at line 1 column 9",
        "invalid type: integer `5`, expected variant identifier"},
    {"repeated tag", Rec::Event, "{\"type\":\"started\",\"runId\":\"r\",\"type\":\"started\"}",
        "duplicate field `type` at line 1 column 36", "ok"},
    {"body errors stand at the end of the object", Rec::Event,
        "{\"type\":\"finished\",\"runId\":\"r\",\"changed\":\"yes\"}",
        "invalid type: string \"yes\", expected a boolean at line 1 column 47",
        "invalid type: string \"yes\", expected a boolean"},
    {"body missing field", Rec::Event, "{\"type\":\"finished\",\"runId\":\"r\"}",
        "missing field `changed` at line 1 column 31", "missing field `changed`"},
    {"body repeat", Rec::Event, "{\"type\":\"finished\",\"runId\":\"r\",\"runId\":\"s\",\"changed\":true}",
        "duplicate field `runId` at line 1 column 58", "ok"},
    {"tagged array form", Rec::Event, "[\"finished\",\"r\",true]", "ok", "ok"},
    {"tagged array short", Rec::Event, "[\"finished\",\"r\"]",
        "invalid length 1, expected struct variant AgentStreamEvent::Finished with 3 elements at line 1 "
        "column 16",
        "invalid length 1, expected struct variant AgentStreamEvent::Finished with 3 elements"},
    {"tagged array long", Rec::Event, "[\"finished\",\"r\",true,1,2]",
        "invalid length 4, expected 3 elements in sequence at line 1 column 25",
        "invalid length 4, expected 3 elements in sequence"},
    {"tagged array for a variant without array form", Rec::Event, "[\"stopped\"]",
        "invalid type: sequence, expected struct variant AgentStreamEvent::Stopped at line 1 column 11",
        "invalid type: sequence, expected struct variant AgentStreamEvent::Stopped"},
    {"empty tagged array", Rec::Event, "[]", "missing field `type` at line 1 column 2",
        "missing field `type`"},
    {"string for a tagged union", Rec::Event, "\"started\"",
        "invalid type: string \"started\", expected internally tagged enum AgentStreamEvent at line 1 column "
        "9",
        "invalid type: string \"started\", expected internally tagged enum AgentStreamEvent"},
    {"flattened reads", Rec::Scene,
        "{\"metadata\":{\"b\":1,\"a\":2},\"code\":\"c\",\"id\":\"s1\",\"name\":\"S\",\"zeta\":1,"
        "\"absoluteCodePath\":null}",
        "ok", "ok"},
    {"own keys checked before the embedded record", Rec::Scene, "{\"code\":\"c\",\"id\":\"s\"}",
        "missing field `metadata` at line 1 column 21", "missing field `metadata`"},
    {"embedded missing", Rec::Scene, "{\"metadata\":1,\"code\":\"c\",\"name\":\"S\"}",
        "missing field `id` at line 1 column 36", "missing field `id`"},
    {"embedded errors stand at the end", Rec::Scene,
        "{\"metadata\":1,\"code\":\"c\",\"id\":5,\"name\":\"S\"}",
        "invalid type: integer `5`, expected a string at line 1 column 43",
        "invalid type: integer `5`, expected a string"},
    {"embedded repeat", Rec::Scene,
        "{\"metadata\":1,\"code\":\"c\",\"id\":\"a\",\"id\":\"b\",\"name\":\"S\"}",
        "duplicate field `id` at line 1 column 54", "ok"},
    {"own field error keeps its place", Rec::Scene, "{\"metadata\":1,\"code\":5}",
        "invalid type: integer `5`, expected a string at line 1 column 22",
        "invalid type: integer `5`, expected a string"},
    {"flattened record takes objects only", Rec::Scene, "[1,\"c\"]",
        "invalid type: sequence, expected struct LoadedScene at line 1 column 0",
        "invalid type: sequence, expected struct LoadedScene"},
    {"non-ASCII strings quote like the text helpers", Rec::Canvas, "{\"width\":\"\u00e9\u200b\"}",
        "invalid type: string \"\u00e9\\u{200b}\", expected u32 at line 1 column 16",
        "invalid type: string \"\u00e9\\u{200b}\", expected u32"},
    {"u8 past its width", Rec::Kinds, "{\"bytes\":[1,256]}",
        "invalid value: integer `256`, expected u8 at line 1 column 15",
        "invalid value: integer `256`, expected u8"},
    {"negative u8", Rec::Kinds, "{\"bytes\":[-1]}",
        "invalid value: integer `-1`, expected u8 at line 1 column 12",
        "invalid value: integer `-1`, expected u8"},
    {"array for a map", Rec::Kinds, "{\"settings\":[]}",
        "invalid type: sequence, expected a map at line 1 column 12",
        "invalid type: sequence, expected a map"},
    {"map repeats replace, null optionals", Rec::Kinds,
        "{\"settings\":{\"a\":1,\"a\":2},\"contracts\":null,\"event\":null}", "ok", "ok"},
    {"nested record error keeps its place", Rec::Kinds, "{\"contracts\":{\"projectFormat\":1}}",
        "invalid type: integer `1`, expected a string at line 1 column 31",
        "invalid type: integer `1`, expected a string"},
    {"nested short array ends at its bracket", Rec::Kinds, "{\"contracts\":[\"a\"],\"bytes\":[]}",
        "invalid length 1, expected struct ProjectContracts with 2 elements at line 1 column 18",
        "invalid length 1, expected struct ProjectContracts with 2 elements"},
    {"nested long array", Rec::Kinds, "{\"contracts\":[\"a\",\"b\",\"c\"]}",
        "trailing characters at line 1 column 23", "invalid length 3, expected fewer elements in array"},
    {"self-reading record", Rec::Kinds, "{\"scene\":\"x\"}",
        "invalid type: string \"x\", expected struct SceneRef at line 1 column 12",
        "invalid type: string \"x\", expected struct SceneRef"},
    {"nested tagged body ends at its own brace", Rec::Kinds,
        "{\"event\":{\"type\":\"started\"},\"bytes\":[]}", "missing field `runId` at line 1 column 27",
        "missing field `runId`"},
    {"nested tagged union of wrong type", Rec::Kinds, "{\"event\":3}",
        "invalid type: integer `3`, expected internally tagged enum AgentStreamEvent at line 1 column 10",
        "invalid type: integer `3`, expected internally tagged enum AgentStreamEvent"},
};

TEST(JsonRecord, EachCaseReadsAsTheRulesSayFromTextAndFromAParsedValue)
{
    // The expectations are not fatal, so one wrong row does not hide the rows after it. The trace
    // puts the name of the row into each failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attempt(c.rec, Form::Text, c.text), c.from_text) << c.text;
        EXPECT_EQ(attempt(c.rec, Form::Value, c.text), c.from_value) << c.text;
    }
}

TEST(JsonRecord, BufferedContentSeesRepeatsButHasNoPositions)
{
    // A collapsed value would hold width once and fail on the missing height instead.
    EXPECT_EQ(attempt(Rec::Canvas, Form::Buffered, R"({"width":1,"width":2})"), "duplicate field `width`");
    EXPECT_EQ(
        attempt(Rec::Canvas, Form::Buffered, R"({"width":-1})"), "invalid value: integer `-1`, expected u32");
    // A third wording for the same mistake: the text form says "trailing characters" and the value
    // form "expected fewer elements in array".
    EXPECT_EQ(attempt(Rec::Contracts, Form::Buffered, R"(["1","2","3"])"),
        "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(attempt(Rec::Event, Form::Buffered, R"({"type":"finished","runId":"r","changed":1})"),
        "invalid type: integer `1`, expected a boolean");
}

TEST(JsonRecord, ACanvasReadsItsFieldsAndKeepsOtherKeysOrderedByBytes)
{
    auto canvas = must_read(canvas_fields,
        R"({"zeta":1,"w\u0069dth":1920,"Alpha":null,"height":1080,"":[],"background":"#000000",)"
        R"("alpha":{"b":1,"a":2},"Width":3,"zeta":2,"profile":null,"fps":30})");
    EXPECT_EQ(canvas.width, 1920u);
    EXPECT_EQ(canvas.height, 1080u);
    EXPECT_EQ(canvas.background, "#000000");
    EXPECT_FALSE(canvas.profile);
    EXPECT_FALSE(canvas.aspect_ratio);
    EXPECT_EQ(canvas.fps, 30u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : canvas.extra)
        keys.push_back(key);
    // Six other entries give five keys because zeta is repeated. Byte order puts the empty key
    // first and capitals before small letters, so "Width" comes before "alpha".
    EXPECT_EQ(keys, (std::vector<std::string> {"", "Alpha", "Width", "alpha", "zeta"}));
    // A null under an unnamed key is kept as a value and not dropped.
    EXPECT_TRUE(canvas.extra.at("Alpha").is_null());
    EXPECT_EQ(canvas.extra.at("zeta"), Value(2)); // the later repeat replaces
    // Sorting applies to the extra map itself; an object stored in it keeps its written order,
    // here b before a.
    EXPECT_EQ(canvas.extra.at("alpha").as_object()[0].key, "b");
}

TEST(JsonRecord, BorrowingAndHandingOverAValueReadTheSame)
{
    auto value = json::parse(R"({"width":1,"height":2,"background":"bg","x":{"y":[1,"z"]}})");
    ASSERT_TRUE(value);
    // This read must come before the one that moves from the same value, since the later one may
    // take its strings and lists.
    auto borrowed = json::from_value(*value, canvas_fields);
    ASSERT_TRUE(borrowed);
    EXPECT_EQ(value->find("background")->as_string(), "bg"); // left untouched
    auto owned = json::from_value(std::move(*value), canvas_fields);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->background, "bg");
    // Covers the nested object too: what was copied out of the borrowed value must equal what was
    // moved out of the other.
    EXPECT_EQ(owned->extra, borrowed->extra);
}

TEST(JsonRecord, AbsentFieldsTakeTheirDefaultsNotTheRecordsInitializers)
{
    // The null for conversationId and the absent note must both end up empty, although the struct
    // starts them as "preset". Fields without a default in the table get the empty value of their
    // type (false, 0, an empty list, null); mode and weight get the Auto and 1.5 given there.
    auto request = must_read(request_fields, R"({"runId":"r","message":"m","size":5,"conversationId":null})");
    EXPECT_EQ(request.run_id, "r");
    EXPECT_FALSE(request.conversation_id);
    EXPECT_FALSE(request.partial);
    EXPECT_FALSE(request.note);
    EXPECT_EQ(request.size, 5u);
    EXPECT_TRUE(request.labels.empty());
    EXPECT_EQ(request.mode, Mode::Auto);
    EXPECT_EQ(request.weight, 1.5);
    EXPECT_TRUE(request.payload.is_null());
    EXPECT_EQ(request.budget, 0);

    // Ends right after size, so the last five positions take the same defaults as absent keys do.
    auto cut = must_read(request_fields, R"(["r",null,"m",true,null,7])");
    EXPECT_TRUE(cut.partial);
    EXPECT_EQ(cut.size, 7u);
    EXPECT_EQ(cut.mode, Mode::Auto);
    EXPECT_EQ(cut.weight, 1.5);
}

TEST(JsonRecord, EveryPositionOfTheArrayFormReadsIntoItsField)
{
    // The values differ from both the initializers and the defaults where a mix-up could hide,
    // such as "manual" against Auto. The size is the largest u64; one more would turn into a float
    // and be refused. The 3 for weight shows that an integer is accepted for an f64.
    auto request = must_read(
        request_fields, R"(["r","c","m",false,"n",18446744073709551615,["a","b"],"manual",3,{"k":null},-4])");
    EXPECT_EQ(request.conversation_id, "c");
    EXPECT_EQ(request.note, "n");
    EXPECT_EQ(request.size, UINT64_MAX);
    EXPECT_EQ(request.labels, (std::vector<std::string> {"a", "b"}));
    EXPECT_EQ(request.mode, Mode::Manual);
    EXPECT_EQ(request.weight, 3.0);
    EXPECT_TRUE(request.payload.find("k")->is_null());
    EXPECT_EQ(request.budget, -4);

    auto contracts = must_read(contracts_fields, R"(["1.0","2.0"])");
    EXPECT_EQ(contracts.project_format, "1.0");
    EXPECT_EQ(contracts.motion_schema, "2.0");
}

TEST(JsonRecord, ATaggedUnionReadsTheVariantItsTagNames)
{
    // The tag comes after a body field, and the unknown key is skipped because Finished does not
    // refuse others.
    auto event = must_read(event_reader, R"({"changed":true,"type":"finished","runId":"r","extra":1})");
    // Fatal, because std::get throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<Finished>(event));
    EXPECT_EQ(std::get<Finished>(event).run_id, "r");
    EXPECT_TRUE(std::get<Finished>(event).changed);
    EXPECT_EQ(std::get<Finished>(event).count, 7u);

    // After the tag the elements follow the field order of Finished, so 3 is the count and
    // replaces the default of 7.
    auto positional = must_read(event_reader, R"(["finished","s",false,3])");
    ASSERT_TRUE(std::holds_alternative<Finished>(positional));
    EXPECT_EQ(std::get<Finished>(positional).count, 3u);
    EXPECT_TRUE(std::holds_alternative<Stopped>(must_read(event_reader, R"({"type":"stopped"})")));
}

TEST(JsonRecord, AFlattenedRecordHandsEveryOtherKeyToTheEmbeddedOne)
{
    // Keys of the outer and the embedded record are interleaved, so neither may rely on its keys
    // standing together.
    auto scene = must_read(loaded_scene_fields,
        R"({"metadata":{"b":1,"a":2},"code":"c","id":"s1","zeta":1,"name":"S","Alpha":null,"absoluteCodePath":"/p"})");
    EXPECT_EQ(scene.metadata.as_object()[0].key, "b");
    EXPECT_EQ(scene.code, "c");
    EXPECT_EQ(scene.absolute_code_path, "/p");
    EXPECT_EQ(scene.scene.id, "s1");
    EXPECT_EQ(scene.scene.name, "S");
    // Exactly zeta and Alpha: keys claimed by the outer record, and id and name of the embedded
    // one, must not show up among the extras.
    ASSERT_EQ(scene.scene.extra.size(), 2u);
    EXPECT_TRUE(scene.scene.extra.at("Alpha").is_null());
    EXPECT_EQ(scene.scene.extra.at("zeta"), Value(1));

    // Without a table argument the type's own read is used, and the record reads alone just as it
    // does when embedded.
    auto alone = json::from_text<SceneRef>(R"({"id":"a","name":"b"})");
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->id, "a");
}

struct Empty { };

TEST(JsonRecord, UnknownKeyAndVariantTextsFollowTheNumberOfAcceptedNames)
{
    // Completes the wordings of the unknown field message: none gives "there are no fields", one
    // gives the bare name, two are joined by "or". These tables have no Rec value, so attempt_with
    // is called directly.
    constexpr auto nothing = json::record<Empty>("Empty").refuse_others();
    EXPECT_EQ(attempt_with(nothing, Form::Value, R"({"a":1})"), "unknown field `a`, there are no fields");
    EXPECT_EQ(attempt_with(nothing, Form::Value, "{}"), "ok");

    struct One {
        bool flag = false;
    };
    const auto one = json::record<One>("One", json::required("flag", &One::flag)).refuse_others();
    EXPECT_EQ(
        attempt_with(one, Form::Text, R"({"b":1})"), "unknown field `b`, expected `flag` at line 1 column 4");

    enum class None {};
    // An array cannot have zero elements in C++, so the message for no names at all is checked by
    // calling unknown_variant with an empty list.
    const std::pair<std::string_view, None> no_names[1] = {{"only", None {}}};
    const auto variants = json::Variants<None, 1>(no_names, "variant identifier");
    EXPECT_EQ(json::from_value(Value("x"), variants).error(), "unknown variant `x`, expected `only`");
    EXPECT_EQ(json::unknown_variant(Value("x"), {}, json::ReadContext::of_value()),
        "unknown variant `x`, there are no variants");
}

TEST(JsonRecord, FloatsAreNamedInTheirShortestRoundTripForm)
{
    // The pairs around 1e-5 and 1e-6, and around 1e15 and 1e16, mark where plain digits give way
    // to the exponent form. Whole numbers in plain form end in ".0", so they cannot be taken for
    // integers in a message, and minus zero keeps its sign. The sum of 0.1 and 0.2 needs 17 digits
    // to read back as the same double.
    const std::pair<double, const char*> floats[] = {
        {30.0, "30.0"},
        {0.5, "0.5"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.25e300, "1.25e300"},
        {-0.0, "-0.0"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (auto [value, text] : floats)
        EXPECT_EQ(json::float_text(value), text);
}

} // namespace
