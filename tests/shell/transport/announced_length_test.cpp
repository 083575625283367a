/*
 * Checks how a length header is turned into a number: only digits whose value fits 64 bits count,
 * and other text or no header at all gives no length.
 */
#include "shell/transport/transport.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

TEST(AnnouncedLength, TakesPlainDigitsOnlyAndNothingElse)
{
    struct Case {
        std::optional<std::string> header;
        std::optional<uint64_t> length;
    };
    // The largest 64-bit value, 2^64 - 1, is accepted; one more gives no length instead of
    // wrapping to 0.
    const Case cases[] = {
        {"8294400", 8'294'400},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"+7", std::nullopt},
        {"-1", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"7e3", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // An absent header is passed as a null pointer, which keeps it distinct from an empty one.
        const std::string* header = c.header ? &*c.header : nullptr;
        EXPECT_EQ(shell::announced_length(header), c.length) << c.header.value_or("(absent)");
    }
}
