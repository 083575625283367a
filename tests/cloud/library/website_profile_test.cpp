// Reading the download list out of the cloud's website profile: where the records are found, the
// two forms of a record and the order of the list.

#include "cloud/library/website_import.h"
#include "platform/json/reader.h"

#include <gtest/gtest.h>

namespace {

// Every case goes through this helper. The answers are literals in this file, so the parse result
// is taken unchecked, and an error in the returned Result comes from reading the records, not from
// the JSON text.
Result<std::vector<cloud::WebsiteProfileAssetDownload>> downloads(std::string_view answer)
{
    return cloud::website_profile_asset_downloads(json::parse(answer).value());
}

// The logo stands after the images in the JSON text yet is expected at index 0, so the list does
// not follow the order of the keys. The first image is a six-element array and the second an
// object, whose unknown field "extra" must not make it unreadable.
TEST(WebsiteProfileAssetDownloads, TheLogoComesFirstThenTheImagesInOrderInEitherForm)
{
    auto list
        = downloads(R"({"profile":{"images":[)"
                    R"(["@asset:one.png","assets/one.png","https://i.example/1","image/png",1,2],)"
                    R"({"extra":true,"assetRef":"@asset:two.png","path":"assets/two.png",)"
                    R"("serveUrl":"https://i.example/2","mimeType":"image/webp","width":3,"height":4}],)"
                    R"("logo":{"assetRef":"@asset:logo.svg","path":"assets/logo.svg",)"
                    R"("serveUrl":"https://i.example/l","mimeType":"image/svg+xml","width":5,"height":6}}})");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].asset_ref, "@asset:logo.svg");
    EXPECT_EQ((*list)[1].asset_ref, "@asset:one.png");
    EXPECT_EQ((*list)[1].serve_url, "https://i.example/1");
    // In the array form the position decides the field: the trailing 1, 2 are width and height, so
    // the height is 2.
    EXPECT_EQ((*list)[1].height, 2u);
    EXPECT_EQ((*list)[2].mime_type, "image/webp");
}

TEST(WebsiteProfileAssetDownloads, ImagesThatAreNoArrayAreIgnoredAndUnreadableRecordsNameTheirPlace)
{
    struct Case {
        const char* answer;
        // One string serves both outcomes: "0" is compared with the list's size written as text,
        // and anything else with the error, so a case that succeeds where it should fail shows the
        // count it got.
        std::string result; // the error, or the number of records
    };
    const std::vector<Case> cases {
        {R"({"profile":{"images":{"a":1}}})", "0"},
        {R"({"profile":{"images":"none"}})", "0"},
        {R"({"profile":null})", "Website import did not return a profile."},
        {R"([])", "Website import did not return a profile."},
        {R"({"profile":{"logo":["@asset:a.png","assets/a.png","https://i.example/a","image/png",1]}})",
            "Website logo download metadata is invalid: invalid length 5, expected struct "
            "WebsiteProfileAssetDownload with 6 elements"},
        {R"({"profile":{"images":[{"assetRef":"@asset:a.png","path":"assets/a.png","serveUrl":"u",)"
         R"("mimeType":"image/png","width":-1,"height":1}]}})",
            "Website image download metadata is invalid: invalid value: integer `-1`, expected u32"},
        // Reading comes first: a bad handle in the logo loses to an unreadable image.
        {R"({"profile":{"logo":["bad","assets/a.png","u","image/png",1,1],"images":[5]}})",
            "Website image download metadata is invalid: invalid type: integer `5`, expected struct "
            "WebsiteProfileAssetDownload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto list = downloads(c.answer);
        if (list)
            EXPECT_EQ(std::to_string(list->size()), c.result);
        else
            EXPECT_EQ(list.error(), c.result);
    }
}

} // namespace
