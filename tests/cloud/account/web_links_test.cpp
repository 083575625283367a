// The cloud's web pages through the real dispatcher: which addresses reach the browser, and in
// which form.

#include "support/headless_harness.h"

#include <gtest/gtest.h>

using test_support::HeadlessHarness;

namespace {

// The address the browser was given, or the command's error text.
std::string outcome(HeadlessHarness& harness, std::string_view command, json::Object args)
{
    json::Object request {{"id", "t"}, {"cmd", command}, {"args", std::move(args)}};
    const auto lines = harness.run(json::to_compact(json::Value(std::move(request))));
    // An error ends the search at once; otherwise the last "url" seen is returned. If neither
    // turns up the result is empty, so a command that silently opens nothing fails the comparison.
    std::string opened;
    for (const auto& line : lines) {
        auto value = json::parse(line).value();
        if (const json::Value* url = value.find("url")) opened = url->as_string();
        if (const json::Value* error = value.find("error")) return error->as_string();
    }
    return opened;
}

} // namespace

TEST(CloudOpenUrl, OnlyAddressesOnTheWebOriginReachTheBrowserInTheirParsedForm)
{
    HeadlessHarness harness; // web base https://kestrovan.app
    const std::string refused = "Refusing to open an untrusted Cloud URL.";
    // Parsing lowers the host, drops the default port 443 and gives an empty path a slash. A
    // backslash counts as a slash, so what follows it is path and the host before it decides. In
    // "/a b/../c" the ".." removes "a b", and the tab vanishes. Scheme, host and port must all
    // match; a user name and password do not matter and are kept. A bare path or port 99999 (above
    // 65535) does not parse, hence the other error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://kestrovan.app/account?tab=usage#top", "https://kestrovan.app/account?tab=usage#top"},
        {"https://kestrovan.app", "https://kestrovan.app/"},
        {"https://kestrovan.app:443/pricing", "https://kestrovan.app/pricing"},
        {"https://KESTROVAN.APP/Docs", "https://kestrovan.app/Docs"},
        {"https://kestrovan.app\\@other.test/x", "https://kestrovan.app/@other.test/x"},
        {"https://kestrovan.app/a b/../c\t?q=\"x\"", "https://kestrovan.app/c?q=%22x%22"},
        {" \x01https://kestrovan.app/x\x1f ", "https://kestrovan.app/x"},
        {"https://user:pw@kestrovan.app/", "https://user:pw@kestrovan.app/"},
        {"https://kestrovan.app:8443/", refused},
        {"http://kestrovan.app/", refused},
        {"https://www.kestrovan.app/", refused},
        {"https://app/", refused},
        {"https://other.test\\@kestrovan.app/", refused},
        {"https://kestrovan.app.evil.test/", refused},
        {"javascript:alert(1)", refused},
        {"/pricing", "Invalid Cloud URL: invalid URL"},
        {"https://kestrovan.app:99999/", "Invalid Cloud URL: invalid URL"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(outcome(harness, "cloud_open_url", {{"url", url}}), expected) << url;
}

TEST(CloudOpenUrl, PricingOpensTheWebBaseFollowedByThePricingAnchor)
{
    HeadlessHarness harness;
    // The web base has no path of its own, so the slash before the anchor comes from parsing.
    EXPECT_EQ(outcome(harness, "cloud_open_pricing", {}), "https://kestrovan.app/#pricing");
}

TEST(CloudOpenUrl, AnUnparsableWebBaseIsReportedAsTheConfigurationsFault)
{
    bridge::AppConfig config = bridge::AppConfig::build();
    // Without a scheme this text is not an absolute URL. It is set before the harness is built,
    // which takes the configuration in its constructor.
    config.cloud_web_base = "kestrovan dot app";
    HeadlessHarness harness(config);
    // The requested address is valid by itself, so the error can come only from the web base.
    EXPECT_EQ(outcome(harness, "cloud_open_url", {{"url", "https://kestrovan.app/"}}),
        "Invalid configured Cloud URL: invalid URL");
    // The pricing address is made from the web base, so it is the address that fails first.
    EXPECT_EQ(outcome(harness, "cloud_open_pricing", {}), "Invalid Cloud URL: invalid URL");
}
