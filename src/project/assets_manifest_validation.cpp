/*
 * Reads a project's assets manifest and decides whether its contents may be used; it never changes
 * the manifest it is given. read_assets_manifest opens and parses the text, then passes the result
 * to validate_assets_manifest, which settles the schema and the count, goes through the entries
 * one by one while it gathers the byte total and the identities seen so far, and only then looks
 * at the total and the links between entries. The first broken rule ends the check with its
 * sentence. The limits on size, count and total are functions of their own, so they can also be
 * applied without a whole manifest.
 */
#include "project/assets_manifest_validation.h"

#include "platform/json/record.h"
#include "platform/text/text.h"
#include "project/asset_files.h"
#include "project/asset_refs.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/manifest_validation.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace project {

namespace {

using model::AssetManifestEntry;
using model::AssetsManifest;

constexpr std::array<std::string_view, 7> v1_mime_types = {"image/png", "image/jpeg", "image/webp",
    "image/gif", "image/svg+xml", "model/gltf-binary", "model/gltf+json"};
// Accepted in addition to the first list, and only under the version-2 schema: "video/mp4" in a
// version-1 manifest is an unsupported MIME. The comparison is exact, so "image/PNG" matches
// neither list.
constexpr std::array<std::string_view, 4> v2_only_mime_types
    = {"video/mp4", "video/webm", "video/quicktime", waveform_mime_type};

constexpr std::string_view role_master = "master";
// These names serve twice: as the role of a derived entry and as the keys of a master's `derived`
// links.
constexpr std::array<std::string_view, 5> derived_roles
    = {"proxy", "thumbnail", "waveform", "matte", "depth"};

bool contains(std::span<const std::string_view> list, std::string_view value)
{
    return std::ranges::find(list, value) != list.end();
}

bool supported_mime(std::string_view mime, bool v2)
{
    return contains(v1_mime_types, mime) || (v2 && contains(v2_only_mime_types, mime));
}

// The media-v2 members of an entry, which a version-1 manifest must not carry. "dimensions" and
// "metadata" predate them and stay allowed.
bool has_media_v2_fields(const AssetManifestEntry& entry)
{
    return entry.kind || entry.role || entry.source_handle || entry.video || !entry.derived.empty();
}

// Judges one version-2 entry by itself; whether its handles lead to real entries is left to
// check_links. The order matters: `kind` and `role` are optional, and each is proved present
// before it is dereferenced.
Result<void> check_media_v2_fields(const AssetManifestEntry& entry)
{
    const std::string& path = entry.path;
    if (!entry.kind) return fail(fmt::format("Asset {} requires a portable kind.", path));
    if (asset_kind_for_mime(entry.mime_type) != *entry.kind)
        return fail(fmt::format("Asset {} kind {} does not match MIME {}.", path,
            text::quote_debug(*entry.kind), text::quote_debug(entry.mime_type)));
    if (!entry.role) return fail(fmt::format("Asset {} requires a portable role.", path));
    const bool master = *entry.role == role_master;
    if (!master && !contains(derived_roles, *entry.role))
        return fail(fmt::format("Asset {} has unsupported role {}.", path, text::quote_debug(*entry.role)));
    if (master && entry.source_handle)
        return fail(fmt::format("Master asset {} cannot declare sourceHandle.", path));
    // Every role but master needs a source, and here only the form of the handle is checked.
    if (!master && !(entry.source_handle && valid_portable_asset_handle(*entry.source_handle)))
        return fail(fmt::format("Derived asset {} requires a portable sourceHandle.", path));
    if (*entry.kind == asset_kind_video)
        TRY(validate_video_asset_metadata(entry));
    else if (entry.video)
        return fail(fmt::format("Only video assets may declare video metadata: {}.", path));
    if (!entry.derived.empty()) {
        // `master` comes first, so a proxy with any derived link fails whatever the link says. A
        // "master" key fails too, because it is not among the derived roles.
        const bool valid = master && std::ranges::all_of(entry.derived, [](const auto& link) {
            return contains(derived_roles, link.first) && valid_portable_asset_handle(link.second);
        });
        if (!valid) return fail(fmt::format("Asset {} has invalid derived asset references.", path));
    }
    return {};
}

// Arrays and objects are refused, which keeps metadata values flat.
bool safe_scalar(const json::Value& value)
{
    return value.is_null() || value.is_bool() || value.is_number() || value.is_string();
}

// The identity sets compare ids, handles and paths with ASCII letters lower-cased, so that two
// assets cannot collide on a case-insensitive file system or in a lookup that ignores case.
class IdentitySet {
public:
    // Returns false when the text was already there: after "Logo.png", "logo.PNG" is refused.
    // Letters outside ASCII are not folded, so names that differ only in the case of such a letter
    // count as distinct.
    bool insert(std::string_view text) { return m_seen.insert(text::to_lower_ascii(text)).second; }

private:
    std::unordered_set<std::string> m_seen;
};

// Checks version-2 links in both directions. If master "@asset:a.mp4" lists proxy
// "@asset:a-small.mp4", that entry must have the role proxy and name "@asset:a.mp4" as its source.
// The reverse is looser: a derived entry must point at a master, but the master need not list it.
// The map borrows its keys and entries from the manifest, which must stay unchanged meanwhile.
Result<void> check_links(const AssetsManifest& manifest)
{
    // Links are compared exactly; only uniqueness ignores case.
    std::unordered_map<std::string_view, const AssetManifestEntry*> by_handle;
    for (const AssetManifestEntry& entry : manifest.assets)
        by_handle.insert_or_assign(entry.handle, &entry);

    for (const AssetManifestEntry& entry : manifest.assets) {
        const std::string& path = entry.path;
        if (entry.source_handle) {
            const auto source = by_handle.find(*entry.source_handle);
            if (source == by_handle.end())
                return fail(fmt::format("Asset {} references a missing sourceHandle.", path));
            if (source->second->role != role_master)
                return fail(fmt::format("Asset {} sourceHandle must reference a master asset.", path));
        }
        for (const auto& [role, handle] : entry.derived) {
            const auto derived = by_handle.find(handle);
            if (derived == by_handle.end())
                return fail(fmt::format("Asset {} derived {} handle is missing.", path, role));
            const AssetManifestEntry& asset = *derived->second;
            if (asset.role != role || asset.source_handle != entry.handle)
                return fail(fmt::format("Asset {} derived {} relationship is inconsistent.", path, role));
        }
    }
    return {};
}

} // namespace

// Any project schema other than version 2 gets the version-1 answer, so an unknown one is not
// reported here.
std::string_view required_assets_schema(std::string_view project_schema)
{
    return project_schema == project_schema_v2 ? assets_schema_v2 : assets_schema_v1;
}

Result<void> check_asset_entry_size(const AssetManifestEntry& entry)
{
    if (entry.byte_length < 1 || entry.byte_length > max_asset_bytes)
        return fail(fmt::format("Asset {} must contain between 1 byte and 512 MB.", entry.path));
    return {};
}

// Bytes that can still be added before the project limit. Entries of 300 and 200 bytes leave the
// limit less 500. A sum that overflows is past any limit and gives 0, and the comparison before
// the subtraction keeps the result from wrapping.
uint64_t assets_room(std::span<const AssetManifestEntry> entries)
{
    uint64_t total = 0;
    for (const AssetManifestEntry& entry : entries)
        if (__builtin_add_overflow(total, entry.byte_length, &total)) return 0;
    return total >= max_project_asset_bytes ? 0 : max_project_asset_bytes - total;
}

Result<void> check_asset_count(std::size_t count)
{
    if (count > max_project_assets) return fail(std::string(assets_count_limit_text));
    return {};
}

// A total exactly at the limit passes, which agrees with assets_room reporting 0 only as "nothing
// more fits".
Result<void> check_asset_total(uint64_t total_bytes)
{
    if (total_bytes > max_project_asset_bytes) return fail(std::string(assets_total_limit_text));
    return {};
}

Result<void> validate_assets_manifest(const AssetsManifest& manifest)
{
    const std::string& schema = manifest.schema;
    if (schema != assets_schema_v1 && schema != assets_schema_v2)
        return fail(fmt::format("Unsupported asset manifest schema {}; expected {} or {}.",
            text::quote_debug(schema), assets_schema_v1, assets_schema_v2));
    const bool v2 = schema == assets_schema_v2;
    // Comes before the loop, so an oversized list is refused without examining its entries.
    TRY(check_asset_count(manifest.assets.size()));

    uint64_t total_bytes = 0;
    IdentitySet ids;
    IdentitySet handles;
    IdentitySet paths;
    for (const AssetManifestEntry& entry : manifest.assets) {
        const std::string& path = entry.path;
        if (!valid_portable_asset_token(entry.id))
            return fail(fmt::format(
                "Asset id {} must be a portable stable identifier.", text::quote_debug(entry.id)));
        if (!valid_portable_asset_handle(entry.handle))
            return fail(fmt::format(
                "Asset handle {} must use a portable @asset:<name> token.", text::quote_debug(entry.handle)));
        TRY(validate_asset_path(path));
        if (!supported_mime(entry.mime_type, v2))
            return fail(fmt::format("Asset {} uses unsupported MIME {} for manifest {}.", path,
                text::quote_debug(entry.mime_type), schema));
        if (v2)
            TRY(check_media_v2_fields(entry));
        else if (has_media_v2_fields(entry))
            return fail(fmt::format("Legacy asset {} cannot contain media-v2 fields.", path));
        if (entry.dimensions && (entry.dimensions->width == 0 || entry.dimensions->height == 0))
            return fail(fmt::format("Asset {} has invalid dimensions.", path));
        // Only the form is checked: 64 lowercase hex digits. Uppercase digits fail, and the digest
        // is not compared with the file's bytes.
        const bool hex_digest = entry.sha256.size() == 64 && std::ranges::all_of(entry.sha256, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
        if (!hex_digest) return fail(fmt::format("Asset {} has an invalid SHA-256.", path));
        TRY(check_asset_entry_size(entry));
        // Unreachable while each entry is capped, but the cap and the count may change apart.
        if (__builtin_add_overflow(total_bytes, entry.byte_length, &total_bytes))
            return fail("Asset byte total overflowed.");
        // Ids, handles and paths have separate sets, so an id may equal the text of another
        // entry's path but not another id.
        if (!ids.insert(entry.id)) return fail(fmt::format("Asset id {} appears more than once.", entry.id));
        if (!handles.insert(entry.handle))
            return fail(fmt::format("Asset handle {} appears more than once.", entry.handle));
        if (!paths.insert(path))
            return fail(fmt::format("Asset path {} collides by case with another asset.", path));
        const bool scalars
            = std::ranges::all_of(entry.metadata, [](const auto& item) { return safe_scalar(item.second); });
        if (!scalars)
            return fail(fmt::format("Asset {} metadata may contain only safe scalar values.", path));
    }
    TRY(check_asset_total(total_bytes));
    // Must follow the loop: by then handles are known to be unique, so the lookup by handle cannot
    // hide one entry behind another. Version-1 entries have no links to check, since the loop
    // refuses those members.
    if (v2) TRY(check_links(manifest));
    return {};
}

// A missing manifest is a success with an empty optional, so callers must tell that apart from a
// manifest with no assets. The text is size-limited, parsed and validated in that order.
Result<std::optional<AssetsManifest>> read_assets_manifest(const fs::path& root, files::FileRead* read)
{
    const fs::path path = root / assets_manifest_file_name;
    const auto parse = [](std::string_view text) { return json::from_text<AssetsManifest>(text); };
    // The usual manifest is opened at once; only one that does not open is looked at first, to
    // tell a missing one from one that cannot be read.
    auto opened = files::open_without_following(path);
    if (!opened) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) return std::optional<AssetsManifest>();
    }
    // Handed only to the read from the opened file; when the fallback by path is used it stays
    // zeroed, and so does the status given to the caller.
    struct stat status { };
    std::string text
        = TRY(opened ? files::read_file(std::move(*opened), path, status, max_assets_manifest_file_bytes)
                     : read_file(path, max_assets_manifest_file_bytes));
    auto manifest = TRY(parse_json_text(text, path, parse));
    // Filled after parsing but before validation: a manifest that parses and then breaks a rule
    // still leaves its text here, while one that does not parse leaves `read` untouched. The text
    // is moved out, so nothing below may use it.
    if (read) *read = {status, std::move(text)};
    TRY(validate_assets_manifest(manifest));
    return std::optional<AssetsManifest>(std::move(manifest));
}

} // namespace project
