/*
 * Tests how front-end files embedded in the program are found by request path, unpacked and served
 * with a content type and, for pages, a content security policy. Some tests read the real table
 * and compare it with the source folder on disk; others build small tables with TestTable, which
 * compresses its files as it is constructed. Pages are checked together with their policy, because
 * the nonces written into a page and the digests of the scripts must turn up again as sources in
 * the policy. A TestTable has to live as long as the assets taken from it are used.
 */
#include "platform/compress.h"
#include "platform/crypto.h"
#include "shell/assets/assets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

// The directives are joined by "; " with none after the last; the count of semicolons and the
// search for "; font-src" below depend on this.
const std::string expected_policy = "default-src 'self'; "
                                    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:5174 "
                                    "ws://127.0.0.1:5174; "
                                    "img-src 'self' asset: http://asset.localhost data: blob:; "
                                    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
                                    "script-src 'self' 'unsafe-eval'; "
                                    "font-src 'self' data: https://fonts.gstatic.com; "
                                    "object-src 'none'; frame-src 'none'; base-uri 'none'";

std::string read_file(const fs::path& file)
{
    // Binary mode keeps line ends as they are, since the result is compared byte for byte. A file
    // that cannot be opened gives an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the digest as the policy writes it, in single quotes and with its algorithm in front. The
// base64 text of a 32-byte hash has 44 characters, so the result has 8 + 44 + 1 = 53.
std::string digest_of(std::string_view bytes)
{
    return "'sha256-" + crypto::base64_encode(crypto::sha256(bytes)) + "'";
}

// The directive's sources, split at blanks; empty when the policy lacks it.
std::vector<std::string> sources_of(const std::string& policy, const std::string& directive)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    // After the last directive end is policy.size(), so start becomes size + 2 and the loop ends
    // before substr could be called with a start past the end.
    while (start <= policy.size()) {
        std::size_t end = policy.find("; ", start);
        if (end == std::string::npos) end = policy.size();
        std::istringstream part(policy.substr(start, end - start));
        std::string name;
        part >> name;
        if (name == directive) {
            for (std::string word; part >> word;)
                words.push_back(word);
            return words;
        }
        start = end + 2;
    }
    return words;
}

// A small table built at run time, for the cases the real front end does not have.
using TableFiles = std::vector<std::pair<std::string, std::string>>;

// Holds the bytes that its EmbeddedFile views point into, so it is neither copied nor moved.
class TestTable {
public:
    // Takes each file as a key and its plain bytes; the recorded size is that of the plain bytes,
    // not of the compressed ones.
    explicit TestTable(TableFiles files, std::vector<std::string> digests = {})
        : m_digest_texts(std::move(digests))
    {
        for (auto& [key, bytes] : files) {
            auto compressed = compression::brotli_compress(
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 5);
            EXPECT_TRUE(compressed.has_value());
            m_keys.push_back(key);
            m_compressed.emplace_back(compressed->begin(), compressed->end());
            m_sizes.push_back(bytes.size());
        }
        // Views are made only once all strings are in place: a growing vector moves its strings,
        // and a short string keeps its characters inside itself, so a view taken earlier could
        // dangle.
        for (std::size_t i = 0; i < m_keys.size(); ++i)
            m_files.push_back({m_keys[i], m_compressed[i], m_sizes[i]});
        for (const std::string& digest : m_digest_texts)
            m_digests.emplace_back(digest);
    }
    // Deleting the copy operations also keeps the compiler from declaring moves. A copy's views
    // would still point into the strings of the table it came from.
    TestTable(const TestTable&) = delete;
    TestTable& operator=(const TestTable&) = delete;
    app::EmbeddedAssets assets() const { return {m_files, m_digests}; }

private:
    std::vector<std::string> m_keys;
    std::vector<std::string> m_compressed;
    std::vector<std::size_t> m_sizes;
    std::vector<std::string> m_digest_texts;
    std::vector<app::EmbeddedFile> m_files;
    std::vector<std::string_view> m_digests;
};

// The length is given because the bytes contain NULs: without it the string would end after the
// first 8 of its 16 bytes.
const std::string png_bytes = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

// Returning a TestTable by value works although it cannot be moved, because it is built directly
// in the caller's variable. Some entries exist for one case: /misnamed.svg holds PNG bytes,
// /screenshot.bin is a PNG under another extension, /100%.txt has a bare percent sign, and the
// last key is the UTF-8 form of U+FFFD, the replacement character.
TestTable sample_site()
{
    return TestTable(TableFiles {
        {"/index.html", "<!doctype html><title>page</title>"},
        {"/docs.html", "<!doctype html><title>docs</title>"},
        {"/guide/index.html", "<!doctype html><title>guide</title>"},
        {"/assets/logo-z4MGZo-8.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/assets/index-CaHVvURI.js", "export const a = 1;\n"},
        {"/assets/index-DnJO2-pq.css", "body { margin: 0 }\n"},
        {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", std::string("wOF2\0\1\0\0", 8)},
        {"/assets/old.woff", std::string("wOFF\0\1\0\0", 8)},
        {"/canonical-motion-v1/project.json", "{\"schema\": \"x\",\n  \"fps\": 30}\n"},
        {"/canonical-motion-v1/assets/parity-triangle.glb", std::string("glTF\2\0\0\0", 8)},
        {"/canonical-motion-v1/expected-snapshot.sha256", "0123abcd\n"},
        {"/screenshot.bin", png_bytes},
        {"/picture.jpg", "\xFF\xD8\xFF\xE0"},
        {"/anim.gif", "GIF89a\1\0"},
        {"/photo.webp", "RIFF\0\0\0\0WEBPVP8 "},
        {"/readme.txt", "plain words\n"},
        {"/misnamed.svg", png_bytes},
        {"/data.unknown", "some text"},
        {"/100%.txt", "percent"},
        {"/\xEF\xBF\xBD.txt", "replaced"},
    });
}

TEST(ContentSecurityPolicy, IsTheNineDirectivesWithOurOrigins)
{
    // A page without nonces or digests gets the policy as it is.
    const std::string policy = app::policy_for_page({}, {});
    EXPECT_EQ(policy, expected_policy);
    EXPECT_EQ(policy.size(), 363u);
    EXPECT_EQ(std::ranges::count(policy, ';'), 8);
}

TEST(ContentSecurityPolicy, PagePolicyAddsNoncesThenDigestsToTheirDirectives)
{
    const std::vector<std::string_view> digests = {"'sha256-one'", "'sha256-two'"};
    // The first list holds script nonces, the second style nonces: 11 and 12 go to script-src and
    // 13 to style-src, behind the fixed sources. The digests follow the nonces in script-src only.
    const std::string policy = app::policy_for_page({{11, 12}, {13}}, digests);
    EXPECT_EQ(sources_of(policy, "script-src"),
        (std::vector<std::string> {
            "'self'", "'unsafe-eval'", "'nonce-11'", "'nonce-12'", "'sha256-one'", "'sha256-two'"}));
    EXPECT_EQ(sources_of(policy, "style-src"),
        (std::vector<std::string> {
            "'self'", "'unsafe-inline'", "https://fonts.googleapis.com", "'nonce-13'"}));
    // Everything else stays as it was.
    std::string without = policy;
    // Each added run is cut out with its leading blank, which must leave the plain policy. If a
    // run is missing, find returns npos and erase throws, which fails the test.
    for (const std::string extra : {" 'nonce-11' 'nonce-12' 'sha256-one' 'sha256-two'", " 'nonce-13'"})
        without.erase(without.find(extra), extra.size());
    EXPECT_EQ(without, expected_policy);
    EXPECT_EQ(app::policy_for_page({}, {}), expected_policy);
}

TEST(EmbeddedTable, HoldsEveryFileOfTheFrontEndSourceByteForByte)
{
    std::map<std::string, std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(KESTROVAN_EDITOR_SOURCE))
        if (entry.is_regular_file())
            expected["/" + entry.path().lexically_relative(KESTROVAN_EDITOR_SOURCE).generic_string()]
                = read_file(entry.path());
    ASSERT_FALSE(expected.empty());

    std::vector<std::string> keys;
    for (const app::EmbeddedFile& file : app::embedded_files()) {
        keys.emplace_back(file.key);
        const auto served = app::serve_embedded(file.key);
        ASSERT_TRUE(served.has_value()) << served.error();
        EXPECT_EQ(served->key, file.key);
        // The page itself passes this comparison only while its source has no nonce placeholders,
        // since serving replaces those.
        EXPECT_EQ(served->bytes, expected[std::string(file.key)]) << file.key;
        EXPECT_EQ(served->bytes.size(), file.size);
    }
    std::vector<std::string> expected_keys;
    for (const auto& [key, bytes] : expected)
        expected_keys.push_back(key);
    EXPECT_EQ(keys, expected_keys); // sorted, each once
}

TEST(EmbeddedTable, HasOneDigestOfTheServedBytesForEveryScript)
{
    // A multiset, because two scripts with equal bytes share one digest and must then be listed
    // twice.
    std::multiset<std::string> expected;
    for (const app::EmbeddedFile& file : app::embedded_files())
        if (file.key.ends_with(".js")) expected.insert(digest_of(app::serve_embedded(file.key)->bytes));
    ASSERT_GE(expected.size(), 3u);

    std::multiset<std::string> actual;
    for (const std::string_view digest : app::embedded_script_digests()) {
        EXPECT_EQ(digest.size(), 53u);
        EXPECT_TRUE(digest.starts_with("'sha256-") && digest.ends_with("'")) << digest;
        // Skips the 8 characters up to and including the hyphen and takes the 44 of base64,
        // leaving out the closing quote.
        const auto raw = crypto::base64_decode(digest.substr(8, 44));
        ASSERT_TRUE(raw.has_value()) << digest;
        EXPECT_EQ(raw->size(), 32u);
        actual.emplace(digest);
    }
    EXPECT_EQ(actual, expected);
}

TEST(ServeEmbedded, RequestPathsOfTheFrontEndFindTheirFiles)
{
    // Several spellings lead to one file: a missing leading slash is supplied, a trailing one
    // ignored, and %2E read as a dot. /index finds /index.html through the added extension, while
    // /projects/42 matches no file and gets the page.
    const struct {
        std::string_view path;
        std::string_view key;
        std::string_view type;
    } cases[] = {
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/index.html", "/index.html", "text/html; charset=utf-8"},
        {"index.html", "/index.html", "text/html; charset=utf-8"},
        {"/index", "/index.html", "text/html; charset=utf-8"},
        {"/projects/42", "/index.html", "text/html; charset=utf-8"},
        {"/projects/42/", "/index.html", "text/html; charset=utf-8"},
        {"/app.js", "/app.js", "text/javascript; charset=utf-8"},
        {"/app.js/", "/app.js", "text/javascript; charset=utf-8"},
        {"/app%2Ejs", "/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "/style.css", "text/css; charset=utf-8"},
        {"/logo.svg", "/logo.svg", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        const auto served = app::serve_embedded(c.path);
        ASSERT_TRUE(served.has_value()) << c.path << ": " << served.error();
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
        // Only HTML gets a policy, judged by the key that was found: /projects/42 has one because
        // it ends up at /index.html.
        EXPECT_EQ(served->content_security_policy.has_value(), c.key.ends_with(".html")) << c.path;
    }
}

TEST(ServeEmbedded, ThePageCarriesThePolicyWithEveryScriptDigest)
{
    const auto served = app::serve_embedded("/");
    ASSERT_TRUE(served.has_value()) << served.error();
    ASSERT_TRUE(served->content_security_policy.has_value());
    EXPECT_EQ(served->bytes, read_file(fs::path(KESTROVAN_EDITOR_SOURCE) / "index.html"));

    std::string expected = expected_policy;
    std::string digests;
    for (const std::string_view digest : app::embedded_script_digests())
        digests += " " + std::string(digest);
    // In the policy font-src comes right after script-src, so text inserted before its separator
    // lands at the end of the script sources.
    expected.insert(expected.find("; font-src"), digests);
    EXPECT_EQ(*served->content_security_policy, expected);

    const auto scripts = std::ranges::count_if(
        app::embedded_files(), [](const app::EmbeddedFile& file) { return file.key.ends_with(".js"); });
    const std::vector<std::string> script_src = sources_of(*served->content_security_policy, "script-src");
    EXPECT_EQ(
        std::ranges::count_if(script_src, [](const std::string& s) { return s.starts_with("'sha256-"); }),
        scripts);
}

TEST(ServeEmbedded, FallsBackToHtmlThenIndexThenThePage)
{
    const TestTable table = sample_site();
    const struct {
        std::string_view path;
        std::string_view key;
    } cases[] = {
        {"/docs", "/docs.html"},
        {"/docs/", "/docs.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/guide/index", "/guide/index.html"},
        {"/assets/missing.js", "/index.html"},
        {"//", "/index.html"},
        {"/assets/logo%2Dz4MGZo%2D8.svg", "/assets/logo-z4MGZo-8.svg"},
        {"/assets/logo%2dz4MGZo-8.svg", "/assets/logo-z4MGZo-8.svg"},
        {"/100%25.txt", "/100%.txt"},
        {"/100%.txt", "/100%.txt"},
        {"/%FF.txt", "/\xEF\xBF\xBD.txt"},
        {"/%C3.txt", "/\xEF\xBF\xBD.txt"},
    };
    for (const auto& c : cases) {
        const auto served = app::serve_embedded(table.assets(), c.path);
        ASSERT_TRUE(served.has_value()) << c.path << ": " << served.error();
        EXPECT_EQ(served->key, c.key) << c.path;
    }
}

TEST(ServeEmbedded, ContentTypesComeFromKnownBytesElseFromTheExtension)
{
    const TestTable table = sample_site();
    // Known leading bytes win for /screenshot.bin, which is served as PNG. They do not win for
    // /misnamed.svg, whose PNG bytes are still served as SVG. An unknown extension gives
    // application/octet-stream even where the content is plain text, as in /data.unknown.
    const struct {
        std::string_view key;
        std::string_view type;
    } cases[] = {
        {"/assets/logo-z4MGZo-8.svg", "image/svg+xml"},
        {"/misnamed.svg", "image/svg+xml"},
        {"/assets/index-CaHVvURI.js", "text/javascript; charset=utf-8"},
        {"/assets/index-DnJO2-pq.css", "text/css; charset=utf-8"},
        {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "font/woff2"},
        {"/assets/old.woff", "font/woff"},
        {"/canonical-motion-v1/project.json", "application/json"},
        {"/canonical-motion-v1/assets/parity-triangle.glb", "model/gltf-binary"},
        {"/canonical-motion-v1/expected-snapshot.sha256", "text/plain; charset=utf-8"},
        {"/screenshot.bin", "image/png"},
        {"/picture.jpg", "image/jpeg"},
        {"/anim.gif", "image/gif"},
        {"/photo.webp", "image/webp"},
        {"/readme.txt", "text/plain; charset=utf-8"},
        {"/data.unknown", "application/octet-stream"},
        {"/docs.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto served = app::serve_embedded(table.assets(), c.key);
        ASSERT_TRUE(served.has_value()) << c.key << ": " << served.error();
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->content_type, c.type) << c.key;
        EXPECT_EQ(served->content_security_policy.has_value(), c.key.ends_with(".html")) << c.key;
    }
}

TEST(ServeEmbedded, JsonIsServedUnchanged)
{
    const TestTable table = sample_site();
    const auto served = app::serve_embedded(table.assets(), "/canonical-motion-v1/project.json");
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->bytes, "{\"schema\": \"x\",\n  \"fps\": 30}\n");
    EXPECT_FALSE(served->content_security_policy.has_value());
}

TEST(ServeEmbedded, EveryNoncePlaceholderGetsAFreshNumberAndASourceOfItsKind)
{
    const std::string page = "<script nonce=\"__KESTROVAN_SCRIPT_NONCE__\">a()</script>"
                             "<script nonce=\"__KESTROVAN_SCRIPT_NONCE__\">b()</script>"
                             "<style nonce=\"__KESTROVAN_STYLE_NONCE__\">p{}</style>";
    const TestTable table(TableFiles {{"/index.html", page}}, {"'sha256-AAAA'"});

    // Declared outside the loop, so a nonce that returns in the second response is caught as well
    // as one repeated within a page.
    std::set<std::string> seen;
    for (int response = 0; response < 2; ++response) {
        const auto served = app::serve_embedded(table.assets(), "/");
        ASSERT_TRUE(served.has_value()) << served.error();
        ASSERT_TRUE(served->content_security_policy.has_value());
        EXPECT_EQ(served->bytes.find("__KESTROVAN_"), std::string::npos);

        std::vector<std::string> script_nonces;
        std::vector<std::string> style_nonces;
        // Pairs each opening tag with the list that collects its nonces, so that one loop reads
        // both kinds. A nonce is the text from the end of the prefix to the next quote.
        for (const auto& [tag, nonces] :
            {std::pair {"<script nonce=\"", &script_nonces}, {"<style nonce=\"", &style_nonces}}) {
            const std::string_view prefix = tag;
            for (std::size_t at = served->bytes.find(prefix); at != std::string::npos;
                 at = served->bytes.find(prefix, at + 1)) {
                const std::size_t start = at + prefix.size();
                const std::size_t end = served->bytes.find('"', start);
                const std::string nonce = served->bytes.substr(start, end - start);
                EXPECT_FALSE(nonce.empty());
                EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
                nonces->push_back(nonce);
            }
        }
        ASSERT_EQ(script_nonces.size(), 2u);
        ASSERT_EQ(style_nonces.size(), 1u);
        EXPECT_NE(script_nonces[0], script_nonces[1]);

        const std::string& policy = *served->content_security_policy;
        EXPECT_EQ(sources_of(policy, "script-src"),
            (std::vector<std::string> {"'self'", "'unsafe-eval'", "'nonce-" + script_nonces[0] + "'",
                "'nonce-" + script_nonces[1] + "'", "'sha256-AAAA'"}));
        EXPECT_EQ(sources_of(policy, "style-src"),
            (std::vector<std::string> {"'self'", "'unsafe-inline'", "https://fonts.googleapis.com",
                "'nonce-" + style_nonces[0] + "'"}));
        for (const auto& nonce : {script_nonces[0], script_nonces[1], style_nonces[0]})
            EXPECT_TRUE(seen.insert(nonce).second) << "nonce " << nonce << " came twice";
    }
}

TEST(ServeEmbedded, APageWithoutPlaceholdersIsServedUnchanged)
{
    const TestTable table(TableFiles {{"/index.html", "<p>no nonces</p>"}});
    const auto served = app::serve_embedded(table.assets(), "/index.html");
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->bytes, "<p>no nonces</p>");
    // The policy is optional, and an absent one would not equal the string, so this also checks
    // that there is one.
    EXPECT_EQ(served->content_security_policy, expected_policy);
}

TEST(ServeEmbedded, FailsOnlyWhenThereIsNoPageToFallBackTo)
{
    // Without /index.html the last fallback is missing. A file that exists is still served; a
    // request that would need the page fails, and so does one for the page itself.
    const TestTable table(TableFiles {{"/app.js", "x"}});
    EXPECT_TRUE(app::serve_embedded(table.assets(), "/app.js").has_value());
    for (const std::string_view path : {"/", "/missing", "/index.html"}) {
        const auto served = app::serve_embedded(table.assets(), path);
        ASSERT_FALSE(served.has_value()) << path;
        EXPECT_NE(served.error().find("has no /index.html"), std::string::npos) << served.error();
    }
}

TEST(ServeEmbedded, ACorruptOrMisSizedValueIsAnErrorNamingTheFile)
{
    // A sound stream of the 5 bytes of "hello", so the rows that use it can fail only because of
    // their stated size.
    const std::string valid = [] {
        const std::string text = "hello";
        auto compressed = compression::brotli_compress(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 5);
        return std::string(compressed->begin(), compressed->end());
    }();
    // The stated sizes lie on both sides of the true 5: 3 is too small and 9 too large.
    const app::EmbeddedFile files[] = {
        {"/index.html", "not brotli at all", 100},
        {"/short.txt", valid, 3},
        {"/long.txt", valid, 9},
    };
    for (const std::string_view key : {"/index.html", "/short.txt", "/long.txt"}) {
        const auto served = app::serve_embedded(app::EmbeddedAssets {files, {}}, key);
        ASSERT_FALSE(served.has_value()) << key;
        EXPECT_NE(served.error().find(std::string("embedded file ") + std::string(key)), std::string::npos)
            << served.error();
    }
}

} // namespace
