/*
 * Runs the URL parser, the form codec and the loopback check against tables of cases. The URL and
 * form tables are JSON files read through fixture_table(); each parsed URL is turned into JSON by
 * table_form() and compared with the expected entry as compact text. The loopback cases are listed
 * in the test itself.
 */
#include "platform/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/web_url.h"
#include "support/files.h"

#include <gtest/gtest.h>

namespace {

// The URL as the table writes it (web_url_cases.test.mjs checks the table against Node's URL).
json::Value table_form(const web_url::WebUrl& url)
{
    // A missing host or port becomes null, which keeps a URL without a host apart from one whose
    // host is empty.
    return json::Object {
        {"scheme", url.scheme},
        {"username", url.username},
        {"password", url.password},
        {"host", url.host ? json::Value(*url.host) : json::Value()},
        {"port", url.port ? json::Value(unsigned(*url.port)) : json::Value()},
        {"hasQuery", url.has_query},
        {"hasFragment", url.has_fragment},
        {"href", web_url::serialize(url)},
    };
}

// A table of cases under tests/fixtures/url; an empty array when it cannot be read (after a
// test failure).
json::Array fixture_table(std::string_view name)
{
    auto text = files::read_file(
        std::string(KESTROVAN_TEST_FIXTURES "/url/") + std::string(name), test_support::max_read_bytes);
    EXPECT_TRUE(text) << text.error();
    // A read error is carried into the parse result, so both expectations report it; neither stops
    // the test, but the caller's size check does.
    auto cases = text ? json::parse(*text) : Result<json::Value>(fail(text.error()));
    EXPECT_TRUE(cases) << cases.error();
    return cases && cases->is_array() ? cases->as_array() : json::Array {};
}

} // namespace

TEST(WebUrl, EveryCaseOfTheUrlTableReadsAsABrowserReadsIt)
{
    const json::Array cases = fixture_table("web_url_cases.json");
    // Without a minimum size, an empty table would skip the loop and pass.
    ASSERT_GT(cases.size(), 50u);
    for (const json::Value& entry : cases) {
        const std::string& input = entry.find("input")->as_string();
        const json::Value& expected = *entry.find("expected");
        auto url = web_url::parse(input);
        // A null expectation means the input must be refused. The message reads *url only when the
        // check fails, that is, when there is a URL to print.
        if (expected.is_null()) {
            EXPECT_FALSE(url) << json::quote_json(input) << " parsed as "
                              << json::to_compact(table_form(*url));
            continue;
        }
        ASSERT_TRUE(url) << json::quote_json(input) << ": " << url.error();
        EXPECT_EQ(json::to_compact(table_form(*url)), json::to_compact(expected)) << json::quote_json(input);
    }
}

TEST(WebUrl, EveryFormUrlencodedCaseReadsAndWritesAsABrowserDoes)
{
    const json::Array cases = fixture_table("form_urlencoded_cases.json");
    ASSERT_GT(cases.size(), 10u);
    for (const json::Value& entry : cases) {
        const std::string& input = entry.find("input")->as_string();
        web_url::FormPairs expected;
        for (const json::Value& pair : entry.find("pairs")->as_array())
            expected.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
        EXPECT_EQ(web_url::parse_form_urlencoded(input), expected) << json::quote_json(input);
        // The written text has its own column because different inputs can decode to the same
        // pairs, so it need not equal the input.
        EXPECT_EQ(web_url::serialize_form_urlencoded(expected), entry.find("serialized")->as_string())
            << json::quote_json(input);
    }
}

TEST(WebUrl, OnlyHostsOfThisMachinesLoopbackInterfaceCountAsLoopback)
{
    // The whole host must match, with localhost in lower case and IPv6 in brackets. An IPv4
    // address needs four decimal parts starting with 127, so 127.0.0 and 127.0.0.1.evil.example
    // both fail.
    const struct {
        std::string_view host;
        bool loopback;
    } cases[] = {{"localhost", true}, {"[::1]", true}, {"127.0.0.1", true}, {"127.255.255.254", true},
        {"127.1.2.3", true}, {"", false}, {"LOCALHOST", false}, {"localhost.", false},
        {"localhost.example", false}, {"::1", false}, {"[::2]", false}, {"128.0.0.1", false},
        {"10.0.0.1", false}, {"126.255.255.255", false}, {"127.0.0.1.evil.example", false},
        {"127.0.0", false}, {"0x7f.0.0.1", false}, {"127.0.0.1:80", false}};
    for (const auto& c : cases)
        EXPECT_EQ(web_url::is_loopback_host(c.host), c.loopback) << json::quote_json(c.host);
}
