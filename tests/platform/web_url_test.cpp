#include "platform/files.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/web_url.h"

#include <gtest/gtest.h>

namespace {

// The URL as the table writes it (web_url_cases.test.mjs checks the table against Node's URL).
json::Value table_form(const web_url::WebUrl& url)
{
    return json::Object {
        {"scheme", url.scheme},
        {"username", url.username},
        {"password", url.password},
        {"host", url.host ? json::Value(*url.host) : json::Value()},
        {"port", url.port ? json::Value(unsigned(*url.port)) : json::Value()},
        {"hasQuery", url.has_query},
        {"hasFragment", url.has_fragment},
    };
}

} // namespace

TEST(WebUrl, EveryCaseOfTheUrlTableReadsAsABrowserReadsIt)
{
    auto text = files::read_file(KESTROVAN_TEST_FIXTURES "/url/web_url_cases.json");
    ASSERT_TRUE(text) << text.error();
    auto cases = json::parse(*text);
    ASSERT_TRUE(cases) << cases.error();
    ASSERT_GT(cases->as_array().size(), 50u);
    for (const json::Value& entry : cases->as_array()) {
        const std::string& input = entry.find("input")->as_string();
        const json::Value& expected = *entry.find("expected");
        auto url = web_url::parse(input);
        if (expected.is_null()) {
            EXPECT_FALSE(url) << json::quote_json(input) << " parsed as "
                              << json::to_compact(table_form(*url));
            continue;
        }
        ASSERT_TRUE(url) << json::quote_json(input) << ": " << url.error();
        EXPECT_EQ(json::to_compact(table_form(*url)), json::to_compact(expected)) << json::quote_json(input);
    }
}
