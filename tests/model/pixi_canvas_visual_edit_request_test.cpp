/*
 * Checks the JSON forms of a canvas edit request and of the object edits and rectangles nested in
 * it. Small builders produce valid texts that a case can extend or cut, and a table for each
 * record gives the exact outcome per input form. The writing tests then pin what the tables can't
 * show: which keys are left out, which are written as null, how numbers are printed, and that the
 * written text reads back to an equal record.
 */
#include "model/pixi_canvas_visual_edit_request.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using model::PixiCanvasEditRect;
using model::PixiCanvasObjectEdit;
using model::PixiCanvasVisualEditRequest;
using model_test::Case;

// The builders below paste this 34-character text into their output, so the error columns of the
// object and request tables depend on its length.
const std::string rect = R"({"x":1,"y":2,"width":3,"height":4})";

// Gives an edit with the six members that have to be present. The extra text is placed after the
// instruction and must be empty or start with a comma. Without it the text up to the closing brace
// is 192 characters, so a remove of "yes", which adds 15, ends at column 207.
std::string object_edit(const std::string& extra)
{
    return R"({"selectedHandle":"title","selectedKind":"text","displayName":"Title","boundsBefore":)" + rect
        + R"(,"boundsAfter":)" + rect + R"(,"instruction":"move it")" + extra + "}";
}

// A rectangle reads from an object or from an array of exactly four numbers. In text the fifth
// value is reported where it stands, at column 15, while the value and buffered forms report the
// length of the whole array.
const Case rect_cases[] = {
    {"an array of four", "[10,20,300,40]", "ok", "ok"},
    {"an array of three", "[10,20,300]",
        "invalid length 3, expected struct PixiCanvasEditRect with 4 elements at line 1 column 11",
        "invalid length 3, expected struct PixiCanvasEditRect with 4 elements"},
    {"an array of five", "[10,20,300,40,5]", "trailing characters at line 1 column 15",
        "invalid length 5, expected fewer elements in array",
        "invalid length 5, expected 4 elements in sequence"},
    {"a string", R"("r")",
        "invalid type: string \"r\", expected struct PixiCanvasEditRect at line 1 column 3",
        "invalid type: string \"r\", expected struct PixiCanvasEditRect"},
    {"no height", R"({"x":1,"y":2,"width":3})", "missing field `height` at line 1 column 23",
        "missing field `height`"},
};

TEST(PixiCanvasEditRect, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<PixiCanvasEditRect>(rect_cases);
}

TEST(PixiCanvasEditRect, AnArrayReadsItsValuesInKeyOrder)
{
    // The order is x, y, width, height. White space between the values makes no difference.
    const auto read = model_test::must_read<PixiCanvasEditRect>("[10, 20, 300, 40]");
    EXPECT_EQ(read, (PixiCanvasEditRect {10, 20, 300, 40}));
}

// An object may leave out remove, but in an array its place, the fourth, must be filled or
// everything after it would shift. Only objectProps, the last of the sixteen, may be cut from an
// array: fifteen values read, fourteen lack the instruction. An array given for objectProps is
// reported at column 207, just before its opening bracket, while the string given for remove is
// reported at its closing quote, which happens to be the same column.
const Case object_cases[] = {
    {"no remove and no objectProps", object_edit(""), "ok", "ok"},
    {"no instruction",
        R"({"selectedHandle":"a","selectedKind":"text","displayName":"A","boundsBefore":[1,2,3,4],"boundsAfter":[1,2,3,4]})",
        "missing field `instruction` at line 1 column 111", "missing field `instruction`"},
    {"remove as a string", object_edit(R"(,"remove":"yes")"),
        "invalid type: string \"yes\", expected a boolean at line 1 column 207",
        "invalid type: string \"yes\", expected a boolean"},
    {"objectProps as an array", object_edit(R"(,"objectProps":[])"),
        "invalid type: sequence, expected a map at line 1 column 207",
        "invalid type: sequence, expected a map"},
    {"a repeated key", object_edit(R"(,"displayName":"B")"),
        "duplicate field `displayName` at line 1 column 206", "ok", "duplicate field `displayName`"},
    {"an array of fifteen",
        R"(["a","text","A",true,[1,2,3,4],[1,2,3,4],null,null,null,null,null,null,null,null,"i"])", "ok",
        "ok"},
    {"an array of sixteen",
        R"(["a","text","A",false,[1,2,3,4],[1,2,3,4],null,null,null,null,null,null,null,null,"i",{"z":1}])",
        "ok", "ok"},
    {"an array of fourteen",
        R"(["a","text","A",true,[1,2,3,4],[1,2,3,4],null,null,null,null,null,null,null,null])",
        "invalid length 14, expected struct PixiCanvasObjectEdit with 16 elements at line 1 column 81",
        "invalid length 14, expected struct PixiCanvasObjectEdit with 16 elements"},
    {"an array of seventeen",
        R"(["a","text","A",true,[1,2,3,4],[1,2,3,4],null,null,null,null,null,null,null,null,"i",{},1])",
        "trailing characters at line 1 column 89", "invalid length 17, expected fewer elements in array",
        "invalid length 17, expected 16 elements in sequence"},
};

TEST(PixiCanvasObjectEdit, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<PixiCanvasObjectEdit>(object_cases);
}

TEST(PixiCanvasObjectEdit, RemoveIsWrittenOnlyWhenSetAndRightAfterTheDisplayName)
{
    auto edit = model_test::must_read<PixiCanvasObjectEdit>(object_edit(""));
    EXPECT_FALSE(edit.remove);
    // An unset remove leaves no key at all, unlike the absent positions and texts, which are
    // written as null. That gives 15 members here and 16 below.
    const json::Value kept = edit.to_json();
    EXPECT_EQ(kept.as_object().size(), 15u);
    EXPECT_EQ(kept.find("remove"), nullptr);

    edit.remove = true;
    const json::Value removed = edit.to_json();
    // The size must be asserted before the fourth member is indexed, since a shorter object would
    // be read past its end.
    ASSERT_EQ(removed.as_object().size(), 16u);
    EXPECT_EQ(removed.as_object().members()[3].key, "remove");
    EXPECT_EQ(json::to_compact(removed.as_object().members()[3].value), "true");
}

TEST(PixiCanvasObjectEdit, AbsentValuesAreNullAndPropsSortedAndReadBackTheSame)
{
    // The props z, b, a come out as a, b, z. Only this top level is sorted: the object under b
    // keeps y before x.
    const auto edit = model_test::must_read<PixiCanvasObjectEdit>(
        object_edit(R"(,"objectProps":{"z":1,"b":{"y":2,"x":1},"a":[]})"));
    const std::string written = json::to_compact(edit.to_json());
    // The bounds were read from integers but are held as doubles, so 1 is written as 1.0. Numbers
    // inside objectProps stay as they were read, so z is still 1.
    EXPECT_EQ(written,
        R"({"selectedHandle":"title","selectedKind":"text","displayName":"Title",)"
        R"("boundsBefore":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},"boundsAfter":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},)"
        R"("localPositionBefore":null,"localPositionAfter":null,"localScaleBefore":null,"localScaleAfter":null,)"
        R"("rotationBefore":null,"rotationAfter":null,"textBefore":null,"textAfter":null,"instruction":"move it",)"
        R"("objectProps":{"a":[],"b":{"y":2,"x":1},"z":1}})");
    EXPECT_EQ(model_test::must_read<PixiCanvasObjectEdit>(written), edit);

    // With no props given, the key is still written, as an empty object and not as null.
    const auto bare = model_test::must_read<PixiCanvasObjectEdit>(object_edit(""));
    EXPECT_NE(json::to_compact(bare.to_json()).find(R"("objectProps":{})"), std::string::npos);
}

std::string request_text(const std::string& sample_frame, const std::string& without = "")
{
    std::string text = R"({"kind":"pixiCanvas","selectionScope":"objects","timelineClipId":"clip-1",)"
                       R"("canvas":{"width":1920,"height":1080},"sampleFrame":)"
        + sample_frame
        + R"(,"sceneId":"intro","sceneName":"Intro","codePath":"code/intro.js","expectedCodeHash":"ab",)"
          R"("summary":"Moved the title","objectEdits":[)"
        + object_edit("") + "]}";
    // Cuts one member out, from its key to the next comma inclusive. This works only for a key
    // that is present, whose first occurrence is the one meant, whose value holds no comma and
    // which is followed by another member. The summary meets all of these; canvas would not, as
    // its value contains a comma.
    if (!without.empty()) {
        const std::string key = "\"" + without + "\":";
        const size_t at = text.find(key);
        const size_t end = text.find(',', at);
        text.erase(at, end - at + 1);
    }
    return text;
}

// The frame is an unsigned 32-bit integer: 4294967295 reads, and one more is an invalid value. The
// array of ten stops before the object edits, which have no default, so it fails with length 10.
const Case visual_edit_request_cases[] = {
    {"a full request", request_text("12"), "ok", "ok"},
    {"the largest frame", request_text("4294967295"), "ok", "ok"},
    {"a frame with a fraction", request_text("12.5"),
        "invalid type: floating point `12.5`, expected u32 at line 1 column 130",
        "invalid type: floating point `12.5`, expected u32"},
    {"a negative frame", request_text("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 128",
        "invalid value: integer `-1`, expected u32"},
    {"a frame past 32 bits", request_text("4294967296"),
        "invalid value: integer `4294967296`, expected u32 at line 1 column 136",
        "invalid value: integer `4294967296`, expected u32"},
    {"no summary", request_text("12", "summary"), "missing field `summary` at line 1 column 428",
        "missing field `summary`"},
    {"an array of ten", R"(["pixiCanvas","objects","c",[1,2],0,"s","S","code/s.js","h","sum"])",
        "invalid length 10, expected struct PixiCanvasVisualEditRequest with 11 elements at line 1 column 66",
        "invalid length 10, expected struct PixiCanvasVisualEditRequest with 11 elements"},
};

TEST(PixiCanvasVisualEditRequest, EachCaseReadsAsTheRulesSayInEveryForm)
{
    model_test::expect_cases<PixiCanvasVisualEditRequest>(visual_edit_request_cases);
}

TEST(PixiCanvasVisualEditRequest, DoublesKeepAFractionAndTheFrameStaysAnInteger)
{
    const auto request = model_test::must_read<PixiCanvasVisualEditRequest>(request_text("12"));
    const std::string written = json::to_compact(request.to_json());
    // Width and height are doubles and gain a .0 on writing, while the frame must stay 12. Printed
    // as 12.0 it would be refused on the next read, as the case with a fraction shows.
    EXPECT_NE(
        written.find(R"("canvas":{"width":1920.0,"height":1080.0},"sampleFrame":12,)"), std::string::npos)
        << written;
    EXPECT_EQ(model_test::must_read<PixiCanvasVisualEditRequest>(written), request);
}

} // namespace
