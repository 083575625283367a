#include "platform/json/reader.h"
#include "three_materializer/three_materializer.h"

#include <gtest/gtest.h>

using three_materializer::code_hash;
using three_materializer::value_hash;

TEST(CodeHash, IsTheSha256OfTheExactSourceBytes)
{
    const struct {
        std::string source;
        std::string hash;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // A trailing line end is part of the code: no trimming, no normalisation.
        {"abc\n", "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_hash(c.source), c.hash) << c.source;
}

TEST(ValueHash, HashesTheCompactTextInStoredOrder)
{
    const auto hash_of = [](std::string_view text) { return value_hash(json::parse(text).value()); };
    // The compact text {"a":1,"b":[true,null]}.
    EXPECT_EQ(hash_of("{ \"a\" : 1, \"b\" : [ true, null ] }"), code_hash(R"({"a":1,"b":[true,null]})"));
    EXPECT_NE(hash_of(R"({"a":1,"b":2})"), hash_of(R"({"b":2,"a":1})"));
    // Integers and floating-point numbers keep their own text.
    EXPECT_EQ(hash_of(R"({"dur":150.0})"), code_hash(R"({"dur":150.0})"));
    EXPECT_NE(hash_of(R"({"dur":150.0})"), hash_of(R"({"dur":150})"));
    // Only the quote, the backslash and control characters are escaped; other characters stay raw.
    EXPECT_EQ(hash_of(R"(["\u00e9\u001f\/"])"), code_hash("[\"é\\u001f/\"]"));
}
