/*
 * Turns the headers and raw body of an export call into a request, or into the error sentence of
 * the first check that fails. The anonymous helpers judge single values, and the two public checks
 * call them in an order that decides which error the caller sees. The results copy the header
 * texts but only view the body, so the body must stay in place while a request's bytes are in use.
 */
#include "app/export_requests.h"

#include "platform/text/text.h"

#include <algorithm>
#include <charconv>

namespace app {
namespace {

// A header value of tabs and visible ASCII only.
bool is_visible_header_text(std::string_view value)
{
    return std::all_of(
        value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// An optional "+", then one or more decimal digits, at most 4294967295.
std::optional<uint32_t> parse_frame_index(std::string_view text)
{
    // The sign goes first because std::from_chars takes no "+". A second one, as in "++7", then
    // fails the digit test.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits are already known to be good, so this catches overflow: "4294967295" passes and
    // "4294967296" is out of range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Formats other than the three named here fall through to the WebM test, so the caller must have
// narrowed `format` to the four accepted ones. The size tests come first because substr(4, 4)
// throws on fewer than four bytes.
bool looks_like(std::string_view format, std::string_view bytes)
{
    if (format == "mp4" || format == "mov") return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
    if (format == "gif")
        return bytes.size() >= 6 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"));
    return bytes.size() >= 4 && bytes.starts_with("\x1a\x45\xdf\xa3");
}

} // namespace

Result<ExportFrameRequest> check_export_frame(const Headers& headers, const std::string* body)
{
    const std::string* session = headers.find(export_session_header);
    if (!session || session->empty() || !is_visible_header_text(*session))
        return fail("Export frame is missing its session header.");
    const std::string* index_text = headers.find(frame_index_header);
    std::optional<uint32_t> index;
    if (index_text && is_visible_header_text(*index_text)) index = parse_frame_index(*index_text);
    // A missing header, unprintable text and a number that does not parse all arrive here as an
    // empty index.
    if (!index) return fail("Export frame has an invalid index header.");
    if (!body) return fail("Export frames must use binary IPC.");
    return ExportFrameRequest {*session, *index, *body};
}

Result<EncodedExportRequest> check_encoded_export(const Headers& headers, const std::string* body)
{
    const std::string* name = headers.find(export_name_header);
    if (!name || name->empty() || name->size() > 180 || !is_visible_header_text(*name))
        return fail("Encoded export is missing a valid file name.");
    // The last dot counts: "clip.final.MP4" gives "mp4", while "clip" and "clip." give an empty
    // format, which is refused below.
    auto dot = name->rfind('.');
    const std::string format = dot == std::string::npos
        ? std::string()
        : text::to_lower_ascii(std::string_view(*name).substr(dot + 1));
    if (format != "mp4" && format != "mov" && format != "webm" && format != "gif")
        return fail("Encoded exports must use MP4, MOV, WebM, or GIF.");
    if (!body) return fail("Encoded exports must use binary IPC.");
    // The limit itself is allowed: exactly 1,500,000,000 bytes pass.
    if (body->empty() || body->size() > max_encoded_export_bytes)
        return fail("Encoded export is empty or exceeds the 1.5 GB desktop limit.");
    if (!looks_like(format, *body)) return fail("Encoded export is not a valid " + format + " file.");
    return EncodedExportRequest {*name, format, *body};
}

} // namespace app
