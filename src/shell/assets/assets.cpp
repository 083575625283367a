/*
 * Turns a request path from the web view into a file of the embedded table, with its content type
 * and, for HTML pages, a Content-Security-Policy. The path is normalised to a key, the key is
 * tried against a few fallbacks, and the match is decompressed and checked against its recorded
 * size. In a page, each nonce placeholder is then replaced by a fresh random number. Those numbers
 * are collected on the way, so the policy has to be built after both replacements. No state is
 * kept between requests, so serving the same page again yields new nonces and a new policy.
 */
#include "shell/assets/assets.h"

#include "platform/compress.h"
#include "platform/crypto.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace app {

namespace {

// The web view's plain-HTTP forms of the ipc: and asset: schemes, the development server, and the
// two web-font services the front end may use.
constexpr std::string_view ipc_origin = "http://ipc.localhost";
constexpr std::string_view asset_origin = "http://asset.localhost";
constexpr std::string_view dev_server_http = "http://127.0.0.1:5174";
constexpr std::string_view dev_server_ws = "ws://127.0.0.1:5174";
constexpr std::string_view font_stylesheets = "https://fonts.googleapis.com";
constexpr std::string_view font_files = "https://fonts.gstatic.com";

// Holds views only, so the text behind them must outlive the directive; the string literals and
// constants used below do.
struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
};

// Fetch directives that are not listed, such as media-src, fall back to default-src and so to the
// page's own origin. base-uri has no such fallback and must be spelled out to be restricted.
std::vector<Directive> base_policy()
{
    return {
        {"default-src", {"'self'"}},
        {"connect-src", {"'self'", "ipc:", ipc_origin, dev_server_http, dev_server_ws}},
        {"img-src", {"'self'", "asset:", asset_origin, "data:", "blob:"}},
        {"style-src", {"'self'", "'unsafe-inline'", font_stylesheets}},
        {"script-src", {"'self'", "'unsafe-eval'"}},
        {"font-src", {"'self'", "data:", font_files}},
        {"object-src", {"'none'"}},
        {"frame-src", {"'none'"}},
        {"base-uri", {"'none'"}},
    };
}

// Writes the nonce in decimal, the same form replace_placeholder puts into the page; the browser
// compares the two as text, so both must change together.
void append_nonces(std::string& out, const std::vector<std::uint64_t>& nonces)
{
    for (const std::uint64_t nonce : nonces)
        out += fmt::format(" 'nonce-{}'", nonce);
}

// Replaces every occurrence of the placeholder by its own fresh nonce and records it.
std::string replace_placeholder(
    std::string_view page, std::string_view placeholder, std::vector<std::uint64_t>& nonces)
{
    // The placeholder must not be empty: find would then return 0 each time and the loop would
    // never end.
    std::string out;
    out.reserve(page.size());
    for (;;) {
        const std::size_t at = page.find(placeholder);
        if (at == std::string_view::npos) break;
        std::array<std::uint8_t, 8> random {};
        crypto::fill_random(random);
        std::uint64_t nonce = 0;
        // Folds the eight bytes in with the first as the most significant, filling all 64 bits:
        // bytes 0,0,0,0,0,0,1,2 give 258.
        for (const std::uint8_t byte : random)
            nonce = nonce << 8 | byte;
        nonces.push_back(nonce);
        out.append(page.substr(0, at));
        out += std::to_string(nonce);
        // Drops what has been copied, so the next search starts after this placeholder and
        // inserted numbers are never scanned.
        page.remove_prefix(at + placeholder.size());
    }
    out.append(page);
    return out;
}

// Returns -1 for a character that is no hexadecimal digit, which percent_decode uses as its
// validity test.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" followed by two hexadecimal digits is one byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The length test comes first so that both digits exist before they are read: in "%41" i +
        // 2 is 2, below the size 3, and the result is "A"; a trailing "%4" is copied unchanged.
        // Decoded output is not decoded again, so "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0
            && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each maximal ill-formed subsequence becomes one U+FFFD, the WHATWG decoder's rule, so a path with
// stray bytes still names one predictable key.
std::string utf8_lossy(std::string_view text)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += text[i++];
            continue;
        }
        std::size_t continuation = 0;
        // These bounds apply to the first continuation byte only; later ones may be anything from
        // 0x80 to 0xBF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            // The narrowed ranges shut out longer-than-needed encodings (after 0xE0 and 0xF0),
            // UTF-16 surrogates (after 0xED) and values above U+10FFFF (after 0xF4).
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // A stray continuation byte, or a lead that can start no valid sequence (0xC0, 0xC1,
            // 0xF5 and up), is replaced on its own.
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 0; k < continuation; ++k, ++j) {
            const unsigned char min = k == 0 ? low : 0x80;
            const unsigned char max = k == 0 ? high : 0xBF;
            if (j >= text.size() || static_cast<unsigned char>(text[j]) < min
                || static_cast<unsigned char>(text[j]) > max) {
                complete = false;
                break;
            }
        }
        if (complete)
            out.append(text.substr(i, j - i));
        else
            out += replacement;
        // On failure j stands at the byte that did not fit, which is examined again as a possible
        // start: E2 82 41 gives one U+FFFD followed by "A", not a swallowed letter.
        i = j;
    }
    return out;
}

std::string lower_extension(std::string_view key)
{
    // Only the last path segment counts, so a dot in a directory name is no extension. Without a
    // slash rfind returns npos, and adding 1 wraps to 0, which keeps the whole key.
    const std::string_view name = key.substr(key.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

// The length is tested before substr, which throws when the offset lies past the end; short files
// simply do not match.
bool has_at(std::string_view bytes, std::size_t offset, std::string_view magic)
{
    return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// Formats whose first bytes are unmistakable; text formats are left to the extension.
std::optional<std::string_view> type_from_bytes(std::string_view bytes)
{
    using namespace std::string_view_literals;
    struct Signature {
        std::string_view magic;
        std::string_view type;
    };
    // Magics containing a zero byte need the sv suffix: built from a plain literal, the view would
    // end at the first zero, and an empty magic matches every file. The array size must equal the
    // number of entries for the same reason.
    static constexpr std::array<Signature, 16> signatures {{
        {"wOF2", "font/woff2"},
        {"wOFF", "font/woff"},
        {"OTTO", "font/otf"},
        {"\x00\x01\x00\x00\x00"sv, "font/ttf"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"glTF", "model/gltf-binary"},
        {"\0asm"sv, "application/wasm"},
        {"%PDF-", "application/pdf"},
        {"\x1A\x45\xDF\xA3", "video/webm"},
        {"OggS", "audio/ogg"},
        {"fLaC", "audio/flac"},
        {"\x1F\x8B", "application/gzip"},
    }};
    for (const Signature& signature : signatures)
        if (has_at(bytes, 0, signature.magic)) return signature.type;
    // In a RIFF file bytes 4 to 7 hold a length, so the kind of content is read at offset 8.
    if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WEBP")) return "image/webp";
    if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WAVE")) return "audio/wav";
    // The box length comes first and "ftyp" at offset 4, followed by the brand; any brand other
    // than the two AVIF ones is reported as MP4.
    if (has_at(bytes, 4, "ftyp")) {
        if (has_at(bytes, 8, "avif") || has_at(bytes, 8, "avis")) return "image/avif";
        return "video/mp4";
    }
    return std::nullopt;
}

// Expects the extension in lower case and without its dot. The array size must match the entries:
// a spare one would have an empty extension and give files without one an empty type.
std::string_view type_from_extension(std::string_view extension)
{
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Entry, 33> types {{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"cjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"glb", "model/gltf-binary"},
        {"gltf", "model/gltf+json"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain; charset=utf-8"},
        {"sha256", "text/plain; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"xml", "application/xml"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
    }};
    for (const Entry& entry : types)
        if (entry.extension == extension) return entry.type;
    return "application/octet-stream";
}

// Bytes win over the name: a ".png" key holding JPEG data is served as image/jpeg. The extension
// decides for SVG and for whatever has no known signature.
std::string content_type_for(std::string_view key, std::string_view bytes)
{
    const std::string extension = lower_extension(key);
    // An SVG is XML text to a sniffer, which would not show it as an image.
    if (extension != "svg")
        if (const auto sniffed = type_from_bytes(bytes)) return std::string(*sniffed);
    return std::string(type_from_extension(extension));
}

// Exact, case-sensitive linear search; the first of duplicate keys wins. The pointer refers into
// the caller's table and is valid only as long as that is.
const EmbeddedFile* find(std::span<const EmbeddedFile> files, std::string_view key)
{
    const auto it = std::ranges::find(files, key, &EmbeddedFile::key);
    return it == files.end() ? nullptr : &*it;
}

// The path as the web view asks for it, reduced to the key of the table's naming.
std::string key_for(std::string_view request_path)
{
    // One trailing slash goes before decoding and one leading slash after it, so "/docs/" becomes
    // "/docs", and "/" ends up empty and becomes "/index.html".
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    // Escapes are decoded first because one character may be spelled as several of them; checking
    // UTF-8 earlier would see only the ASCII escapes.
    std::string path = utf8_lossy(percent_decode(request_path));
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    return "/" + path;
}

} // namespace

EmbeddedAssets built_in_assets()
{
    return {embedded_files(), embedded_script_digests()};
}

// Digests are copied as they stand, so each must already be a complete source expression, quotes
// included.
std::string policy_for_page(const PageNonces& nonces, std::span<const std::string_view> script_digests)
{
    std::string out;
    for (const Directive& directive : base_policy()) {
        if (!out.empty()) out += "; ";
        out += directive.name;
        for (const std::string_view source : directive.sources) {
            out += ' ';
            out += source;
        }
        // Browsers ignore 'unsafe-inline' in a directive that also lists a nonce. A page with
        // style placeholders therefore needs the nonce on its inline style elements, while a page
        // without any keeps 'unsafe-inline' in force.
        if (directive.name == "style-src") append_nonces(out, nonces.style);
        if (directive.name == "script-src") {
            append_nonces(out, nonces.script);
            for (const std::string_view digest : script_digests) {
                out += ' ';
                out += digest;
            }
        }
    }
    return out;
}

Result<ServedFile> serve_embedded(std::string_view request_path)
{
    return serve_embedded(built_in_assets(), request_path);
}

Result<ServedFile> serve_embedded(const EmbeddedAssets& assets, std::string_view request_path)
{
    const std::string key = key_for(request_path);
    // Unknown paths are the single-page application's own routes: they all get the page.
    const EmbeddedFile* file = nullptr;
    // "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html". An exact
    // match comes first, so a real file is never hidden by a page. The found pointer refers to the
    // table, not to these temporary strings.
    for (const std::string& candidate :
        {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        file = find(assets.files, candidate);
        if (file) break;
    }
    if (!file) return fail(fmt::format("Could not serve {}: the embedded front end has no /index.html", key));

    const auto compressed
        = std::span(reinterpret_cast<const std::uint8_t*>(file->brotli.data()), file->brotli.size());
    auto bytes = compression::brotli_decompress(compressed, file->size);
    if (!bytes)
        return fail(fmt::format("Could not decompress the embedded file {}: {}", file->key, bytes.error()));
    // Must precede the nonce replacement, which changes the length of a page.
    if (bytes->size() != file->size)
        return fail(fmt::format("Could not decompress the embedded file {}: it holds {} bytes instead of {}",
            file->key, bytes->size(), file->size));

    ServedFile served;
    served.key = std::string(file->key);
    served.bytes.assign(bytes->begin(), bytes->end());
    // Uses the key that was found, not the one requested: a missing "/x.js" answered with
    // "/index.html" is typed as HTML and also gets nonces and a policy.
    served.content_type = content_type_for(served.key, served.bytes);
    if (served.key.ends_with(".html")) {
        PageNonces nonces;
        // Each call fills its own nonce list, and the second works on the result of the first, so
        // the page ends up with both kinds replaced.
        served.bytes = replace_placeholder(served.bytes, script_nonce_placeholder, nonces.script);
        served.bytes = replace_placeholder(served.bytes, style_nonce_placeholder, nonces.style);
        served.content_security_policy = policy_for_page(nonces, assets.script_digests);
    }
    return served;
}

} // namespace app
