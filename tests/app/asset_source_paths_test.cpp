// The source paths of import_assets and read_source_asset_bytes come from the page: each must name
// exactly the file it spells.

#include "platform/json/writer.h"
#include "project/active.h"
#include "support/asset_project.h"
#include "support/headless_harness.h"

#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(ImportAssets, ASourcePathHoldingANulByteIsRefusedAndNothingIsImported)
{
    test_support::HeadlessHarness h;
    const fs::path root = h.home() / "project";
    test_support::write_project_json(root);
    // import_assets needs an active project, so a failed activation ends the test here instead of
    // giving a misleading error later.
    auto opened = project::activate_project(h.app(), h.state().project_root, root);
    ASSERT_TRUE(opened) << opened.error();
    // The file before the NUL byte exists: cut at the byte, the path would import it.
    const fs::path picked = h.home() / "picked" / "logo.png";
    test_support::draw_image(picked, 4, 4);
    // The s suffix makes a std::string that keeps the NUL. Appending a plain literal would stop at
    // once and leave the valid path of the image.
    const std::string source = picked.string() + "\0.txt"s;

    const std::string args = R"({"sourcePaths":[)" + json::quote_json(source) + "]}";
    const json::Value reply = h.reply_line("import_assets", std::string_view(args));
    const json::Value* error = reply.find("error");
    ASSERT_TRUE(error && error->is_string()) << json::to_compact(reply);
    // The message shows the NUL as the two characters \0 and keeps the .txt behind it, so the full
    // path must have survived the JSON round trip.
    EXPECT_EQ(error->as_string(),
        "Could not open selected asset " + picked.string() + "\\0.txt: path contains a NUL byte");
    EXPECT_FALSE(fs::exists(root / "assets" / "logo.png"));
}

TEST(ReadSourceAssetBytes, APathHoldingANulByteIsRefusedInsteadOfReadingTheFileBeforeIt)
{
    test_support::HeadlessHarness h;
    const fs::path picked = h.home() / "picked" / "logo.png";
    // This content must never be returned: a path cut at the NUL byte would open exactly this
    // file.
    test_support::write_bytes(picked, "not the file asked for");
    const std::string path = picked.string() + "\0.txt"s;

    const std::string args = R"({"path":)" + json::quote_json(path) + "}";
    const json::Value reply = h.reply_line("read_source_asset_bytes", std::string_view(args));
    const json::Value* error = reply.find("error");
    // A successful read would have no "error" field, so the test stops here and prints the reply
    // before the pointer is used.
    ASSERT_TRUE(error && error->is_string()) << json::to_compact(reply);
    EXPECT_EQ(error->as_string(),
        "Could not open source asset " + picked.string() + "\\0.txt: path contains a NUL byte");
}
