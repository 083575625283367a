#include "platform/json/reader.h"
#include "platform/secret_string.h"
#include "platform/text/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <type_traits>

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

TEST(Scrub, ATailThatBeginsASecretIsMaskedFromFourBytesOn)
{
    const SecretString secret("sk-live-0123456789abcdef");
    const std::pair<std::string, std::string> cases[] = {
        {"Incorrect API key provided: sk-live-0123456789abcde", "Incorrect API key provided: [redacted]"},
        {"Incorrect API key provided: sk-l", "Incorrect API key provided: [redacted]"},
        {"Incorrect API key provided: sk-", "Incorrect API key provided: sk-"},
        {"sk-live-0 is not a tail when more follows", "sk-live-0 is not a tail when more follows"},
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
