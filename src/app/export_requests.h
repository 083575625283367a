#pragma once

// The checks that the two raw-body export commands make of their headers and body before anything
// else, in this order, each failing with its own sentence.

#include "bridge/bridge.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace app {

using bridge::Headers;

struct ExportFrameRequest {
    std::string session_id;
    uint32_t frame_index = 0;
    std::string_view pixels;
};

struct EncodedExportRequest {
    std::string file_name;
    // "mp4", "mov", "webm" or "gif".
    std::string format;
    std::string_view bytes;
};

// The request headers of the two raw-body commands, in the lower case the transport hands over.
inline constexpr std::string_view export_session_header = "x-kestrovan-export-session";
inline constexpr std::string_view frame_index_header = "x-kestrovan-frame-index";
inline constexpr std::string_view export_name_header = "x-kestrovan-export-name";

inline constexpr size_t max_encoded_export_bytes = 1'500'000'000;

// `body` is null when the call carried JSON instead of raw bytes.
Result<ExportFrameRequest> check_export_frame(const Headers& headers, const std::string* body);
Result<EncodedExportRequest> check_encoded_export(const Headers& headers, const std::string* body);

} // namespace app
