/*
 * Checks the folder embedder by running it on small trees in temporary folders and reading its
 * output back instead of comparing it with stored bytes. One helper lays out the files, and two
 * others undo the Brotli compression and the C++ literal escaping, so expected values come from
 * the original bytes. The tests follow the data from collected entries, through literal text, to
 * the rendered source and the file written to disk. Each test makes its own temporary folder when
 * it needs one, so they share no state and can run in any order.
 */
#include "platform/compress.h"
#include "platform/crypto.h"
#include "support/temp_dir.h"
#include "tools/embed_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because an output stream does not create them. Binary mode
// keeps "\n" as one byte on every platform, which the size and digest checks depend on. The stream
// is a temporary, so the file is flushed and closed before the function returns and can be
// collected at once.
void write(const fs::path& file, std::string_view bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Expands an entry using its own recorded size, so the call relies on both fields. A failure is
// recorded here and an empty string returned, which avoids reading a missing result and lets the
// test go on to the other entries.
std::string decompress(const embed::Entry& entry)
{
    auto bytes = compression::brotli_decompress(
        std::span(reinterpret_cast<const std::uint8_t*>(entry.brotli.data()), entry.brotli.size()),
        entry.size);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Reads back what cpp_string_literal wrote, as a compiler would: adjacent literals joined, octal
// escapes of up to three digits.
std::string parse_literals(std::string_view text)
{
    std::string out;
    bool inside = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inside) {
            if (c == '"')
                inside = true;
            else
                EXPECT_TRUE(c == ' ' || c == '\n') << "stray character " << int(c);
            continue;
        }
        if (c == '"') {
            inside = false;
        } else if (c == '\\') {
            int value = 0;
            std::size_t digits = 0;
            // Stops after three digits even if another follows, as C++ does: \0001 is a zero byte
            // and then the character 1. For \177 the value goes 1, 15, 127.
            while (digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') {
                value = value * 8 + (text[++i] - '0');
                ++digits;
            }
            // Escapes such as \n or \" have no octal digit after the backslash and fail here, even
            // though a compiler would accept them.
            EXPECT_GT(digits, 0u) << "an escape that is not octal";
            out += static_cast<char>(value);
        } else {
            // Bytes from 0x80 up fail whether char is signed or not: they are either negative, and
            // so below 0x20, or above 0x7E.
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "a raw control byte " << int(c);
            out += c;
        }
    }
    // Text that ends inside a literal has lost its closing quote.
    EXPECT_FALSE(inside);
    return out;
}

TEST(EmbedFolder, CollectsEveryFileSortedByKeyWithDigestsForScriptsOnly)
{
    const test_support::TempDir dir;
    write(dir / "index.html", "<!doctype html>");
    write(dir / "assets/z-last.js", "console.log(1);\n");
    write(dir / "assets/a-first.js", "export {};\n");
    // The explicit length keeps the two trailing zero bytes, which a plain C string would drop.
    write(dir / "assets/font.woff2", std::string("wOF2\0\0", 6));
    write(dir / "assets/nested/deep/data.json", "{}");
    // An empty file whose name starts with a dot must still get an entry and survive the round
    // trip.
    write(dir / ".hidden", "");
    // The name contains ".js" but does not end in it, so it must be collected without adding a
    // digest.
    write(dir / "notes.js.txt", "not a script");
    // A folder with no files in it must leave no trace in the keys.
    fs::create_directories(dir / "empty-folder");

    const auto folder = embed::collect_folder(dir.path(), 5);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    std::vector<std::string> keys;
    for (const embed::Entry& entry : folder->files)
        keys.push_back(entry.key);
    // Byte order puts "." (0x2E) before the letters, so "/.hidden" comes first. The files were
    // written in another order, so creation order cannot pass by accident.
    EXPECT_EQ(keys,
        (std::vector<std::string> {"/.hidden", "/assets/a-first.js", "/assets/font.woff2",
            "/assets/nested/deep/data.json", "/assets/z-last.js", "/index.html", "/notes.js.txt"}));

    for (const embed::Entry& entry : folder->files) {
        const std::string original = [&] {
            // The leading slash has to go: joining a path with an absolute one would discard the
            // temporary folder.
            std::ifstream in(dir.path() / entry.key.substr(1), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }();
        EXPECT_EQ(entry.size, original.size()) << entry.key;
        EXPECT_EQ(decompress(entry), original) << entry.key;
    }

    const auto digest = [](std::string_view bytes) {
        return "'sha256-" + crypto::base64_encode(crypto::sha256(bytes)) + "'";
    };
    // "a-first.js" was written after "z-last.js" but its digest comes first, so the digests follow
    // the keys.
    EXPECT_EQ(folder->script_digests,
        (std::vector<std::string> {digest("export {};\n"), digest("console.log(1);\n")}));
    // The prefix 'sha256- with its opening quote is 8 characters, 32 hash bytes make 44 in padded
    // Base64, and the closing quote is 1: 8 + 44 + 1 = 53.
    EXPECT_EQ(folder->script_digests[0].size(), 53u);
}

TEST(EmbedFolder, StringLiteralsCarryEveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // Digits after an escape, quotes, backslashes and question marks are where escaping goes wrong.
    all += std::string("\0001\1777\"\\?"
                       "?=?"
                       "?/x",
        13);
    // A run this long cannot fit on one line, so the literal has to be split for the width check
    // below to pass.
    all += std::string(3000, 'a');
    const std::string literal = embed::cpp_string_literal(all);
    EXPECT_EQ(parse_literals(literal), all);
    // Two question marks in a row could begin a trigraph, which older C++ modes replace even
    // inside string literals.
    EXPECT_EQ(literal.find("??"), std::string::npos);
    // The last line may have no newline; its end is then the text's size, and the next start lies
    // past it and ends the loop.
    for (std::size_t start = 0, end; start < literal.size(); start = end + 1) {
        end = std::min(literal.find('\n', start), literal.size());
        EXPECT_LE(end - start, 120u);
    }
    EXPECT_EQ(parse_literals(embed::cpp_string_literal("")), "");
}

TEST(EmbedFolder, TheSourceDefinesBothTablesAndIsTheSameEveryTime)
{
    const test_support::TempDir dir;
    write(dir / "index.html", "<p>hi</p>");
    write(dir / "app.js", "let x = 1;\n");

    const auto first = embed::embed_folder(dir.path());
    const auto second = embed::embed_folder(dir.path());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);

    const auto folder = embed::collect_folder(dir.path());
    ASSERT_TRUE(folder.has_value());
    const std::string& source = *first;
    EXPECT_NE(source.find("std::span<const EmbeddedFile> embedded_files()"), std::string::npos);
    EXPECT_NE(source.find("std::span<const std::string_view> embedded_script_digests()"), std::string::npos);
    // The number is the key's length in bytes: "/app.js" has 7 and "/index.html" has 11.
    EXPECT_NE(source.find("std::string_view(\"/app.js\", 7)"), std::string::npos);
    EXPECT_NE(source.find("std::string_view(\"/index.html\", 11)"), std::string::npos);
    EXPECT_NE(source.find("\"" + folder->script_digests.at(0) + "\""), std::string::npos);
    EXPECT_LT(source.find("\"/app.js\""), source.find("\"/index.html\""));

    // The first file's literal holds exactly its Brotli bytes.
    const std::size_t start
        = source.find("constexpr char file_0[] =\n") + std::string("constexpr char file_0[] =\n").size();
    // A newline among the compressed bytes is written as an octal escape, and each literal closes
    // with a quote before its line ends. The first semicolon directly followed by a newline is
    // therefore the end of the definition.
    const std::size_t end = source.find(";\n", start);
    EXPECT_EQ(
        parse_literals(std::string_view(source).substr(start, end - start)), folder->files.at(0).brotli);
}

TEST(EmbedFolder, AnEmptyFolderGivesEmptyTables)
{
    const test_support::TempDir dir;
    const auto source = embed::embed_folder(dir.path());
    ASSERT_TRUE(source.has_value()) << source.error();
    EXPECT_NE(source->find("embedded_files()\n{\n    return {};\n}"), std::string::npos);
    EXPECT_NE(source->find("embedded_script_digests()\n{\n    return {};\n}"), std::string::npos);
    // C++ has no zero-length arrays, so an empty table must not be written as an array definition
    // at all.
    EXPECT_EQ(source->find("[] = {"), std::string::npos);
}

TEST(EmbedFolder, AMissingFolderIsAnErrorNamingIt)
{
    const test_support::TempDir dir;
    const auto source = embed::embed_folder(dir / "dist");
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), "Could not embed " + (dir / "dist").string() + ": it is not a folder");
}

TEST(EmbedFolder, OutputIsWrittenOnlyWhenItsContentChanges)
{
    const test_support::TempDir dir;
    const fs::path output = dir / "embedded_assets.cpp";
    // Compares the value held in the result: testing the result itself would tell only success
    // from failure, and "nothing written" is a success too.
    EXPECT_EQ(embed::write_if_changed(output, "one"), true);
    const auto written_at = fs::last_write_time(output);
    // Back-date the file so a rewrite would show even on a coarse clock.
    fs::last_write_time(output, written_at - std::chrono::hours(1));
    EXPECT_EQ(embed::write_if_changed(output, "one"), false);
    EXPECT_EQ(fs::last_write_time(output), written_at - std::chrono::hours(1));
    EXPECT_EQ(embed::write_if_changed(output, "two"), true);
    std::ifstream in(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "two");
    // Only the output may remain, so a rewrite must leave no helper file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // The parent folder does not exist, and the function is expected to report that and not create
    // it.
    const auto failed = embed::write_if_changed(dir / "no-such-folder/out.cpp", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("Could not create"), std::string::npos) << failed.error();
}

} // namespace
