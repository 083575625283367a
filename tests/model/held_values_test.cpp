/*
 * Checks that JSON values which a model type stores whole come out with each key once, even when
 * the input repeats a key. Both tests put the same repeating value into a template, read the
 * result as text and as buffered content, and compare the compact output of the stored value with
 * the collapsed form. The parsed form is not in the loops, because a parsed value has already
 * dropped the repeats before a model type sees it.
 */
#include "model/assets_manifest.h"
#include "model/project_asset.h"
#include "model/project_manifest.h"
#include "model/scene_inputs.h"
#include "model/scene_metadata.h"
#include "platform/json/writer.h"
#include "read_forms.h"

#include <gtest/gtest.h>
#include <string>

using model_test::Form;
using model_test::must_read;

namespace {

// A value with a key repeated at two depths, and the same value as a parsed document holds it.
constexpr const char* repeated = R"({"a":1,"b":{"c":1,"c":2},"a":3})";
// The last value wins at the place of the first: "a" becomes 3 but stays ahead of "b", and the
// inner "c" becomes 2.
constexpr const char* collapsed = R"({"a":3,"b":{"c":2}})";

// `text` with every "@" replaced by `value`.
std::string with(std::string_view text, std::string_view value)
{
    // The inserted value is not scanned again. A template may use the marker several times but
    // can't contain a literal "@".
    std::string out;
    for (char c : text) {
        if (c == '@')
            out.append(value);
        else
            out.push_back(c);
    }
    return out;
}

} // namespace

TEST(HeldValues, ValuesHeldWholeKeepEachKeyOnceWhenReadFromTextOrBufferedContent)
{
    // These starts end in a comma and leave the object open, so each read below can append the
    // keys it is about.
    const std::string entry_start
        = R"({"id":"a","handle":"h","path":"p","sha256":"s","mimeType":"m","byteLength":1,)";
    const std::string asset_start
        = R"({"id":"a","handle":"h","name":"n","relativePath":"r","absolutePath":"/r",)"
          R"("mimeType":"m","sizeBytes":1,"sha256":"s",)";
    const std::string metadata_start = R"({"schema":"s","id":"i","name":"n","vibe":"v","createdAt":"c",)"
                                       R"("updatedAt":"u",)";
    for (Form form : {Form::Text, Form::Buffered}) {
        SCOPED_TRACE(static_cast<int>(form));
        // One read covers both an optional member and a value under a free key of `metadata`.
        const auto entry = must_read<model::AssetManifestEntry>(
            with(entry_start + R"("video":@,"metadata":{"k":@}})", repeated), form);
        EXPECT_EQ(json::to_compact(*entry.video), collapsed);
        EXPECT_EQ(json::to_compact(entry.metadata.at("k")), collapsed);

        const auto asset
            = must_read<model::ProjectAsset>(with(asset_start + R"("video":@})", repeated), form);
        EXPECT_EQ(json::to_compact(*asset.video), collapsed);

        // `motionScene` has a member of its own while `tool` lands in `extra`, and both ways in
        // have to collapse the repeats.
        const auto metadata = must_read<model::SceneMetadata>(
            with(metadata_start + R"("motionScene":@,"tool":@})", repeated), form);
        EXPECT_EQ(json::to_compact(*metadata.motion_scene), collapsed);
        EXPECT_EQ(json::to_compact(metadata.extra.at("tool")), collapsed);

        const auto input = must_read<model::AddSceneInput>(
            with(R"({"name":"n","durationFrames":1,"motionScene":@})", repeated), form);
        EXPECT_EQ(json::to_compact(*input.motion_scene), collapsed);
    }
}

TEST(HeldValues, TheManifestsOtherKeysCollapseRepeatsAsAParsedValueDoes)
{
    // Otherwise a load and save of "project.json" would write a repeated key back into the file.
    for (Form form : {Form::Text, Form::Buffered}) {
        SCOPED_TRACE(static_cast<int>(form));
        // The unknown key stands in the canvas and at the top level, since each of the two objects
        // gathers its own extras.
        const auto manifest = must_read<model::ProjectManifest>(
            with(R"({"schema":"s","name":"n","createdAt":"c","updatedAt":"u","canvas":{"width":1,"height":1,)"
                 R"("background":"b","tool":@},"fps":30,"scenes":[],"tool":@})",
                repeated),
            form);
        EXPECT_EQ(json::to_compact(manifest.extra.at("tool")), collapsed);
        EXPECT_EQ(json::to_compact(manifest.canvas.extra.at("tool")), collapsed);
    }
}
