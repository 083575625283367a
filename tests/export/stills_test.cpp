// Still images and front-end-encoded files through the real dispatcher.

#include "export_harness.h"
#include "platform/crypto.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using export_test::error;
using export_test::Harness;
using export_test::ok;
namespace fs = std::filesystem;

namespace {

// The first 24 bytes of a PNG (signature, IHDR length and name, width, height) and a few more.
std::string png(uint32_t width, uint32_t height)
{
    // The explicit length keeps the zero bytes, because a plain literal would end at the first
    // one, right after the signature. Sixteen is 8 signature bytes, 4 of chunk length and 4 of
    // chunk name.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t value : {width, height}) {
        // Most significant byte first, as PNG stores its integers: 64 becomes 00 00 00 40.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(char((value >> shift) & 0xff));
    }
    bytes += std::string("\x08\x06\0\0\0", 5);
    return bytes;
}

// The reply goes back unread, so that a test can pass it to path_reply when it expects success or
// to error when it expects a refusal.
bridge::Reply export_png(Harness& h, std::string file_name, std::string base64)
{
    bridge::Call call;
    call.command = "export_png";
    json::Object args;
    args.push_back("fileName", std::move(file_name));
    args.push_back("pngBase64", std::move(base64));
    call.body = std::move(args);
    return h.call(std::move(call));
}

// Unlike export_png, nothing here is JSON: the name travels in a header and the body is the file's
// own bytes.
bridge::Reply save_encoded(Harness& h, std::string name, std::string body)
{
    return h.raw_call("save_encoded_export", {{"x-kestrovan-export-name", std::move(name)}}, std::move(body));
}

// A reply of another type becomes a text that holds its raw data, so the failed comparison in the
// test shows what came back.
std::string path_reply(const bridge::Reply& reply)
{
    auto value = ok(reply);
    return value.is_string() ? value.as_string() : "(not a text: " + reply.data + ")";
}

// The literal is split after \x18 because the f of ftyp is a hex digit and would be read as part
// of the escape. The length, 4 + 8 + 4, keeps the zero bytes at both ends.
const std::string mp4_body = std::string("\0\0\0\x18"
                                         "ftypisom\0\0\0\0",
    16);
const std::string still_webm_body = "\x1a\x45\xdf\xa3";

} // namespace

TEST(ExportPng, WritesTheDecodedImageUnderAFreeSafeNameWithOwnerOnlyMode)
{
    Harness h;
    const std::string image = png(64, 36);
    const std::string encoded = crypto::base64_encode(image);
    // The three exports share one directory, so their order matters: this one takes my-clip.png,
    // and the next, whose name has the same stem, gets the suffix -2.
    EXPECT_EQ(path_reply(export_png(h, "My Clip.png", encoded)), (h.exports() / "my-clip.png").string());
    EXPECT_EQ(path_reply(export_png(h, "My Clip", "data:image/png;base64," + encoded)),
        (h.exports() / "my-clip-2.png").string());
    // The parent step in the name is dropped, so the file still lands inside the exports
    // directory.
    EXPECT_EQ(path_reply(export_png(h, "../clip", encoded)), (h.exports() / "clip.png").string());
    EXPECT_EQ(test_support::read_text(h.exports() / "my-clip-2.png"), image);
    struct stat info { };
    ASSERT_EQ(::stat((h.exports() / "clip.png").c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ExportPng, RefusesPayloadsThatAreNotBase64OfAPngWithPositiveDimensions)
{
    Harness h;
    const std::string not_png = "Frame payload is not a PNG image with an IHDR header.";
    struct Case {
        std::string base64;
        std::string error;
    };
    std::string wrong_chunk = png(1, 1);
    wrong_chunk[12] = 'i';
    // Cutting at 23 bytes leaves the header one byte short of the end of the height. The
    // upper-case DATA: prefix is not stripped, so its colon, code 58 at offset 4, reaches the
    // decoder and is reported there.
    const Case cases[] = {
        {"data:image/png;base64,", not_png},
        {crypto::base64_encode(png(1, 1).substr(0, 8)), not_png},
        {crypto::base64_encode(png(1, 1).substr(0, 23)), not_png},
        {crypto::base64_encode(wrong_chunk), not_png},
        {crypto::base64_encode(png(0, 36)), "PNG dimensions must be positive."},
        {crypto::base64_encode(png(64, 0)), "PNG dimensions must be positive."},
        {"DATA:image/png;base64," + crypto::base64_encode(png(1, 1)),
            "Invalid PNG base64 payload: Invalid symbol 58, offset 4."},
        {"iVBO Rw0K", "Invalid PNG base64 payload: Invalid symbol 32, offset 4."},
        {"iVBORw0", "Invalid PNG base64 payload: Invalid padding"},
        {"iVBORw0K-_==", "Invalid PNG base64 payload: Invalid symbol 45, offset 8."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(export_png(h, "clip", c.base64)), c.error) << c.base64;
    // The cases share one harness, so a single refused payload that created the directory would
    // show here.
    EXPECT_FALSE(fs::exists(h.exports()));
}

TEST(ExportPng, TheSizeLimitIsCheckedAfterTheProjectAndBeforeDecoding)
{
    Harness h;
    // Exactly at the limit, with a character base64 does not have. The decoder's complaint about
    // symbol 33 proves that the size check let this length through.
    std::string at_limit(180'000'000, '!');
    std::string over_limit(180'000'001, 'A');
    EXPECT_EQ(
        error(export_png(h, "clip", at_limit)), "Invalid PNG base64 payload: Invalid symbol 33, offset 0.");
    EXPECT_EQ(error(export_png(h, "clip", over_limit)), "PNG payload is larger than the 180 MB IPC limit.");
    *h.app().state().project_root.lock().value() = std::nullopt;
    // The same oversized payload now gets the project error, which shows that the project is
    // looked up before the length.
    EXPECT_EQ(error(export_png(h, "clip", std::move(over_limit))), "Open or create a project first.");
}

TEST(SaveEncodedExport, StoresTheBodyUnderTheSafeStemOfTheWholeHeaderValue)
{
    Harness h;
    struct Case {
        std::string name;
        std::string body;
        std::string file;
    };
    // Rows build on the files of earlier rows: clip.mp4 is taken by the first, so later names with
    // that stem become clip-2 and clip-3. An upper-case extension is not cut off but stays in the
    // stem, and an empty stem falls back to kestrovan.
    const Case cases[] = {
        {"Clip.mp4", mp4_body, "clip.mp4"},
        {"Clip.MP4", mp4_body, "clipmp4.mp4"},
        {"Clip.mp4", mp4_body, "clip-2.mp4"},
        {".webm", still_webm_body, "kestrovan.webm"},
        {"clip.WEBM", still_webm_body, "clipwebm.webm"},
        {"../../clip.mp4", mp4_body, "clip-3.mp4"},
        {"take.mov", mp4_body, "take.mov"},
        {"loop.gif", "GIF89a;", "loop.gif"},
        {"old.gif", "GIF87a", "old.gif"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_reply(save_encoded(h, c.name, c.body)), (h.exports() / c.file).string()) << c.name;
        EXPECT_EQ(test_support::read_text(h.exports() / c.file), c.body) << c.name;
    }
}

TEST(SaveEncodedExport, ChecksTheRequestBeforeTheProjectAndWritesNothingOnRefusal)
{
    Harness h;
    *h.app().state().project_root.lock().value() = std::nullopt;
    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    // No project is open, yet the faulty requests get their own errors. The last row, with 176
    // letters where the first has 177, passes the request checks and so is the one to reach the
    // project error.
    const Case cases[] = {
        {std::string(177, 'a') + ".mp4", mp4_body, "Encoded export is missing a valid file name."},
        {"clip", mp4_body, "Encoded exports must use MP4, MOV, WebM, or GIF."},
        {"clip.", mp4_body, "Encoded exports must use MP4, MOV, WebM, or GIF."},
        {"clip.mkv", mp4_body, "Encoded exports must use MP4, MOV, WebM, or GIF."},
        {"clip.mp4", "", "Encoded export is empty or exceeds the 1.5 GB desktop limit."},
        {"clip.mp4", mp4_body.substr(0, 11), "Encoded export is not a valid mp4 file."},
        {"clip.gif", "GIF88a", "Encoded export is not a valid gif file."},
        {"clip.webm", "\x1a\x45\xdf", "Encoded export is not a valid webm file."},
        {std::string(176, 'a') + ".mp4", mp4_body, "Open or create a project first."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(save_encoded(h, c.name, c.body)), c.error) << c.name;
    EXPECT_FALSE(fs::exists(h.exports()));
}

TEST(SaveEncodedExport, AnExportsPathThatIsAFileIsReportedAndNothingIsWritten)
{
    Harness h;
    // A plain file now sits where the exports directory belongs, so creating the directory fails
    // with error 17, file exists.
    test_support::write_text(h.exports(), "in the way");
    EXPECT_EQ(error(save_encoded(h, "clip.webm", still_webm_body)),
        "Could not create exports directory " + h.exports().string() + ": File exists (os error 17)");
}
