/*
 * Tests how the assets offered to a writer are cut down to three fields and narrowed to the paths
 * a user mentioned. JSON text is parsed, passed to the filter and compared in compact form. A
 * second test covers the cleaning of the mentioned paths.
 */
#include "ai/records/mentioned_asset_path_list.h"
#include "ai/writer/writer_asset_context.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace {

// A parse error is recorded as a failure and a null value is returned, so the caller can go on
// without reading an empty result.
json::Value parse(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json::Value();
}

const char* const assets = R"([
    {"handle":"logo","path":"assets/logo.png","mimeType":"image/png","sizeBytes":2048,"mentioned":true},
    {"handle":"clip","path":"assets/Clip.mp4","mimeType":"video/mp4","sizeBytes":9,"mentioned":false},
    {"handle":"odd","path":7,"mimeType":"image/png"},
    {"handle":"bare"},
    "not an object",
    {"handle":"logo-copy","path":"assets/logo.png","mimeType":"image/png"}])";

// With no filter, each entry yields the same three keys, even the bare string. Missing values
// become null, the numeric path stays a number, and other fields are dropped.
const char* const every_asset = R"([{"handle":"logo","path":"assets/logo.png","mimeType":"image/png"},)"
                                R"({"handle":"clip","path":"assets/Clip.mp4","mimeType":"video/mp4"},)"
                                R"({"handle":"odd","path":7,"mimeType":"image/png"},)"
                                R"({"handle":"bare","path":null,"mimeType":null},)"
                                R"({"handle":null,"path":null,"mimeType":null},)"
                                R"({"handle":"logo-copy","path":"assets/logo.png","mimeType":"image/png"}])";

TEST(WriterAssetContext, FiltersTheAvailableAssetsByTheMentionedPaths)
{
    struct Case {
        const char* mentioned;
        const char* available;
        std::string expected;
    };
    // Mentions without a usable string mean no filter, but a usable path that matches nothing
    // gives an empty list. Paths are trimmed and compared by exact case. A repeated mention does
    // not repeat an asset, while two assets with the same path both stay.
    const std::vector<Case> cases = {
        {"null", assets, every_asset},
        {R"({"path":"assets/logo.png"})", assets, every_asset},
        {"[]", assets, every_asset},
        {R"(["  ", "", 5, null, {"a":1}])", assets, every_asset},
        {R"(["assets/none.png"])", assets, "[]"},
        {R"(["assets/clip.mp4"])", assets, "[]"},
        {R"(["  assets/Clip.mp4\n"])", assets,
            R"([{"handle":"clip","path":"assets/Clip.mp4","mimeType":"video/mp4"}])"},
        {R"(["assets/logo.png", "assets/logo.png"])", assets,
            R"([{"handle":"logo","path":"assets/logo.png","mimeType":"image/png"},)"
            R"({"handle":"logo-copy","path":"assets/logo.png","mimeType":"image/png"}])"},
        {"[]", R"({"handle":"logo"})", "[]"},
        {R"(["a"])", "null", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentioned);
        const auto result = ai::compact_writer_asset_context(parse(c.available), parse(c.mentioned));
        EXPECT_EQ(json::to_compact(json::Value(result)), c.expected);
    }
}

TEST(MentionedAssetPathList, KeepsTrimmedNonEmptyStringsInOrderWithRepeats)
{
    // The JSON parser decodes the escapes. Trimming covers the wide and no-break spaces too, and
    // the lone tab ends up empty and is dropped.
    EXPECT_EQ(
        ai::mentioned_asset_path_list(parse(R"([" a.png ", 3, "", "\u3000b.png\u00a0", "a.png", "\t"])")),
        (std::vector<std::string> {"a.png", "b.png", "a.png"}));
    // A bare string is not treated as a list of one.
    EXPECT_TRUE(ai::mentioned_asset_path_list(parse(R"("a.png")")).empty());
    EXPECT_TRUE(ai::mentioned_asset_path_list(parse("null")).empty());
}

} // namespace
