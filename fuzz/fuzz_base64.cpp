// Decodes arbitrary text with both Base64 decoders and encodes arbitrary bytes, and checks what must
// hold whatever the input: the strict decoders accept only canonical text, so whatever decodes
// encodes back to the very same text; whatever is encoded decodes back to the same bytes; the two
// alphabets agree on the same data; and a refusal is one of the documented texts with an offset
// inside the text.

#include "fuzz_check.h"
#include "platform/crypto.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string to_url_alphabet(std::string text)
{
    while (text.ends_with('='))
        text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

void check_refusal(std::string_view message, std::string_view text)
{
    unsigned byte = 0;
    size_t offset = 0;
    size_t length = 0;
    const std::string copy(message);
    if (std::sscanf(copy.c_str(), "Invalid symbol %u, offset %zu.", &byte, &offset) == 2
        || std::sscanf(copy.c_str(), "Invalid last symbol %u, offset %zu.", &byte, &offset) == 2) {
        fuzz::check(offset < text.size(), "an offset outside the text", message);
        fuzz::check(static_cast<unsigned char>(text[offset]) == byte, "the named symbol is not at its offset",
            message);
        return;
    }
    if (std::sscanf(copy.c_str(), "Invalid input length: %zu", &length) == 1) {
        fuzz::check(length == text.size(), "the length named is not the text's", message);
        return;
    }
    fuzz::check(message == "Invalid padding", "an unknown refusal", message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const uint8_t> bytes(data, size);

    const auto standard = crypto::base64_decode(text);
    if (standard) {
        fuzz::check(crypto::base64_encode(*standard) == text, "standard text that decodes is not canonical");
        const auto url = crypto::base64url_decode_unpadded(to_url_alphabet(std::string(text)));
        fuzz::check(url && *url == *standard, "the URL-safe form of standard text decodes otherwise");
    } else {
        check_refusal(standard.error(), text);
    }

    const auto url = crypto::base64url_decode_unpadded(text);
    if (url) {
        fuzz::check(
            crypto::base64url_encode_unpadded(*url) == text, "URL-safe text that decodes is not canonical");
    } else {
        check_refusal(url.error(), text);
    }

    const std::string encoded = crypto::base64_encode(bytes);
    fuzz::check(encoded.size() == (size + 2) / 3 * 4, "standard text has the wrong length");
    const auto decoded = crypto::base64_decode(encoded);
    fuzz::check(decoded && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()),
        "standard text does not decode to its bytes", encoded);
    const std::string url_encoded = crypto::base64url_encode_unpadded(bytes);
    fuzz::check(url_encoded == to_url_alphabet(encoded), "the alphabets disagree", url_encoded);
    const auto url_decoded = crypto::base64url_decode_unpadded(url_encoded);
    fuzz::check(
        url_decoded && std::equal(url_decoded->begin(), url_decoded->end(), bytes.begin(), bytes.end()),
        "URL-safe text does not decode to its bytes", url_encoded);
    return 0;
}
