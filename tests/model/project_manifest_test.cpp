#include "model/project_manifest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

TEST(ProjectManifest, AMinimalManifestReadsAndWritesBack)
{
    const char* text
        = R"({"schema":"s","name":"n","createdAt":"c","updatedAt":"u",)"
          R"("canvas":{"width":1,"height":2,"background":"#000"},"fps":30,)"
          R"("scenes":[{"id":"a","name":"A","scenePath":"p","codePath":"q","durationFrames":90}]})";
    auto manifest = model::ProjectManifest::from_text(text);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(json::to_compact(manifest->to_json()), text);
}

} // namespace
