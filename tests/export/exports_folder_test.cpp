// The "exports" folder must stay inside the project even when it is a symbolic link: every kind of
// export refuses a link that leads out, writes nothing there, and follows one that stays inside.

#include "export_harness.h"
#include "platform/crypto.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string>

using export_test::error;
using export_test::Harness;
using export_test::ok;
namespace fs = std::filesystem;

namespace {

std::string png_base64()
{
    // The length is given because the bytes hold zeros: built from the pointer alone, the string
    // would end soon after the 8-byte signature. 8 signature bytes, 8 for the chunk's length and
    // type and 13 of header data make 29.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
    return crypto::base64_encode(std::string_view(bytes));
}

const std::string webm_body = "\x1a\x45\xdf\xa3 and more";

// One export of each kind, answering with its reply.
struct Kind {
    const char* label;
    std::function<bridge::Reply(Harness&)> run;
};

std::vector<Kind> kinds()
{
    return {
        {"export_png",
            [](Harness& h) {
                return h.json_call(
                    "export_png", R"({"fileName":"Still","pngBase64":")" + png_base64() + R"("})");
            }},
        {"save_encoded_export",
            [](Harness& h) {
                return h.raw_call(
                    "save_encoded_export", {{"x-kestrovan-export-name", "clip.webm"}}, webm_body);
            }},
        {"begin_export",
            [](Harness& h) {
                // The script answers the version and encoder queries. For a call that starts with
                // -y, the empty loop leaves the last argument in `out`, so standard input is
                // copied into the file named there. Other calls exit 2.
                h.use_ffmpeg({export_test::write_script(h.home() / "fake-ffmpeg", R"(case "$1" in
-version) echo 'ffmpeg version fake-1'; exit 0 ;;
-hide_banner) printf ' V....D libx264  x264\n'; exit 0 ;;
-y) for out; do :; done; exec cat > "$out" ;;
esac
exit 2
)")
                                  .string(),
                    std::nullopt});
                return h.json_call("begin_export", export_test::request_json("Clip", 30, 64, 36, 6));
            }},
    };
}

} // namespace

TEST(ExportsFolder, ALinkThatLeadsOutOfTheProjectIsRefusedByEveryKindOfExport)
{
    for (const auto& kind : kinds()) {
        Harness h;
        test_support::TempDir outside;
        fs::create_symlink(outside.path(), h.exports());
        EXPECT_EQ(error(kind.run(h)),
            "Project file " + h.exports().string() + " resolves outside the selected project folder.")
            << kind.label;
        // The error text alone would not show that nothing was written before the refusal, so the
        // link's target is checked too.
        EXPECT_TRUE(export_test::files_in(outside.path()).empty()) << kind.label;
    }
}

TEST(ExportsFolder, ALinkToAFolderInsideTheProjectIsFollowed)
{
    for (const auto& kind : kinds()) {
        Harness h;
        fs::create_directories(h.root() / "media" / "out");
        fs::create_symlink("media/out", h.exports());
        auto reply = ok(kind.run(h));
        // A string reply is the path of the finished file. A reply with an id is an open session
        // and gives an empty path, which skips the check below; a reply with neither becomes "(no
        // path)" and fails it.
        const std::string path = reply.is_string() ? reply.as_string() : reply.find("id") ? "" : "(no path)";
        if (!path.empty()) {
            EXPECT_TRUE(path.starts_with((h.root() / "media" / "out").string() + "/"))
                << kind.label << ": " << path;
        }
        // Counted before the cancel below, so for a session this is the file that exists while it
        // is still open.
        EXPECT_EQ(export_test::files_in(h.root() / "media" / "out").size(), 1u) << kind.label;
        if (const json::Value* id = reply.find("id")) {
            EXPECT_EQ(ok(h.json_call("cancel_export", R"({"sessionId":")" + id->as_string() + R"("})")),
                json::Value());
        }
    }
}
