/*
 * Checks the hashing, base64 and random-text functions of crypto against known values, exact error
 * texts and each other. The one-shot sha256_hex is pinned to known digests first and then serves
 * as the reference for the piecewise hasher and the file hasher. Base64 is checked in both
 * alphabets, for what it accepts and for the wording and offset of what it refuses. Files live in
 * a temporary folder that goes with its object, and the larger inputs come from a fixed generator,
 * so a failure repeats with the same bytes.
 */
#include "platform/crypto.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;

namespace {

// Owns one folder for the length of a test; a path taken from it is of use only while the object
// lives.
class CryptoTempDir {
public:
    CryptoTempDir()
    {
        // mkdtemp writes the chosen name over the six X's in place, so the text must be writable
        // and must end with them.
        std::string pattern = (fs::temp_directory_path() / "crypto-test-XXXXXX").string();
        // A constructor can't use ASSERT macros, which return from the function, so a missing
        // folder ends the process.
        if (!::mkdtemp(pattern.data())) std::abort();
        m_path = pattern;
    }
    ~CryptoTempDir()
    {
        // The error_code overload reports a failure instead of throwing, and an exception leaving
        // a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A failed ASSERT leaves only this helper: the test is marked as failed, but the caller goes on
// with its next line.
void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// Bytes that change with position in a way that no chunk boundary lines up with.
std::string patterned_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // The start value is fixed, so a given size yields the same bytes on each run, and a shorter
    // text is the beginning of a longer one.
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps at 2^32 by definition. The top byte is used because the lowest
        // byte of such a sequence repeats after at most 256 steps. The first state is 3554416254,
        // which gives the byte 211.
        state = state * 1103515245 + 12345;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Turns decoded bytes into a string by iterator pair, so zero bytes are kept and it compares
// directly with the test data.
std::string text_of(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(Sha256, KnownVectorsHashToTheirPublishedDigests)
{
    // The third input is 56 bytes long: its padding needs at least 9 more, which no longer fit the
    // 64-byte block and force a second one. The million bytes fill exactly 15625 blocks.
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::sha256_hex(c.input), c.digest);
        // The same bytes go through the overload for byte vectors, which must agree with the one
        // for text.
        const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(crypto::sha256_hex(bytes), c.digest);
    }
}

TEST(Sha256, FeedingPiecesGivesTheOneShotDigestAndFinishStartsAfresh)
{
    const std::string data = patterned_bytes(100'003);
    crypto::Sha256 hash;
    // Pieces grow as 1, 4, 13, 40 and so on, starting at 0, 1, 5, 18, 58. The start moves before
    // the step grows, or bytes would be skipped. The last piece starts at 44281 and substr cuts it
    // to the 55722 bytes left.
    for (std::size_t start = 0, step = 1; start < data.size(); start += step, step = step * 3 + 1)
        hash.update(std::string_view(data).substr(start, step));
    EXPECT_EQ(hash.finish_hex(), crypto::sha256_hex(data));

    // The same object is used again without a reset, so this digest comes out only if finish_hex
    // dropped the earlier data.
    hash.update("abc");
    EXPECT_EQ(hash.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    crypto::Sha256 moved = std::move(hash);
    EXPECT_EQ(moved.finish_hex(), crypto::sha256_hex(""));
}

TEST(Sha256, AFileLargerThanOneChunkHashesLikeItsBytesInMemory)
{
    const CryptoTempDir dir;
    // An empty file, one of 65536 bytes, and one that is three times that plus 3393 bytes. All
    // stay below the limit of 1048576.
    for (const std::size_t size : {std::size_t {0}, std::size_t {65536}, std::size_t {200'001}}) {
        const std::string data = patterned_bytes(size);
        const fs::path file = dir.path() / ("data-" + std::to_string(size));
        write_file(file, data);
        const auto hex = crypto::sha256_file_hex(file, 1 << 20);
        ASSERT_TRUE(hex) << hex.error();
        EXPECT_EQ(*hex, crypto::sha256_hex(data)) << size;
    }
}

TEST(Sha256, FileErrorsNameTheActionThePathAndTheSystemError)
{
    const CryptoTempDir dir;
    const fs::path missing = dir.path() / "missing.png";
    auto result = crypto::sha256_file_hex(missing, 1 << 20);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "Could not open asset " + missing.string() + ": No such file or directory (os error 2)");

    // A folder fails under the second action, "hash asset", where the missing file failed under
    // the first, "open asset".
    result = crypto::sha256_file_hex(dir.path(), 1 << 20);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error(), "Could not hash asset " + dir.path().string() + ": Is a directory (os error 21)");

    // The caller's own words replace the default actions in the message.
    result = crypto::sha256_file_hex(missing, 1 << 20, "open snapshot", "read snapshot");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not open snapshot " + missing.string() + ": "))
        << result.error();
}

// Hashing reads as the read door reads: a file larger than its limit by the size its descriptor
// reports is refused before a byte is read (a sparse file costs nothing on disk), and a link is
// followed only where the caller names one the user made.
TEST(Sha256, AFileOverItsLimitOrALinkIsRefusedBeforeAnyByteIsRead)
{
    const CryptoTempDir dir;
    const fs::path sparse = dir.path() / "sparse.mp4";
    write_file(sparse, "");
    // The shift needs the wide type, since 1 << 40 would overflow an int. The file then reports 1
    // TiB without holding data.
    fs::resize_file(sparse, std::uintmax_t {1} << 40);
    auto result = crypto::sha256_file_hex(sparse, 1 << 20);
    // A hash that wrongly succeeds shows up as "(hashed)" in the mismatch, and error() is read
    // only on failure.
    EXPECT_EQ(result ? "(hashed)" : result.error(),
        "Could not hash asset " + sparse.string() + ": the file is larger than the 1 MiB limit");

    const fs::path file = dir.path() / "clip.mp4";
    write_file(file, "clip");
    const fs::path link = dir.path() / "link.mp4";
    fs::create_symlink(file, link);
    result = crypto::sha256_file_hex(link, 1 << 20);
    EXPECT_EQ(result ? "(hashed)" : result.error(),
        "Could not open asset " + link.string() + ": the file is a symbolic link, which is not followed");
    // The link setting is the last parameter, so the two default actions have to be spelled out to
    // reach it.
    result = crypto::sha256_file_hex(link, 1 << 20, "open asset", "hash asset", files::Links::Followed);
    EXPECT_EQ(result.value_or(""), crypto::sha256_hex(std::string_view("clip")));
}

TEST(Base64, Rfc4648VectorsEncodeAndDecodeInBothAlphabets)
{
    // The bytes fb ff split into the six-bit values 62, 63 and 60, giving "+/8" or "-_8", so the
    // two symbols that differ between the alphabets are covered. The zero bytes need an explicit
    // length, or the string would end at the first one.
    const struct {
        std::string bytes;
        const char* standard;
        const char* url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {"\xff\xff\xfe", "///+", "___-"},
        {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::base64_encode(c.bytes), c.standard);
        EXPECT_EQ(crypto::base64url_encode_unpadded(c.bytes), c.url);
        const auto standard = crypto::base64_decode(c.standard);
        ASSERT_TRUE(standard) << c.standard << ": " << standard.error();
        EXPECT_EQ(text_of(*standard), c.bytes);
        const auto url = crypto::base64url_decode_unpadded(c.url);
        ASSERT_TRUE(url) << c.url << ": " << url.error();
        EXPECT_EQ(text_of(*url), c.bytes);
    }
}

TEST(Base64, LongInputsRoundTripThroughBothAlphabets)
{
    // The first three sizes leave 1, 2 and 0 bytes after the last full group of three, so each
    // form of ending is covered.
    for (const std::size_t size : {1000, 1001, 1002, 65537}) {
        const std::string data = patterned_bytes(size);
        EXPECT_EQ(text_of(crypto::base64_decode(crypto::base64_encode(data)).value()), data);
        EXPECT_EQ(text_of(crypto::base64url_decode_unpadded(crypto::base64url_encode_unpadded(data)).value()),
            data);
    }
}

TEST(Base64, StandardDecodingRefusesNonCanonicalTextNamingTheFirstFault)
{
    // Symbols are reported by their decimal character code and offsets count from 0. In "Zh==" the
    // h stands for 33, binary 100001, whose low four bits belong to no byte and must be zero; g,
    // which is 32, passes. Likewise 9 stands for 61 and leaves a stray low bit in "Zm9=".
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm9vYg", "Invalid padding"},
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zg==\n", "Invalid symbol 10, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
        {"Zm_v", "Invalid symbol 95, offset 2."},
        {"=Zm9", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zm9vZ===", "Invalid symbol 61, offset 5."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        {"Zm9vYmFy=", "Invalid symbol 61, offset 8."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) {
        const auto result = crypto::base64_decode(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

TEST(Base64, UrlSafeDecodingRefusesPaddingAndTheStandardAlphabet)
{
    // Here trailing "=" counts as wrong padding, while "+" and "/" are plain invalid symbols.
    // Unused low bits must be zero in this alphabet too.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"Zg==", "Invalid padding"},
        {"Zm8=", "Invalid padding"},
        {"Zm+v", "Invalid symbol 43, offset 2."},
        {"Zm/v", "Invalid symbol 47, offset 2."},
        {"Z", "Invalid input length: 1"},
        {"Zh", "Invalid last symbol 104, offset 1."},
    };
    for (const auto& c : cases) {
        const auto result = crypto::base64url_decode_unpadded(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

TEST(Random, AlphanumericTextHasTheLengthAskedAndUsesEveryLetterAndDigit)
{
    for (const std::size_t length : {0, 1, 6, 64, 65, 1000})
        EXPECT_EQ(crypto::random_alphanumeric(length).size(), length);

    // 6200 characters give each of the 62 symbols 100 expected draws.
    const std::string text = crypto::random_alphanumeric(6200);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }));
    // Missing one of 62 characters in 6200 fair draws has a chance of about 1e-42.
    EXPECT_EQ(std::set<char>(text.begin(), text.end()).size(), 62u);
    EXPECT_NE(crypto::random_alphanumeric(32), crypto::random_alphanumeric(32));
}
