#include "project/canonical_snapshot.h"

#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/text/text.h"
#include "project/canonical_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <set>

namespace project_format {

namespace {

constexpr std::string_view domain_tag {"kestrovan.snapshot.v1\0", 22};

bool is_normalized(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view segment
            = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

template<size_t N>
void feed_big_endian(crypto::Sha256& hash, uint64_t value)
{
    std::array<uint8_t, N> bytes {};
    for (size_t i = 0; i < N; ++i)
        bytes[N - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    hash.update(bytes);
}

std::string debug_path(std::string_view path)
{
    return text::quote_debug(path);
}

} // namespace

Result<std::string> canonical_snapshot_hash(std::vector<CanonicalEntry> entries)
{
    std::sort(entries.begin(), entries.end(),
        [](const CanonicalEntry& a, const CanonicalEntry& b) { return a.path < b.path; });
    crypto::Sha256 hash;
    hash.update(domain_tag);
    std::set<std::string, std::less<>> lowered;
    std::string canonical;
    for (CanonicalEntry& entry : entries) {
        const std::string_view path = entry.path;
        if (!is_normalized(path))
            return fail(fmt::format("Canonical path {} is not normalized.", debug_path(path)));
        if (!lowered.insert(text::to_lower(path)).second)
            return fail(fmt::format("Canonical path {} collides by case.", debug_path(path)));
        std::string_view content = entry.bytes;
        if (path.size() >= 5 && path.ends_with(".json")) {
            auto value = json::parse(entry.bytes);
            if (!value)
                return fail(fmt::format("Canonical JSON file {} is invalid: {}", path, value.error()));
            without_updated_at(*value);
            canonical.clear();
            write_canonical_json(*value, 0, canonical);
            canonical += '\n';
            content = canonical;
        }
        if (path.size() > std::numeric_limits<uint32_t>::max())
            return fail(fmt::format("Canonical path {} is too long.", debug_path(path)));
        feed_big_endian<4>(hash, path.size());
        hash.update(path);
        feed_big_endian<8>(hash, content.size());
        hash.update(content);
        // The tree's bytes are not needed again once hashed.
        std::string().swap(entry.bytes);
    }
    return hash.finish_hex();
}

} // namespace project_format
