#include "platform/secret_string.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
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
