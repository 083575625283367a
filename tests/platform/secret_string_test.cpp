#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/secret_string.h"
#include "platform/text/text.h"
#include "support/secret_runs.h"

#include <cctype>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <type_traits>
#include <vector>

using crypto::SecretString;

template<class T>
concept Streamable = requires(std::ostream& out, const T& value)
{
    out << value;
};

static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretString>);
static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_constructible_v<std::string, SecretString>);
static_assert(!std::is_convertible_v<std::string, SecretString>);
static_assert(!Streamable<SecretString>);
static_assert(!fmt::is_formattable<SecretString>::value);

TEST(SecretString, HoldsTheTextAndShowsItOnlyThroughView)
{
    const SecretString secret("sk-test-123");
    EXPECT_EQ(secret.view(), "sk-test-123");
    EXPECT_EQ(secret.size(), 11u);
    EXPECT_FALSE(secret.empty());
    EXPECT_TRUE(SecretString().empty());
    EXPECT_EQ(SecretString("").view(), "");
}

TEST(SecretString, MovingLeavesTheSourceEmpty)
{
    SecretString source("token-a");
    SecretString moved(std::move(source));
    EXPECT_TRUE(source.empty()); // NOLINT(bugprone-use-after-move): the contract under test
    EXPECT_EQ(source.view(), "");
    EXPECT_EQ(moved.view(), "token-a");

    SecretString target("token-b");
    target = std::move(moved);
    EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.view(), "token-a");
}

TEST(SecretString, TakingAStdStringEmptiesThatString)
{
    std::string plain = "a password long enough to live on the heap, not in the string itself";
    const SecretString secret(std::move(plain));
    EXPECT_TRUE(plain.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(secret.view(), "a password long enough to live on the heap, not in the string itself");

    std::string shorter = "short";
    crypto::wipe(shorter);
    EXPECT_TRUE(shorter.empty());
}

TEST(SecretString, DuplicatesAreEqualButIndependent)
{
    SecretString original("abc");
    const SecretString copy = original.duplicate();
    EXPECT_TRUE(copy == original);
    original.clear();
    EXPECT_TRUE(original.empty());
    EXPECT_EQ(copy.view(), "abc");
}

TEST(SecretString, EqualityComparesWholeTexts)
{
    const SecretString secret("abcdef");
    EXPECT_TRUE(secret.equals("abcdef"));
    EXPECT_FALSE(secret.equals("abcdeg"));
    EXPECT_FALSE(secret.equals("abcde"));
    EXPECT_FALSE(secret.equals("abcdefg"));
    EXPECT_TRUE(SecretString().equals(""));
    EXPECT_FALSE(SecretString("x") == SecretString("y"));
}

TEST(SecretString, TestOutputShowsTheLengthButNeverTheText)
{
    const std::string printed = ::testing::PrintToString(SecretString("hunter2"));
    EXPECT_EQ(printed, "SecretString(7 bytes, redacted)");
}

TEST(Scrub, EveryLiveSecretIsMaskedAsItIsAndAsJsonAndUrlEncodingSpellIt)
{
    const SecretString secret(R"(tok+en/with"quote)");
    const std::pair<std::string, std::string> cases[] = {
        {R"(refused tok+en/with"quote twice: tok+en/with"quote.)", "refused [redacted] twice: [redacted]."},
        {R"({"error":"bad key tok+en/with\"quote"})", R"({"error":"bad key [redacted]"})"},
        {R"({"error":"bad key tok+en\/with\"quote"})", R"({"error":"bad key [redacted]"})"},
        {"GET /v1?key=tok%2Ben%2Fwith%22quote&x=1", "GET /v1?key=[redacted]&x=1"},
        {"nothing to hide here", "nothing to hide here"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(crypto::scrub(text), expected) << text;
}

TEST(Scrub, ATailThatBeginsASecretIsMaskedFromFourBytesOnAndARunFromEightBytesOnWhereverItStands)
{
    const SecretString secret("sk-live-0123456789abcdef");
    const std::pair<std::string, std::string> cases[] = {
        {"Incorrect API key provided: sk-live-0123456789abcde", "Incorrect API key provided: [redacted]"},
        {"Incorrect API key provided: sk-l", "Incorrect API key provided: [redacted]"},
        {"Incorrect API key provided: sk-", "Incorrect API key provided: sk-"},
        {"sk-live-0 is a run of the key when more follows",
            "[redacted] is a run of the key when more follows"},
        {"sk-live is not a run when more follows", "sk-live is not a run when more follows"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(crypto::scrub(text), expected) << text;
}

TEST(Scrub, ASecretIsKnownWhileItLivesAndForgottenOnceItIsCleared)
{
    const std::string text = "the cloud quoted AT-1-0 and RT-1-0";
    std::optional<SecretString> access(SecretString("AT-1-0"));
    SecretString refresh("RT-1-0");
    EXPECT_EQ(crypto::scrub(text), "the cloud quoted [redacted] and [redacted]");
    // A move hands the registered buffer over.
    SecretString moved(std::move(refresh));
    EXPECT_EQ(crypto::scrub(text), "the cloud quoted [redacted] and [redacted]");
    moved.clear();
    access.reset();
    EXPECT_EQ(crypto::scrub(text), text);
    EXPECT_FALSE(crypto::scrubbed(text));
    // Too short to be looked for: it would mask ordinary words.
    const SecretString tiny("quote");
    EXPECT_FALSE(crypto::scrubbed(text));
}

TEST(Scrub, AMaskNeverSplitsAJsonEscape)
{
    // The secrets begin inside an escape of the text: "\n" followed by "ABCDEF1", and "\u0041"
    // ("A") whose hexadecimal digits begin the other.
    const SecretString after_newline("nABCDEF1");
    const SecretString in_hex("0041BCDEFG");
    for (const std::string text :
        {R"({"m":"x\nABCDEF1 y"})", R"({"m":"\u0041BCDEFG"})", R"({"m":"x\\nABCDEF1"})"}) {
        const std::string out = crypto::scrub(text);
        EXPECT_NE(out, text);
        EXPECT_NE(out.find("[redacted]"), std::string::npos) << out;
        EXPECT_EQ(out.find("ABCDEF1"), std::string::npos) << out;
        EXPECT_EQ(out.find("BCDEFG"), std::string::npos) << out;
        EXPECT_TRUE(json::parse(out)) << out;
    }
}

TEST(Scrub, TheSecretPartsOfAUrlAreKnownWhileTheyAreHeld)
{
    const std::string text = "quoted https://store.example/a?X-Sig=f00dfeed1234&X-Exp=60 and pa55word-9";
    {
        const auto held
            = crypto::url_secrets("https://user:pa55word-9@store.example/a?X-Sig=f00dfeed1234&X-Exp=60");
        const std::string out = crypto::scrub(text);
        EXPECT_EQ(out.find("f00dfeed1234"), std::string::npos) << out;
        EXPECT_EQ(out.find("pa55word-9"), std::string::npos) << out;
        EXPECT_EQ(crypto::scrub("sig f00dfeed1234 alone"), "sig [redacted] alone");
    }
    EXPECT_EQ(crypto::scrub(text), text);
}

TEST(Scrub, ACutThatFallsInsideASecretKeepsNoneOfIt)
{
    const SecretString key("sk-straddle-0123456789abcdefghij");
    for (size_t kept = 4; kept < key.size(); ++kept) {
        const std::string text = std::string(300 - kept, 'x') + std::string(key.view()) + " and more";
        const std::string cut = text::cut_to_bytes(text, 300);
        EXPECT_EQ(cut.find("sk-s"), std::string::npos) << cut;
        EXPECT_NE(cut.find("[redacted]"), std::string::npos) << cut;
        const std::string bounded = text::bounded(text, 300);
        EXPECT_EQ(bounded.find("sk-s"), std::string::npos) << bounded;
    }
}

namespace {

// A key with the characters that JSON and URL encodings change.
constexpr std::string_view quoted_key = "sk-proj-Q7fZ3kLm9X/vB2nRt8+YwE5aJc1HdG6pUs4TqV0iOe7Nb";

using test_support::leaked_run;
using test_support::lower_ascii;
using test_support::upper_ascii;

std::string percent_encoded(std::string_view text, bool every_byte)
{
    std::string out;
    for (char c : text) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        if (plain && !every_byte)
            out += c;
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// A spelling of the key inside a peer's text, and the part of the spelling that only the key's
// bytes decide (no run of which may be left).
struct Spelling {
    std::string name;
    std::string text;
    std::string secret_part;
};

std::vector<Spelling> spellings_of(std::string_view key)
{
    std::vector<Spelling> out;
    const auto quote = [&](std::string name, std::string spelled, std::string secret_part) {
        out.push_back(Spelling {std::move(name),
            "Invalid API key '" + spelled + "...'. Check your settings at https://example.invalid/keys.",
            std::move(secret_part)});
    };
    for (size_t length = 8; length <= key.size(); ++length)
        quote(fmt::format("cut to {} bytes", length), std::string(key.substr(0, length)),
            std::string(key.substr(0, length)));
    for (size_t skipped = 1; skipped + 8 <= key.size(); ++skipped)
        quote(fmt::format("without its first {} bytes", skipped), std::string(key.substr(skipped)),
            std::string(key.substr(skipped)));
    quote("upper-cased", upper_ascii(key), upper_ascii(key));
    std::string mixed(key);
    for (size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = upper_ascii(mixed.substr(i, 1))[0];
    quote("mixed case", mixed, mixed);
    for (const std::string_view prefix : {"", "u", "us", "user:", "api:"}) {
        const std::string plain = std::string(prefix) + std::string(key);
        // The characters that carry bits of the prefix or of what follows are left out.
        const size_t front = (prefix.size() * 8 + 5) / 6;
        std::string standard = crypto::base64_encode(plain);
        quote(fmt::format("base64 after '{}'", prefix), standard,
            standard.substr(front, standard.size() - front - 4));
        std::string url_safe = crypto::base64url_encode_unpadded(plain);
        quote(fmt::format("URL-safe base64 after '{}'", prefix), url_safe,
            url_safe.substr(front, url_safe.size() - front - 3));
    }
    quote("percent-encoded", percent_encoded(key, false), percent_encoded(key, false));
    quote("percent-encoded in lower case", lower_ascii(percent_encoded(key, false)),
        lower_ascii(percent_encoded(key, false)));
    quote("every byte percent-encoded", percent_encoded(key, true), percent_encoded(key, true));
    return out;
}

} // namespace

TEST(Scrub, NoRunOfEightBytesOfAKeyIsLeftInAnySpellingAPeerQuotesItIn)
{
    const SecretString key(quoted_key);
    const auto spellings = spellings_of(quoted_key);
    for (const Spelling& spelling : spellings) {
        for (const bool as_json : {false, true}) {
            const std::string text = as_json ? json::to_compact(json::Value(
                                         json::Object {{"error", json::Object {{"message", spelling.text}}}}))
                                             : "<html><body><p>" + spelling.text + "</p></body></html>";
            const std::string out = crypto::scrub(text);
            const std::string context = spelling.name + (as_json ? " in JSON" : " in HTML") + ": " + out;
            EXPECT_EQ(leaked_run(out, quoted_key), "") << context;
            EXPECT_EQ(leaked_run(out, spelling.secret_part), "") << context;
            EXPECT_NE(out.find("[redacted]"), std::string::npos) << context;
            EXPECT_NE(out.find("Check your settings at https://example.invalid/keys."), std::string::npos)
                << context;
            EXPECT_TRUE(out.starts_with(as_json ? R"({"error":{"message":"Invalid API key ')" : "<html>"))
                << context;
            if (as_json) {
                EXPECT_TRUE(json::parse(out)) << context;
            }
        }
    }
}

TEST(Scrub, TextWithoutARunOfASecretIsLeftAsItIs)
{
    const SecretString key(quoted_key);
    const std::string seven = std::string(quoted_key.substr(20, 7));
    const std::string texts[] = {
        "The intro runs for three seconds, then the title fades.",
        "Seven bytes of it alone: " + seven + " and " + upper_ascii(seven) + ".",
        // Two pieces of the key that do not follow each other in it.
        std::string(quoted_key.substr(30, 5)) + std::string(quoted_key.substr(10, 5)),
        R"({"type":"textDelta","delta":"Moving the \"title\"…\n"})",
        "",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(crypto::scrub(text), text);
        EXPECT_FALSE(crypto::scrubbed(text)) << text;
    }
}

TEST(Scrub, EveryLiveSecretIsFoundInOnePassAndAClearedOneIsForgotten)
{
    std::vector<SecretString> keys;
    for (int i = 0; i < 40; ++i)
        keys.emplace_back(fmt::format("key-{:02}-{}", i, std::string(30, static_cast<char>('a' + i % 26))));
    std::string text;
    for (const SecretString& key : keys)
        text += fmt::format("[{}]", key.view().substr(3, 12));
    const std::string out = crypto::scrub(text);
    for (const SecretString& key : keys)
        EXPECT_EQ(leaked_run(out, key.view()), "") << out;

    // The same text as another secret's: still known while one of the two lives.
    const SecretString again(keys[7].view());
    const std::string seventh = std::string(keys[7].view());
    const std::string eighth = "quoted " + std::string(keys[8].view());
    keys.clear();
    EXPECT_EQ(crypto::scrub(seventh), "[redacted]");
    EXPECT_EQ(crypto::scrub(eighth), eighth);
}

TEST(StreamScrubber, AKeyStreamedInPiecesIsMaskedAsInTheWholeTextAndTheRestArrivesWhole)
{
    const SecretString key(quoted_key);
    const std::string whole = "Your key " + std::string(quoted_key) + " is refused; "
        + upper_ascii(quoted_key.substr(9)) + " too.";
    for (const size_t piece : {1u, 5u, 12u, 40u}) {
        crypto::StreamScrubber stream;
        std::string joined;
        for (size_t at = 0; at < whole.size(); at += piece) {
            const std::string out = stream.push(std::string_view(whole).substr(at, piece));
            // Each piece as the page gets it, and all of them so far, hold no run of the key.
            EXPECT_EQ(leaked_run(out, quoted_key), "") << piece << ": " << out;
            joined += out;
            EXPECT_EQ(leaked_run(joined, quoted_key), "") << piece << ": " << joined;
        }
        joined += stream.finish();
        EXPECT_FALSE(stream.holding());
        EXPECT_EQ(joined, crypto::scrub(whole)) << piece;
        EXPECT_EQ(joined, "Your key [redacted] is refused; [redacted] too.") << piece;
    }
}

TEST(StreamScrubber, TextWithoutSecretsIsDeliveredWholeAndOnlyAPossibleStartWaits)
{
    const SecretString key(quoted_key);
    const std::string text = "The intro runs for three seconds, then the title fades. sk-pro";
    crypto::StreamScrubber stream;
    std::string joined;
    for (size_t at = 0; at < text.size(); at += 7)
        joined += stream.push(std::string_view(text).substr(at, 7));
    // "sk-pro" could begin the key.
    EXPECT_TRUE(joined.size() <= text.size() - 6) << joined;
    EXPECT_TRUE(text.starts_with(joined));
    joined += stream.finish();
    EXPECT_EQ(joined, "The intro runs for three seconds, then the title fades. [redacted]");

    crypto::StreamScrubber plain;
    EXPECT_EQ(plain.push("no secret here: "), "no secret here: ");
    EXPECT_EQ(plain.finish(), "");
}
