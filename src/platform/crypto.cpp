/*
 * Hashes with SHA-256, writes bytes as hex or Base64, decodes Base64 and draws random bytes,
 * mostly through OpenSSL. One-shot hashes go straight to EVP_Digest, while Sha256 keeps an OpenSSL
 * context across update calls until finish; sha256_file_hex feeds a file through it piece by
 * piece. Both public decoders share decode_base64 and differ only in symbol table and padding
 * rule. Malformed Base64 comes back as an error text, whereas a failed hash call, or random bytes
 * that no source can supply, aborts the process.
 */
#include "platform/crypto.h"

#include "platform/file_descriptor.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <system_error>
#include <unistd.h>

namespace crypto {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL fails these calls only when memory runs out or the library is broken; neither leaves a
// sensible way to go on hashing, and a wrong digest would be worse than stopping.
void openssl_must(int status)
{
    if (status != 1) std::abort();
}

constexpr std::string_view standard_alphabet
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Real symbol values run from 0 to 63, so 0xff can't be mistaken for one.
constexpr std::uint8_t invalid_symbol = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet at compile time: the table is indexed by byte and yields the symbol's 6-bit
// value. "=" is in neither alphabet, so it stays invalid here and the decoder must handle it
// separately.
constexpr DecodeTable decode_table_for(std::string_view alphabet)
{
    DecodeTable table {};
    table.fill(invalid_symbol);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr DecodeTable standard_table = decode_table_for(standard_alphabet);
constexpr DecodeTable url_table = decode_table_for(url_alphabet);

enum class Padding { Required, Refused };

std::string invalid_symbol_text(std::uint8_t byte, std::size_t offset)
{
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

// Every group of four but the last is plain symbols; the last group (one to four bytes) may hold
// padding and decides the length. Errors name the first faulty byte in reading order, so a text
// with several faults always reports the same one.
Result<std::vector<std::uint8_t>> decode_base64(
    std::string_view text, const DecodeTable& table, Padding padding)
{
    std::vector<std::uint8_t> out;
    if (text.empty()) return out;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };

    const std::size_t remainder = text.size() % 4;
    // A stray trailing character (a line feed, say) is worth naming before the length.
    if (remainder == 1) {
        const std::uint8_t last = at(text.size() - 1);
        if (last != '=' && table[last] == invalid_symbol)
            return fail(invalid_symbol_text(last, text.size() - 1));
    }

    // A length divisible by four still leaves its last four bytes for the tail loop, since they
    // may hold padding: 8 bytes give a body of 4, and 6 bytes also give 4. The empty text has
    // returned already, so the subtraction can't wrap.
    const std::size_t body_end = text.size() - (remainder == 0 ? 4 : remainder);
    out.reserve(body_end / 4 * 3 + 3);
    for (std::size_t i = 0; i < body_end; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const std::uint8_t value = table[at(i + j)];
            if (value == invalid_symbol) return fail(invalid_symbol_text(at(i + j), i + j));
            // Four symbols of 6 bits build 24 bits, written out below as three bytes from the top
            // down.
            group = group << 6 | value;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }

    std::uint32_t group = 0;
    std::size_t symbols = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    std::uint8_t last_symbol = 0;
    for (std::size_t i = body_end; i < text.size(); ++i) {
        const std::uint8_t byte = at(i);
        if (byte == '=') {
            // One byte needs at least two symbols, so "=" in the first or second place of the last
            // group is misplaced rather than padding.
            if (i - body_end < 2) return fail(invalid_symbol_text(byte, i));
            if (pads++ == 0) first_pad = i;
            continue;
        }
        // A symbol after padding makes the padding the fault: "Zg=v" reports "=" at offset 2, not
        // "v" at offset 3.
        if (pads > 0) return fail(invalid_symbol_text('=', first_pad));
        const std::uint8_t value = table[byte];
        if (value == invalid_symbol) return fail(invalid_symbol_text(byte, i));
        group = group << 6 | value;
        last_symbol = byte;
        ++symbols;
    }
    // Padding this early was refused above, so fewer than two symbols means the last group is a
    // single symbol, and the sum equals the length of the text.
    if (symbols < 2) return fail(fmt::format("Invalid input length: {}", body_end + symbols));
    // The required form must fill the last group to four, so "Zg" and "Zg=" both fail where "Zg=="
    // passes; the other form refuses a single "=".
    if (padding == Padding::Required ? (symbols + pads) % 4 != 0 : pads > 0) return fail("Invalid padding");

    // Two, three or four symbols carry 12, 18 or 24 bits, giving 1, 2 or 3 bytes with 4, 2 or 0
    // bits to spare. "Zg==" collects 25 and 32 into 1632; its low 4 bits are zero, and shifting
    // them off leaves 102, the letter "f".
    const std::size_t bytes = symbols * 6 / 8;
    const std::size_t spare_bits = symbols * 6 - bytes * 8;
    // Spare bits must be zero, or several texts would decode to the same bytes: "Zh==" would also
    // give "f", but its group 1633 has the lowest bit set and is refused.
    if ((group & ((1u << spare_bits) - 1)) != 0)
        return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body_end + symbols - 1));
    group >>= spare_bits;
    for (std::size_t i = bytes; i > 0; --i)
        out.push_back(static_cast<std::uint8_t>(group >> (8 * (i - 1))));
    return out;
}

} // namespace

std::string to_hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half of the byte comes first, so 0xa5 becomes "a5".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

namespace {

// Fetched once: a digest named by EVP_sha256() is looked up among the loaded providers at every
// initialisation, which cost more than hashing a short text.
const EVP_MD* sha256_method()
{
    // The static is initialised once even when threads race here, and the method is kept for the
    // life of the process. If the fetch fails, the null is kept too and each call falls back to
    // EVP_sha256().
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

} // namespace

// Defined here so that the header needs no OpenSSL types; the handle frees the OpenSSL context
// along with this object.
struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> handle;
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    m_context->handle.reset(EVP_MD_CTX_new());
    if (!m_context->handle) std::abort();
    openssl_must(EVP_DigestInit_ex(m_context->handle.get(), sha256_method(), nullptr));
}

// The destructor and moves are defaulted here because unique_ptr needs the complete Context to
// delete it. Moving leaves the source without a context, so it must be assigned to before update
// or finish is called on it again.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes)
{
    openssl_must(EVP_DigestUpdate(m_context->handle.get(), bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view bytes)
{
    update(as_bytes(bytes));
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest {};
    unsigned int length = 0;
    openssl_must(EVP_DigestFinal_ex(m_context->handle.get(), digest.data(), &length));
    // Finalising ends the message, so the context is initialised again at once; without this the
    // next update would not start a new hash.
    openssl_must(EVP_DigestInit_ex(m_context->handle.get(), sha256_method(), nullptr));
    return digest;
}

std::string Sha256::finish_hex()
{
    return to_hex(finish());
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    openssl_must(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr));
    return digest;
}

Sha256Digest sha256(std::string_view bytes)
{
    return sha256(as_bytes(bytes));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes)
{
    return to_hex(sha256(bytes));
}

std::string sha256_hex(std::string_view bytes)
{
    return to_hex(sha256(bytes));
}

Result<std::string> sha256_file_hex(
    const std::filesystem::path& path, std::string_view open_action, std::string_view read_action)
{
    // A hash reads the whole file: a test fails it as it fails a whole-file read (write_watch.h).
    if (const int error = files::read_point(path))
        return fail(fmt::format("Could not {} {}: {}", read_action, path.string(), os_error_text(error)));
    const files::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return fail(fmt::format("Could not {} {}: {}", open_action, path.string(), os_error_text(errno)));
    // Only a hint: the kernel may read further ahead, which is most of the speed on a cold file.
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    constexpr std::size_t chunk = 64 * 1024;
    // The buffer is left uninitialised, as only the bytes that read reports as filled are hashed.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    Sha256 hash;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.get(), chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("Could not {} {}: {}", read_action, path.string(), os_error_text(errno)));
        }
        if (got == 0) break;
        hash.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(got)));
    }
    return hash.finish_hex();
}

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    std::string text;
    // Every started group of three bytes takes four characters, so 1 byte gives 4 and 4 bytes give
    // 8. The size must be right beforehand because EVP_EncodeBlock writes through a raw pointer.
    text.resize((bytes.size() + 2) / 3 * 4);
    // EVP_EncodeBlock counts in int; whole groups of three keep every piece's output unpadded but the last.
    constexpr std::size_t piece = 3 * (1u << 24);
    std::size_t written = 0;
    for (std::size_t start = 0; start < bytes.size(); start += piece) {
        const std::size_t length = std::min(piece, bytes.size() - start);
        // EVP_EncodeBlock writes a terminating NUL, which lands on the string's own terminator.
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written), bytes.data() + start,
                static_cast<int>(length)));
    }
    return text;
}

std::string base64_encode(std::string_view bytes)
{
    return base64_encode(as_bytes(bytes));
}

std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes)
{
    std::string text;
    // Rounds up to the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        text += url_alphabet[group >> 18 & 63];
        text += url_alphabet[group >> 12 & 63];
        text += url_alphabet[group >> 6 & 63];
        text += url_alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A lone byte is split into 6 and 2 bits, the latter shifted up so the spare low bits are
    // zero, as decode_base64 demands: 0x66 gives 25 and 32, "Zg".
    if (rest == 1) {
        text += url_alphabet[bytes[i] >> 2];
        text += url_alphabet[(bytes[i] & 3) << 4];
    } else if (rest == 2) {
        // Two bytes are split into 6, 6 and 4 bits, the last again filled with two zero bits.
        const std::uint32_t group = bytes[i] << 8 | bytes[i + 1];
        text += url_alphabet[group >> 10 & 63];
        text += url_alphabet[group >> 4 & 63];
        text += url_alphabet[(group & 15) << 2];
    }
    return text;
}

std::string base64url_encode_unpadded(std::string_view bytes)
{
    return base64url_encode_unpadded(as_bytes(bytes));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    return decode_base64(text, standard_table, Padding::Required);
}

Result<std::vector<std::uint8_t>> base64url_decode_unpadded(std::string_view text)
{
    return decode_base64(text, url_table, Padding::Refused);
}

void fill_random(std::span<std::uint8_t> out)
{
    while (!out.empty()) {
        // RAND_bytes takes its count as an int, so a larger span is filled in several rounds.
        const std::size_t length = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(length)) != 1) {
            const ssize_t got = ::getrandom(out.data(), length, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) std::abort();
            // getrandom may deliver fewer bytes than asked, so only that many are dropped and the
            // loop goes on with the rest, trying OpenSSL first again.
            out = out.subspan(static_cast<std::size_t>(got));
            continue;
        }
        out = out.subspan(length);
    }
}

std::string random_alphanumeric(std::size_t length)
{
    static constexpr std::string_view alphabet
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // 248 is the largest multiple of 62 that fits a byte; bytes at or above it are drawn again, so
    // every character is equally likely.
    constexpr std::uint8_t limit = 62 * 4;
    std::string text;
    text.reserve(length);
    std::array<std::uint8_t, 64> pool {};
    while (text.size() < length) {
        // The whole pool is drawn afresh each round, and bytes left over once the text is full are
        // discarded.
        fill_random(pool);
        for (const std::uint8_t byte : pool) {
            if (byte >= limit) continue;
            // A byte of 200 leaves 14 after division by 62 and picks "O".
            text += alphabet[byte % alphabet.size()];
            if (text.size() == length) break;
        }
    }
    return text;
}

} // namespace crypto
