#pragma once

// SHA-256, Base64 and random bytes over OpenSSL. Hashes are written as lower-case hexadecimal.

#include "platform/files.h"
#include "platform/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

std::string to_hex(std::span<const std::uint8_t> bytes);

// An incremental SHA-256, for hashes fed from many pieces. finish() returns the digest and leaves
// the object ready for a new message. Move-only; one thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Reads the file in chunks of 64 KiB, as the read door (files.h) reads: only a regular file, no
// symbolic link at its last name unless `links` follows one the user made, and a file larger than
// `max_bytes` by the size its descriptor reports is refused before a byte is read. Errors read
// "Could not {open_action} {path}: {error}" when opening fails and "Could not {read_action} {path}:
// {error}" when reading fails, {error} being the system's description and number ("No such file
// or directory (os error 2)"), files::link_refusal_text or files::size_limit_text. The defaults are
// the phrases of asset hashing.
Result<std::string> sha256_file_hex(const std::filesystem::path& path, uint64_t max_bytes,
    std::string_view open_action = "open asset", std::string_view read_action = "hash asset",
    files::Links links = files::Links::Refused);

// RFC 4648 section 4: the standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// RFC 4648 section 5: the URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);
std::string base64url_encode_unpadded(std::string_view bytes);

// Strict decoders: no white space, no other alphabet, canonical padding (required for the standard
// form, refused for the URL-safe one) and no stray bits in the last symbol. Error texts, offsets
// counted in bytes of the text and symbols given as decimal byte values:
//   "Invalid symbol {byte}, offset {offset}."      a byte outside the alphabet, or misplaced "="
//   "Invalid input length: {length}"               a last group of one symbol
//   "Invalid last symbol {byte}, offset {offset}." the last symbol carries bits beyond the data
//   "Invalid padding"                              missing, extra or (URL-safe) any padding
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Tests and the fuzzer check the URL-safe encoding by decoding it back through it.
Result<std::vector<std::uint8_t>> base64url_decode_unpadded(std::string_view text);

// Bytes from the operating system's CSPRNG (through OpenSSL). The kernel's random source is taken to
// be always there: if both OpenSSL and getrandom(2) fail the process aborts rather than hand out
// guessable ids or nonces.
void fill_random(std::span<std::uint8_t> out);

// `length` characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_alphanumeric(std::size_t length);

} // namespace crypto
