/*
 * Checks the records that make up a project file: canvas, scene reference, contracts, capabilities
 * and the manifest that holds them. One large table runs inputs through a dispatcher that picks
 * the record type and input form and returns either "ok" or the error text. Further tests look
 * into the records for kept unknown keys, absent optionals and the order of written keys. The last
 * groups compare a manifest built in code with a fixture file in both directions, and read a scene
 * reference as the flattened part of a larger record.
 */
#include "model/project_manifest.h"
#include "model/read_forms.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using json::Value;
using model::CanvasSpec;
using model::PortableProjectCapabilities;
using model::ProjectContracts;
using model::ProjectManifest;
using model::SceneRef;

// Lets a table row name its record type as plain data. The reading helpers are templates, so
// attempt turns this tag into the matching type.
enum class Rec { Canvas, Scene, Contracts, Capabilities, Manifest };
using model_test::Form;
using model_test::must_read;

// Reads the text as the chosen record in the chosen form and returns "ok" or the error message. A
// new record needs an enumerator and a case here before the table can use it.
std::string attempt(Rec rec, Form form, std::string_view text)
{
    switch (rec) {
    case Rec::Canvas:
        return model_test::outcome<CanvasSpec>(form, text);
    case Rec::Scene:
        return model_test::outcome<SceneRef>(form, text);
    case Rec::Contracts:
        return model_test::outcome<ProjectContracts>(form, text);
    case Rec::Capabilities:
        return model_test::outcome<PortableProjectCapabilities>(form, text);
    case Rec::Manifest:
        return model_test::outcome<ProjectManifest>(form, text);
    }
    // Every enumerator returns above. This covers a value outside them, which the language allows
    // an enum to hold, so that the function can't run off its end.
    return {};
}

// Lists the keys in the order in which the container yields them. The tests compare this order
// exactly, so it checks sorting as well as content.
std::vector<std::string> keys_of(const json::Extra& extra)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : extra)
        keys.push_back(key);
    return keys;
}

// The members every manifest case needs, in a form that lets a case append or leave one out.
const std::string base_members = R"("schema":"kestrovan.project.v2","name":"N","createdAt":"c",)"
                                 R"("updatedAt":"u","canvas":{"width":1,"height":2,"background":"#0"},)"
                                 R"("fps":30,"scenes":[])";

// The added text must be empty or begin with a comma. The base members are 145 characters long and
// the opening brace is one more, so added text starts at column 147: an added second fps key ends
// at column 152, as its case expects.
std::string manifest_with(std::string_view more)
{
    return "{" + base_members + std::string(more) + "}";
}

// One row of the table. The two outcomes are separate because text still has positions and
// repeated keys, while a parsed value has neither.
struct ManifestCase {
    // Shown as the trace when the row fails, so it should say which rule the row stands for.
    std::string name;
    Rec rec;
    std::string text;
    std::string from_text; // "ok" or the error read from the text
    std::string from_value; // the same for the value parsed from it (repeated keys collapsed)
};

// The rows are grouped by record. A wrong type, an unknown key where none are allowed, or a repeat
// in text ends the read where it is met; missing keys are looked for only at the closing brace, in
// the record's own order. So {"height": 1080} fails for width at column 16, and a scene whose
// duration is text fails on that type and not on its missing id. An optional key given as null
// counts as given, so a second one is still a duplicate.
std::vector<ManifestCase> project_manifest_cases()
{
    // Integers outside 32 bits are invalid values, but anything read as floating point is an
    // invalid type, including 30.0, 3e1, -0 and integers past 64 bits. Canvas, scene and manifest,
    // which keep unknown keys, refuse arrays; contracts and capabilities, which refuse unknown
    // keys, accept them. The refusal of a top-level array is placed at column 0, before the
    // bracket. With width given twice, text reports the second key at column 29, while the parsed
    // value has one width left and fails on the missing background instead.
    return {
        // ---- canvas ----
        {"a canvas of the three required keys reads", Rec::Canvas,
            R"({"width": 1920, "height": 1080, "background": "#000000"})", "ok", "ok"},
        {"null optionals of a canvas read as absent", Rec::Canvas,
            R"({"width":1,"height":2,"background":"x","fps":null,"profile":null,"aspectRatio":null})", "ok",
            "ok"},
        {"canvas sizes at the u32 limits read", Rec::Canvas,
            R"({"width":0,"height":4294967295,"background":"","fps":4294967295})", "ok", "ok"},
        {"a negative width is an invalid value", Rec::Canvas, R"({"width":-1})",
            "invalid value: integer `-1`, expected u32 at line 1 column 11",
            "invalid value: integer `-1`, expected u32"},
        {"a width past 32 bits is an invalid value", Rec::Canvas, R"({"width":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 19",
            "invalid value: integer `4294967296`, expected u32"},
        {"a width with a fraction is an invalid type", Rec::Canvas, R"({"width":1920.0})",
            "invalid type: floating point `1920.0`, expected u32 at line 1 column 15",
            "invalid type: floating point `1920.0`, expected u32"},
        {"a width of 1920.5 is an invalid type", Rec::Canvas, R"({"width":1920.5})",
            "invalid type: floating point `1920.5`, expected u32 at line 1 column 15",
            "invalid type: floating point `1920.5`, expected u32"},
        {"a width with an exponent is an invalid type", Rec::Canvas, R"({"width":1.92e3})",
            "invalid type: floating point `1920.0`, expected u32 at line 1 column 15",
            "invalid type: floating point `1920.0`, expected u32"},
        {"a width given as text is an invalid type", Rec::Canvas, R"({"width":"1920"})",
            "invalid type: string \"1920\", expected u32 at line 1 column 15",
            "invalid type: string \"1920\", expected u32"},
        {"a canvas fps with a fraction is an invalid type", Rec::Canvas, R"({"fps":30.0})",
            "invalid type: floating point `30.0`, expected u32 at line 1 column 11",
            "invalid type: floating point `30.0`, expected u32"},
        {"a null background is an invalid type", Rec::Canvas, R"({"width":1,"height":2,"background":null})",
            "invalid type: null, expected a string at line 1 column 39",
            "invalid type: null, expected a string"},
        {"an empty canvas lacks width", Rec::Canvas, "{}", "missing field `width` at line 1 column 2",
            "missing field `width`"},
        {"width is checked before height", Rec::Canvas, R"({"height": 1080})",
            "missing field `width` at line 1 column 16", "missing field `width`"},
        {"background is checked last", Rec::Canvas, R"({"width": 1, "height": 2})",
            "missing field `background` at line 1 column 25", "missing field `background`"},
        {"a capitalised Width is another key", Rec::Canvas, R"({"Width":1,"height":2,"background":"x"})",
            "missing field `width` at line 1 column 39", "missing field `width`"},
        {"width given twice is a duplicate", Rec::Canvas, R"({"width":1,"height":2,"width":1})",
            "duplicate field `width` at line 1 column 29", "missing field `background`"},
        {"an escaped key names width", Rec::Canvas, R"({"w\u0069dth":1,"height":2,"background":"x"})", "ok",
            "ok"},
        {"an escaped width given twice is a duplicate", Rec::Canvas, R"({"width":1,"wid\u0074h":2})",
            "duplicate field `width` at line 1 column 23", "missing field `height`"},
        {"a canvas has no array form", Rec::Canvas, R"([1920, 1080, "#000000"])",
            "invalid type: sequence, expected struct CanvasSpec at line 1 column 0",
            "invalid type: sequence, expected struct CanvasSpec"},
        {"an unknown canvas key repeated keeps reading", Rec::Canvas,
            R"({"zeta":1,"width":1,"zeta":2,"height":2,"background":"x"})", "ok", "ok"},

        // ---- scene references ----
        {"a scene of the five required keys reads", Rec::Scene,
            R"({"id":"a","name":"A","scenePath":"scenes/a.json","codePath":"code/a.js","durationFrames":90})",
            "ok", "ok"},
        {"null engine and entry function read as absent", Rec::Scene,
            R"({"id":"a","name":"A","scenePath":"p","codePath":"c","durationFrames":90,"engine":null,)"
            R"("entryFunction":null})",
            "ok", "ok"},
        {"a null engine repeated is a duplicate", Rec::Scene, R"({"engine":null,"id":"a","engine":"pixi"})",
            "duplicate field `engine` at line 1 column 32", "missing field `name`"},
        {"engine and entry function are read unchecked", Rec::Scene,
            R"({"id":"","name":"","scenePath":"","codePath":"","durationFrames":0,"engine":"vector",)"
            R"("entryFunction":""})",
            "ok", "ok"},
        {"the longest duration reads", Rec::Scene,
            R"({"id":"a","name":"A","scenePath":"p","codePath":"c","durationFrames":4294967295})", "ok",
            "ok"},
        {"a negative duration is an invalid value", Rec::Scene, R"({"durationFrames":-1})",
            "invalid value: integer `-1`, expected u32 at line 1 column 20",
            "invalid value: integer `-1`, expected u32"},
        {"a duration past 32 bits is an invalid value", Rec::Scene, R"({"durationFrames":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 28",
            "invalid value: integer `4294967296`, expected u32"},
        {"a duration of 90.0 is an invalid type", Rec::Scene, R"({"durationFrames":90.0})",
            "invalid type: floating point `90.0`, expected u32 at line 1 column 22",
            "invalid type: floating point `90.0`, expected u32"},
        {"a duration given as text fails on its type before the missing id", Rec::Scene,
            R"({"durationFrames": "90"})", "invalid type: string \"90\", expected u32 at line 1 column 23",
            "invalid type: string \"90\", expected u32"},
        {"a null duration is an invalid type", Rec::Scene, R"({"durationFrames":null})",
            "invalid type: null, expected u32 at line 1 column 22", "invalid type: null, expected u32"},
        {"an engine of the wrong kind is an invalid type", Rec::Scene, R"({"engine":1})",
            "invalid type: integer `1`, expected a string at line 1 column 11",
            "invalid type: integer `1`, expected a string"},
        {"an empty scene lacks its id", Rec::Scene, "{}", "missing field `id` at line 1 column 2",
            "missing field `id`"},
        {"a scene with only an id lacks its name", Rec::Scene, R"({"id":"a"})",
            "missing field `name` at line 1 column 10", "missing field `name`"},
        {"differently spelled keys leave the required ones missing", Rec::Scene,
            R"({"ID":"a","Name":"A","scenePath":"p","codePath":"c","duration_frames":1})",
            "missing field `id` at line 1 column 72", "missing field `id`"},
        {"scenePath given twice is a duplicate", Rec::Scene, R"({"scenePath":"a","scenePath":"b"})",
            "duplicate field `scenePath` at line 1 column 28", "missing field `id`"},
        {"an escaped key names id", Rec::Scene,
            R"({"\u0069d":"a","name":"A","scenePath":"p","codePath":"c","durationFrames":1})", "ok", "ok"},
        {"a scene has no array form", Rec::Scene, R"(["a","A","p","c",90])",
            "invalid type: sequence, expected struct SceneRef at line 1 column 0",
            "invalid type: sequence, expected struct SceneRef"},

        // ---- contracts ----
        {"contracts of two texts read", Rec::Contracts, R"({"projectFormat":"0.2.0","motionSchema":"0.3.0"})",
            "ok", "ok"},
        {"a third contracts key is refused with the accepted keys", Rec::Contracts,
            R"({"projectFormat":"a","motionSchema":"b","extra":"c"})",
            "unknown field `extra`, expected `projectFormat` or `motionSchema` at line 1 column 47",
            "unknown field `extra`, expected `projectFormat` or `motionSchema`"},
        {"an unknown contracts key is refused before a missing one", Rec::Contracts,
            R"({"ProjectFormat":"a"})",
            "unknown field `ProjectFormat`, expected `projectFormat` or `motionSchema` at line 1 column 16",
            "unknown field `ProjectFormat`, expected `projectFormat` or `motionSchema`"},
        {"a null motion schema is an invalid type", Rec::Contracts,
            R"({"projectFormat":"a","motionSchema":null})",
            "invalid type: null, expected a string at line 1 column 40",
            "invalid type: null, expected a string"},
        {"empty contracts lack the project format", Rec::Contracts, "{}",
            "missing field `projectFormat` at line 1 column 2", "missing field `projectFormat`"},
        {"contracts read from two values", Rec::Contracts, R"(["0.2.0","0.3.0"])", "ok", "ok"},
        {"contracts from no values", Rec::Contracts, "[]",
            "invalid length 0, expected struct ProjectContracts with 2 elements at line 1 column 2",
            "invalid length 0, expected struct ProjectContracts with 2 elements"},
        {"contracts from one value", Rec::Contracts, R"(["a"])",
            "invalid length 1, expected struct ProjectContracts with 2 elements at line 1 column 5",
            "invalid length 1, expected struct ProjectContracts with 2 elements"},
        {"contracts from three values", Rec::Contracts, R"(["a","b","c"])",
            "trailing characters at line 1 column 10", "invalid length 3, expected fewer elements in array"},
        {"contracts given as text", Rec::Contracts, R"("0.2.0")",
            "invalid type: string \"0.2.0\", expected struct ProjectContracts at line 1 column 7",
            "invalid type: string \"0.2.0\", expected struct ProjectContracts"},

        // ---- capabilities ----
        {"capabilities of six values read", Rec::Capabilities,
            R"({"profile":"p","engines":[],"entryFunctions":["a"],"motionSchemas":["m","m"],)"
            R"("assetMimeTypes":[],"genericOverlays":"blocked"})",
            "ok", "ok"},
        {"capabilities without overlays lack them", Rec::Capabilities,
            R"({"profile":"p","engines":[],"entryFunctions":[],"motionSchemas":[],"assetMimeTypes":[]})",
            "missing field `genericOverlays` at line 1 column 87", "missing field `genericOverlays`"},
        {"capabilities lacking profile and engines fail on profile", Rec::Capabilities,
            R"({"entryFunctions":[]})", "missing field `profile` at line 1 column 21",
            "missing field `profile`"},
        {"null engines are an invalid type", Rec::Capabilities, R"({"engines":null})",
            "invalid type: null, expected a sequence at line 1 column 15",
            "invalid type: null, expected a sequence"},
        {"a number among the engines is an invalid type", Rec::Capabilities, R"({"engines":["pixi",3]})",
            "invalid type: integer `3`, expected a string at line 1 column 20",
            "invalid type: integer `3`, expected a string"},
        {"a null among the engines is an invalid type", Rec::Capabilities, R"({"engines":[null]})",
            "invalid type: null, expected a string at line 1 column 16",
            "invalid type: null, expected a string"},
        {"overlays given as a list are an invalid type", Rec::Capabilities, R"({"genericOverlays":[]})",
            "invalid type: sequence, expected a string at line 1 column 19",
            "invalid type: sequence, expected a string"},
        {"a capitalised Profile is refused with all six keys", Rec::Capabilities, R"({"Profile":"p"})",
            "unknown field `Profile`, expected one of `profile`, `engines`, `entryFunctions`, "
            "`motionSchemas`, "
            "`assetMimeTypes`, `genericOverlays` at line 1 column 10",
            "unknown field `Profile`, expected one of `profile`, `engines`, `entryFunctions`, "
            "`motionSchemas`, "
            "`assetMimeTypes`, `genericOverlays`"},
        {"capabilities read from six values", Rec::Capabilities,
            R"(["p",["pixi"],["f"],[],["image/png"],"b"])", "ok", "ok"},
        {"capabilities from five values", Rec::Capabilities, R"(["p",[],[],[],[]])",
            "invalid length 5, expected struct PortableProjectCapabilities with 6 elements at line 1 column "
            "17",
            "invalid length 5, expected struct PortableProjectCapabilities with 6 elements"},
        {"a repeated capabilities key is a duplicate", Rec::Capabilities,
            R"({"profile":"a","engines":[],"profile":"b"})", "duplicate field `profile` at line 1 column 37",
            "missing field `entryFunctions`"},

        // ---- manifest ----
        {"a manifest of the required keys reads", Rec::Manifest, manifest_with(""), "ok", "ok"},
        {"any schema text reads", Rec::Manifest,
            R"({"schema":"","name":"","createdAt":"","updatedAt":"","canvas":{"width":0,"height":0,)"
            R"("background":""},"fps":0,"scenes":[]})",
            "ok", "ok"},
        {"null optionals of a manifest read as absent", Rec::Manifest,
            manifest_with(R"(,"workspaceId":null,"timeline":null,"contracts":null,"capabilities":null)"),
            "ok", "ok"},
        {"a null timeline repeated is a duplicate", Rec::Manifest,
            R"({"timeline":null,"schema":"s","timeline":null})",
            "duplicate field `timeline` at line 1 column 40", "missing field `name`"},
        {"an fps of 30.0 is an invalid type", Rec::Manifest, R"({"fps":30.0})",
            "invalid type: floating point `30.0`, expected u32 at line 1 column 11",
            "invalid type: floating point `30.0`, expected u32"},
        {"an fps of 3e1 is an invalid type", Rec::Manifest, R"({"fps":3e1})",
            "invalid type: floating point `30.0`, expected u32 at line 1 column 10",
            "invalid type: floating point `30.0`, expected u32"},
        {"an fps of -1 is an invalid value", Rec::Manifest, R"({"fps":-1})",
            "invalid value: integer `-1`, expected u32 at line 1 column 9",
            "invalid value: integer `-1`, expected u32"},
        {"an fps of -0 is a float", Rec::Manifest, R"({"fps":-0})",
            "invalid type: floating point `-0.0`, expected u32 at line 1 column 9",
            "invalid type: floating point `-0.0`, expected u32"},
        {"an fps past 32 bits is an invalid value", Rec::Manifest, R"({"fps":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 17",
            "invalid value: integer `4294967296`, expected u32"},
        {"an fps past 64 bits is a float", Rec::Manifest, R"({"fps":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 27",
            "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {"fps limits read", Rec::Manifest,
            R"({"schema":"s","name":"n","createdAt":"c","updatedAt":"u","canvas":{"width":1,"height":2,)"
            R"("background":"x"},"fps":4294967295,"scenes":[]})",
            "ok", "ok"},
        {"an fps given as text is an invalid type", Rec::Manifest, R"({"fps":"30"})",
            "invalid type: string \"30\", expected u32 at line 1 column 11",
            "invalid type: string \"30\", expected u32"},
        {"a null name is an invalid type, not a missing key", Rec::Manifest, R"({"name":null})",
            "invalid type: null, expected a string at line 1 column 12",
            "invalid type: null, expected a string"},
        {"missing canvas is reported before missing scenes", Rec::Manifest,
            R"({"schema":"s","name":"n","createdAt":"c","updatedAt":"u","fps":1})",
            "missing field `canvas` at line 1 column 65", "missing field `canvas`"},
        {"missing name is reported before missing fps", Rec::Manifest,
            R"({"schema":"s","createdAt":"c","updatedAt":"u","canvas":{"width":1,"height":2,"background":"x"},)"
            R"("scenes":[]})",
            "missing field `name` at line 1 column 107", "missing field `name`"},
        {"a manifest without scenes lacks them", Rec::Manifest,
            R"({"schema":"s","name":"n","createdAt":"c","updatedAt":"u","canvas":{"width":1,"height":2,)"
            R"("background":"x"},"fps":1})",
            "missing field `scenes` at line 1 column 114", "missing field `scenes`"},
        {"a capitalised Schema leaves schema missing", Rec::Manifest,
            R"({"Schema":"s","name":"n","createdAt":"c","updatedAt":"u","canvas":{"width":1,"height":2,)"
            R"("background":"x"},"fps":1,"scenes":[]})",
            "missing field `schema` at line 1 column 126", "missing field `schema`"},
        {"a wrong type wins over missing keys", Rec::Manifest, R"({"scenes":{}})",
            "invalid type: map, expected a sequence at line 1 column 10",
            "invalid type: map, expected a sequence"},
        {"a null canvas names the record", Rec::Manifest, R"({"canvas":null})",
            "invalid type: null, expected struct CanvasSpec at line 1 column 14",
            "invalid type: null, expected struct CanvasSpec"},
        {"a scene given as an array names the record", Rec::Manifest, R"({"scenes":[["a","A","p","c",90]]})",
            "invalid type: sequence, expected struct SceneRef at line 1 column 11",
            "invalid type: sequence, expected struct SceneRef"},
        {"a canvas error keeps its place", Rec::Manifest, R"({"canvas":{"width":1,"width":2}})",
            "duplicate field `width` at line 1 column 28", "missing field `height`"},
        {"a scene error ends the manifest", Rec::Manifest,
            R"({"scenes":[{"id":"a","name":"A","scenePath":"p","codePath":"c","durationFrames":1},{"id":1}]})",
            "invalid type: integer `1`, expected a string at line 1 column 90",
            "invalid type: integer `1`, expected a string"},
        {"an extra key inside contracts fails the manifest", Rec::Manifest,
            manifest_with(R"(,"contracts":{"projectFormat":"a","motionSchema":"b","x":1})"),
            "unknown field `x`, expected `projectFormat` or `motionSchema` at line 1 column 202",
            "unknown field `x`, expected `projectFormat` or `motionSchema`"},
        {"contracts and capabilities read from arrays inside a manifest", Rec::Manifest,
            manifest_with(R"(,"contracts":["a","b"],"capabilities":["p",[],[],[],[],"b"])"), "ok", "ok"},
        {"a timeline reads from three values inside a manifest", Rec::Manifest,
            manifest_with(R"(,"timeline":["kestrovan.timeline.v1",[],[]])"), "ok", "ok"},
        {"a timeline of two values is too short", Rec::Manifest,
            manifest_with(R"(,"timeline":["kestrovan.timeline.v1",[]])"),
            "invalid length 2, expected struct ProjectTimeline with 3 elements at line 1 column 186",
            "invalid length 2, expected struct ProjectTimeline with 3 elements"},
        {"a manifest has no array form", Rec::Manifest,
            R"(["s",null,"n","c","u",{"width":1,"height":2,"background":"x"},30,[],null,null,null])",
            "invalid type: sequence, expected struct ProjectManifest at line 1 column 0",
            "invalid type: sequence, expected struct ProjectManifest"},
        {"a manifest given as text names the record", Rec::Manifest, R"("project")",
            "invalid type: string \"project\", expected struct ProjectManifest at line 1 column 9",
            "invalid type: string \"project\", expected struct ProjectManifest"},
        {"an unknown key given twice keeps reading", Rec::Manifest, manifest_with(R"(,"notes":1,"notes":2)"),
            "ok", "ok"},
        {"an own key given twice in text is a duplicate", Rec::Manifest, manifest_with(R"(,"fps":31)"),
            "duplicate field `fps` at line 1 column 152", "ok"},
        {"only white space may follow the manifest", Rec::Manifest, manifest_with("") + " x",
            "trailing characters at line 1 column 149", "parse: trailing characters at line 1 column 149"},
    };
}

TEST(ProjectRecords, EachCaseReadsAsTheRulesSayFromTextAndFromAParsedValue)
{
    // The trace holds the name of the row, and both checks are non-fatal, so one run reports all
    // rows that fail.
    for (const ManifestCase& c : project_manifest_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attempt(c.rec, Form::Text, c.text), c.from_text) << c.text;
        // This form parses first and then reads the record. A syntax error therefore comes from
        // the parser and has the prefix "parse: ", as in the row with text after the manifest.
        EXPECT_EQ(attempt(c.rec, Form::Value, c.text), c.from_value) << c.text;
    }
}

// Buffered content lies between the other two forms: it finds a repeated key as text does, but its
// messages end without a line and column, as those of a parsed value do.
TEST(ProjectRecords, BufferedContentSeesRepeatedKeysButCarriesNoPositions)
{
    // Both timelines are null, yet the second is a duplicate. What counts is that the key was
    // seen, not whether it left a value.
    EXPECT_EQ(attempt(Rec::Manifest, Form::Buffered, manifest_with(R"(,"timeline":null,"timeline":null)")),
        "duplicate field `timeline`");
    // Repeats are refused only for the record's own keys. An unknown key may come twice, and the
    // later value wins.
    EXPECT_EQ(attempt(Rec::Manifest, Form::Buffered, manifest_with(R"(,"notes":1,"notes":2)")), "ok");
    // The name and other required keys are missing too, but the repeat is met first.
    EXPECT_EQ(attempt(Rec::Scene, Form::Buffered, R"({"id":"a","id":"b"})"), "duplicate field `id`");
    EXPECT_EQ(attempt(Rec::Canvas, Form::Buffered, R"({"width":4294967296})"),
        "invalid value: integer `4294967296`, expected u32");
    // The wording for too many values differs in each form: text speaks of trailing characters, a
    // parsed value of fewer elements, and buffered content names the count it expected.
    EXPECT_EQ(attempt(Rec::Contracts, Form::Buffered, R"(["a","b","c"])"),
        "invalid length 3, expected 2 elements in sequence");
    // The strictness of the contracts holds when they are nested, although the manifest around
    // them accepts unknown keys.
    EXPECT_EQ(attempt(Rec::Manifest, Form::Buffered, manifest_with(R"(,"contracts":{"x":1})")),
        "unknown field `x`, expected `projectFormat` or `motionSchema`");
}

TEST(ProjectRecords, ACanvasKeepsOtherKeysOrderedByBytesWithTheirValuesAsRead)
{
    // Own keys are matched by exact case, so Width is just another key beside width. The second
    // zeta is legal because zeta is unknown to the canvas.
    auto canvas = must_read<CanvasSpec>(
        R"({"width":1,"height":2,"background":"x","zeta":1,"Alpha":null,"alpha":{"b":1,"a":2},"Width":3,)"
        R"("zeta":{}})");
    // Byte order puts capitals before small letters, so Width comes before alpha.
    EXPECT_EQ(keys_of(canvas.extra), (std::vector<std::string> {"Alpha", "Width", "alpha", "zeta"}));
    // A null under an unknown key is kept as a value. Under an own optional key it would mean
    // absent and leave nothing behind.
    EXPECT_TRUE(canvas.extra.at("Alpha").is_null());
    // Sorting stops at the top level. Inside a kept value the members stay in the order read, here
    // b before a.
    EXPECT_EQ(canvas.extra.at("alpha").as_object()[0].key, "b");
    EXPECT_EQ(canvas.extra.at("zeta"), Value(json::Object())); // the later repeat replaces
    // The 3 under Width must not reach this field.
    EXPECT_EQ(canvas.width, 1u);
    // None of the three optionals was in the input, and none may be filled with a default.
    EXPECT_FALSE(canvas.profile || canvas.aspect_ratio || canvas.fps);

    auto minimal = must_read<CanvasSpec>(R"({"width": 1920, "height": 1080, "background": "#000000"})");
    EXPECT_EQ(minimal.width, 1920u);
    EXPECT_EQ(minimal.height, 1080u);
    EXPECT_EQ(minimal.background, "#000000");
    // With only own keys in the input there is nothing to keep, so a later write adds nothing.
    EXPECT_TRUE(minimal.extra.empty());
}

TEST(ProjectRecords, ASceneReferenceKeepsOtherKeysIncludingTheNamesALoadedSceneClaims)
{
    // The keys code, metadata and Title mean nothing to a scene reference, so they are kept like
    // other unknown keys. ID differs from id by case and must not replace it.
    auto scene = must_read<SceneRef>(
        R"({"zeta":1,"id":"a","alpha":null,"name":"A","scenePath":"p","codePath":"c","durationFrames":90,)"
        R"("Title":{},"code":"x","metadata":{},"ID":"b","engine":"vector","entryFunction":""})");
    EXPECT_EQ(scene.id, "a");
    EXPECT_EQ(scene.duration_frames, 90u);
    // The engine is not checked against a list of known names. Any string is stored as it was
    // read.
    EXPECT_EQ(scene.engine, "vector");
    // An empty text counts as present. Only null or a missing key leaves this field unset.
    EXPECT_EQ(scene.entry_function, "");
    // The own keys engine and entryFunction do not appear here; a key goes either to its field or
    // to the extra ones. The null alpha does appear.
    EXPECT_EQ(keys_of(scene.extra),
        (std::vector<std::string> {"ID", "Title", "alpha", "code", "metadata", "zeta"}));
    EXPECT_TRUE(scene.extra.at("alpha").is_null());

    auto plain
        = must_read<SceneRef>(R"({"id":"a","name":"A","scenePath":"p","codePath":"c","durationFrames":90,)"
                              R"("engine":null,"entryFunction":null})");
    EXPECT_FALSE(plain.engine);
    EXPECT_FALSE(plain.entry_function);
    // A null own key is consumed as absent. If it were kept here instead, writing would bring back
    // a null that the record treats as nothing.
    EXPECT_TRUE(plain.extra.empty());
}

TEST(ProjectRecords, ListsKeepTheirOrderAndRepeatsAndTheArrayFormFillsFieldsInOrder)
{
    // Each list has different content, so a swap of two positions in the array form would show up
    // in the checks below.
    auto caps
        = must_read<PortableProjectCapabilities>(R"(["p",["pixi","pixi"],["f"],["m"],["image/png"],"b"])");
    EXPECT_EQ(caps.profile, "p");
    // The lists are not sets: a repeated entry stays, in its place.
    EXPECT_EQ(caps.engines, (std::vector<std::string> {"pixi", "pixi"}));
    EXPECT_EQ(caps.entry_functions, (std::vector<std::string> {"f"}));
    EXPECT_EQ(caps.motion_schemas, (std::vector<std::string> {"m"}));
    EXPECT_EQ(caps.asset_mime_types, (std::vector<std::string> {"image/png"}));
    EXPECT_EQ(caps.generic_overlays, "b");

    // Both members are texts, so swapping them would still read without error. Only comparing the
    // values proves the order.
    auto contracts = must_read<ProjectContracts>(R"(["0.2.0","0.3.0"])");
    EXPECT_EQ(contracts.project_format, "0.2.0");
    EXPECT_EQ(contracts.motion_schema, "0.3.0");
}

TEST(ProjectManifest, NullOptionalsGiveTheSameRecordAsAbsentKeys)
{
    auto absent = ProjectManifest::from_text(manifest_with(""));
    // Gives all four optional keys as null, to be compared with a manifest that leaves them out.
    auto null = ProjectManifest::from_text(
        manifest_with(R"(,"workspaceId":null,"timeline":null,"contracts":null,"capabilities":null)"));
    // Both results are dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(absent && null);
    EXPECT_TRUE(*absent == *null);
    EXPECT_FALSE(null->workspace_id || null->timeline || null->contracts || null->capabilities);
    // The nulls must not have been kept as unknown keys either, or the record would differ from
    // the first one and the nulls would be written again.
    EXPECT_TRUE(null->extra.empty());
    // The base members already stand in writing order without white space, so the output can be
    // compared with them directly.
    EXPECT_EQ(json::to_compact(null->to_json()), "{" + base_members + "}");
}

TEST(ProjectManifest, OtherTopLevelKeysComeOutSortedAfterTheOwnKeys)
{
    // Mixes unknown keys between the own ones: an empty key, Schema beside schema, and notes given
    // twice. An empty string is a legal JSON key.
    auto manifest = ProjectManifest::from_text(
        R"({"notes":"n","schema":"s","Zed":1,"name":"N","":0,"createdAt":"c","updatedAt":"u","Schema":true,)"
        R"("canvas":{"width":1,"height":2,"background":"x"},"fps":30,"notes":"last","scenes":[]})");
    ASSERT_TRUE(manifest) << manifest.error();
    // The empty key sorts before all others, and the repeated notes is listed once.
    EXPECT_EQ(keys_of(manifest->extra), (std::vector<std::string> {"", "Schema", "Zed", "notes"}));
    // The own keys come first in their fixed order, wherever they stood in the input. The others
    // follow in sorted order, and notes has its last value.
    EXPECT_EQ(json::to_compact(manifest->to_json()),
        R"({"schema":"s","name":"N","createdAt":"c","updatedAt":"u",)"
        R"("canvas":{"width":1,"height":2,"background":"x"},"fps":30,"scenes":[],)"
        R"("":0,"Schema":true,"Zed":1,"notes":"last"})");
}

TEST(ProjectManifest, WritersLeaveAbsentOptionalKeysOutAndKeepTableOrder)
{
    // Sets fps but neither profile nor aspect ratio, which stand before it in the order. Both must
    // be left out without leaving nulls between background and fps.
    CanvasSpec canvas {.width = 1, .height = 2, .background = "x", .fps = 30};
    EXPECT_EQ(json::to_compact(canvas.to_json()), R"({"width":1,"height":2,"background":"x","fps":30})");

    SceneRef scene {.id = "a", .name = "A", .scene_path = "p", .code_path = "c", .duration_frames = 1};
    EXPECT_EQ(json::to_compact(scene.to_json()),
        R"({"id":"a","name":"A","scenePath":"p","codePath":"c","durationFrames":1})");
    // The order of assignment doesn't matter: engine is written in its fixed place after the
    // duration, and kept keys follow all own ones.
    scene.engine = "pixi";
    // A scene reference has no member called code, so this entry can't clash with a key the writer
    // produces itself.
    scene.extra["code"] = "kept";
    EXPECT_EQ(json::to_compact(scene.to_json()),
        R"({"id":"a","name":"A","scenePath":"p","codePath":"c","durationFrames":1,"engine":"pixi","code":"kept"})");

    // These members are required, so an empty list is written as [] and an empty text as "". Left
    // out, they would make the result unreadable, since a missing key is an error.
    PortableProjectCapabilities empty_caps;
    EXPECT_EQ(json::to_compact(empty_caps.to_json()),
        R"({"profile":"","engines":[],"entryFunctions":[],"motionSchemas":[],"assetMimeTypes":[],)"
        R"("genericOverlays":""})");
}

// ---- The file form ----

std::string fixture_text()
{
    // Binary mode keeps line ends as they are on disk, which a comparison byte for byte needs. The
    // path macro is joined to a literal, so it must itself expand to a string literal. If the file
    // can't be opened, the function returns an empty text, and the test that uses it fails on its
    // comparison or read.
    std::ifstream in(KESTROVAN_TEST_FIXTURES "/model/project.json", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Parses text that is expected to be valid JSON, for building expected values.
Value parsed(std::string_view text)
{
    auto value = json::parse(text);
    // A fatal assertion needs a function returning void, so this one only records the failure. The
    // next line then returns a default value and the test goes on to its own checks.
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : Value();
}

// The manifest of the fixture, built field by field.
ProjectManifest fixture_manifest()
{
    using namespace model;
    // This record and the fixture file describe the same project and must be changed together, or
    // the tests in both directions fail.
    ProjectManifest m;
    m.schema = "kestrovan.project.v2";
    m.workspace_id = "3f2b8c1e-9a4d-4e6b-8f7a-2c1d0e9b8a7f";
    // The name covers escaped quotes as well as characters outside ASCII, which must match the
    // bytes in the file.
    m.name = "Launch \"Reel\" \u2014 \u00e9t\u00e9";
    m.created_at = "2026-07-20T12:34:56.789Z";
    m.updated_at = "2026-07-21T08:00:00.000Z";
    // All optional canvas members are set. The two extra keys are listed out of order on purpose
    // of no effect: the container sorts them, so guides is written before safeArea.
    m.canvas = {.width = 1920,
        .height = 1080,
        .background = "#101820",
        .profile = "studio-hd-v2",
        .aspect_ratio = "16:9",
        .fps = 30,
        .extra = {{"safeArea", nullptr}, {"guides", parsed(R"({"x":[960],"visible":false})")}}};
    m.fps = 30;
    // The first and last scenes set the optional members and extra keys, while the middle one has
    // only the required five. The extra values include a tab, a line break, a backslash, an empty
    // array, an empty object, 2.0 and 1e-7, so the writer's escaping and number printing are part
    // of the comparison.
    m.scenes = {
        {.id = "intro",
            .name = "Intro",
            .scene_path = "scenes/intro.json",
            .code_path = "code/intro.js",
            .duration_frames = 90,
            .engine = "pixi",
            .entry_function = "drawPixiFrame",
            .extra = {{"ratio", 0.5}, {"notes", "tab\there\nand a \\ backslash"}, {"Color", "#ffffff"}}},
        {.id = "middle",
            .name = "Middle",
            .scene_path = "scenes/middle.json",
            .code_path = "code/middle.js",
            .duration_frames = 60},
        {.id = "outro",
            .name = "Outro",
            .scene_path = "scenes/outro.json",
            .code_path = "code/outro.js",
            .duration_frames = 30,
            .engine = "threejs",
            .entry_function = "buildThreeScene",
            .extra = {{"tags", json::Array()}, {"camera", parsed(R"({"zoom":2.0,"near":1e-7,"at":{}})")}}},
    };
    ProjectTimeline timeline;
    timeline.schema = "kestrovan.timeline.v1";
    // The middle clip covers frames 90 up to 150 and the outro starts at 140, so they overlap by
    // 10 frames. The z order is negative in one clip, zero in another, left out in the middle one,
    // and 9007199254740992 in the last, which is 2 to the power 53 and needs more than 32 bits.
    // The foreground track has no clips.
    timeline.tracks = {
        {.id = "background",
            .layer = "background",
            .clips = {{.id = "bg-1",
                .scene_id = "outro",
                .start_frame = 0,
                .duration_frames = 180,
                .layer = "background",
                .role = "persistent",
                .z_order = -3}}},
        {.id = "scene",
            .layer = "scene",
            .clips = {{.id = "intro",
                          .scene_id = "intro",
                          .start_frame = 0,
                          .duration_frames = 90,
                          .layer = "scene",
                          .role = "scene",
                          .z_order = 0},
                {.id = "middle",
                    .scene_id = "middle",
                    .start_frame = 90,
                    .duration_frames = 60,
                    .layer = "scene",
                    .role = "scene"},
                {.id = "outro",
                    .scene_id = "outro",
                    .start_frame = 140,
                    .duration_frames = 30,
                    .layer = "scene",
                    .role = "scene",
                    .z_order = 9007199254740992}}},
        {.id = "foreground", .layer = "foreground"},
    };
    // The seams match the clips above. The cut has length 0 at frame 90, where the intro ends and
    // the middle starts; the dissolve starts at 140 and lasts the 10 frames of the overlap. Only
    // the second one has a purpose, so both the written and the absent form occur.
    timeline.seams = {
        {.id = "seam-1",
            .outgoing_clip_id = "intro",
            .incoming_clip_id = "middle",
            .kind = "cut",
            .start_frame = 90,
            .duration_frames = 0},
        {.id = "fade",
            .outgoing_clip_id = "middle",
            .incoming_clip_id = "outro",
            .kind = "dissolve",
            .start_frame = 140,
            .duration_frames = 10,
            .purpose = "Let the product settle before the close."},
    };
    m.timeline = timeline;
    m.contracts = ProjectContracts {.project_format = "0.2.0", .motion_schema = "0.3.0"};
    // The motion schema is listed twice and must be written twice. The asset types are not set
    // here, so their list is empty but still a key in the file.
    m.capabilities = PortableProjectCapabilities {.profile = "motion-scene-media-v2",
        .engines = {"canvas2d", "pixi", "threejs"},
        .entry_functions = {"drawAnimatedFrame", "drawPixiFrame", "buildThreeScene"},
        .motion_schemas = {"kestrovan.motion.v1", "kestrovan.motion.v1"},
        .generic_overlays = "blocked"};
    // The empty key sorts first when written. The array under Zed holds an object with b before a,
    // an order that must survive.
    m.extra = {{"notes", "kept by an older editor"}, {"", "empty key"},
        {"Zed", parsed(R"([1,-2,{"b":true,"a":null}])")}};
    return m;
}

TEST(ProjectManifestFile, AFullManifestIsWrittenByteForByteAsTheFixture)
{
    // The pretty writer gives no final line break, whereas the file ends with one, so it is added
    // here. Comparing text and not records also covers indentation, key order and number format.
    EXPECT_EQ(json::to_pretty(fixture_manifest().to_json()) + "\n", fixture_text());
}

TEST(ProjectManifestFile, TheFixtureReadsIntoTheSameRecordFromEveryForm)
{
    const std::string text = fixture_text();
    // Each reading below is compared with this one record, so the forms are shown to agree with
    // one another as well.
    const ProjectManifest expected = fixture_manifest();

    auto from_text = ProjectManifest::from_text(text);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_TRUE(*from_text == expected);

    Value value = parsed(text);
    // Reads from a value that the caller keeps. It has to come before the next call, which moves
    // from the same value.
    auto borrowed = ProjectManifest::from_value(value);
    ASSERT_TRUE(borrowed) << borrowed.error();
    EXPECT_TRUE(*borrowed == expected);
    // Here the reader may take strings and lists out of the value instead of copying them. The
    // value must not be used after this.
    auto owned = ProjectManifest::from_value(std::move(value));
    ASSERT_TRUE(owned) << owned.error();
    EXPECT_TRUE(*owned == expected);

    // Keeping duplicates gives the buffered form. A default parse would collapse repeated keys, so
    // it would not exercise the same input.
    auto kept = json::parse(text, json::Duplicates::Keep);
    ASSERT_TRUE(kept);
    auto buffered = ProjectManifest::from_buffered(*kept);
    ASSERT_TRUE(buffered) << buffered.error();
    EXPECT_TRUE(*buffered == expected);
}

TEST(ProjectManifestFile, ReadingTheFixtureAndWritingItAgainGivesTheSameBytes)
{
    const std::string text = fixture_text();
    auto manifest = ProjectManifest::from_text(text);
    ASSERT_TRUE(manifest) << manifest.error();
    // Compares with the file and not with the record built in code, so a member lost in both
    // reading and writing would still be noticed.
    EXPECT_EQ(json::to_pretty(manifest->to_json()) + "\n", text);
}

TEST(ProjectManifestFile, AnUnknownTopLevelKeyAddedByHandSurvivesInItsSortedPlace)
{
    std::string text = fixture_text();
    // Hand-edited: a new key at the very top, before "schema".
    text.replace(0, 1, "{\n  \"modifiedBy\": {\"tool\": \"vim\"},");
    // The read must accept an unknown key even before schema, and irregular spacing as well,
    // because the inserted object is on one line.
    auto manifest = ProjectManifest::from_text(text);
    ASSERT_TRUE(manifest) << manifest.error();
    const std::string written = json::to_pretty(manifest->to_json()) + "\n";

    ProjectManifest expected = fixture_manifest();
    expected.extra["modifiedBy"] = parsed(R"({"tool":"vim"})");
    // The key moves from the top to its sorted place, and its value is laid out anew, one member
    // per line. Nothing else in the file may change.
    EXPECT_EQ(written, json::to_pretty(expected.to_json()) + "\n");
    // After "Zed", before "notes": capitals sort before small letters, "m" before "n".
    const auto zed = written.find("\n  \"Zed\"");
    // The search text runs from the end of one member to the start of the next, so finding it
    // proves that notes follows directly. The line break, two spaces and quote match only keys at
    // the top level, since deeper ones are indented further.
    const auto modified = written.find("\n  \"modifiedBy\": {\n    \"tool\": \"vim\"\n  },\n  \"notes\"");
    ASSERT_NE(zed, std::string::npos);
    // Needed before the comparison: a failed search gives npos, the largest possible position, and
    // the check that Zed comes earlier would then pass for a missing key.
    ASSERT_NE(modified, std::string::npos);
    EXPECT_LT(zed, modified);
    // Capabilities is an own key, and own keys are written before the kept ones.
    EXPECT_LT(written.find("\n  \"capabilities\""), zed);
}

} // namespace

namespace {

// Shaped like a loaded scene: three keys of its own, everything else read as its scene reference.
struct FlattenedScene {
    json::Value metadata;
    std::string code;
    std::optional<std::string> absolute_code_path;
    // Receives the members that the three fields above do not claim. It then sorts them into its
    // own fields and its own extra keys.
    SceneRef scene;
};

// Describes how the record is read: two required keys, one optional key, and the rest handed to
// the scene. A key claimed here never reaches the scene reference, which is why code and metadata
// are absent from its extra keys below, although a scene reference read alone would keep them.
constexpr auto flattened_scene_fields = json::record<FlattenedScene>("LoadedScene",
    json::required("metadata", &FlattenedScene::metadata), json::required("code", &FlattenedScene::code),
    json::optional("absoluteCodePath", &FlattenedScene::absolute_code_path))
                                            .flatten_others(&FlattenedScene::scene);

TEST(ProjectRecords, ASceneReferenceReadsTheMembersAFlatteningRecordSetsAside)
{
    // The members of both records are mixed in the input, so the reader can't rely on the scene's
    // keys standing together.
    auto loaded = json::from_text(
        R"({"id":"a","metadata":{},"name":"A","code":"c","scenePath":"p","selected":true,"codePath":"q",)"
        R"("absoluteCodePath":"/q","durationFrames":3})",
        flattened_scene_fields);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->scene.id, "a");
    EXPECT_EQ(loaded->scene.duration_frames, 3u);
    // Only selected is unknown to both records. It passes through the outer one and ends up among
    // the scene's extra keys.
    EXPECT_EQ(keys_of(loaded->scene.extra), (std::vector<std::string> {"selected"}));

    // The repeated id belongs to the scene, not to the outer record, which has to set both aside
    // without dropping one.
    auto repeated
        = json::from_text(R"({"metadata":{},"code":"c","id":"a","id":"b"})", flattened_scene_fields);
    ASSERT_FALSE(repeated);
    // The second id key ends at column 39, but the error is placed at 44, the closing brace: the
    // members set aside are read as a scene only once the whole object has been seen. The repeat
    // is still reported ahead of the missing name.
    EXPECT_EQ(repeated.error(), "duplicate field `id` at line 1 column 44");
}

} // namespace
