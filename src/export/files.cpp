#include "export/files.h"

#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/files.h"
#include "project/project_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace export_ {

namespace {

constexpr size_t max_stem = 60;
constexpr unsigned last_numbered = 9999;

bool is_stem_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

fs::path candidate(const fs::path& folder, std::string_view stem, std::optional<std::string_view> suffix,
    std::string_view extension)
{
    if (!suffix) return folder / fmt::format("{}.{}", stem, extension);
    return folder / fmt::format("{}-{}.{}", stem, *suffix, extension);
}

// lstat, not stat: a dangling symbolic link is a name in use, and writing "through" it would land
// wherever it points.
bool name_is_taken(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

enum class Claim { Taken, Created };

Result<Claim> claim(const fs::path& path)
{
    for (;;) {
        if (files::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666))
            return Claim::Created;
        if (errno == EINTR) continue;
        if (errno == EEXIST) return Claim::Taken;
        return fail(io_error("create export file", path, os_error_text(errno)));
    }
}

} // namespace

Result<fs::path> active_root(project::ActiveRoot& state)
{
    return project::active_root(state);
}

Result<model::ProjectManifest> read_json(const fs::path& path)
{
    return project::read_json(
        path, [](std::string_view text) { return model::ProjectManifest::from_text(text); });
}

std::string safe_stem(std::string_view name)
{
    for (std::string_view ending : {".png", ".mp4", ".mov", ".webm", ".gif"}) {
        if (name.ends_with(ending)) {
            name.remove_suffix(ending.size());
            break;
        }
    }
    const std::string lowered = text::to_lower(text::trim(name));

    // Every character that is kept or separates is ASCII, and no byte of a multi-byte UTF-8
    // sequence is, so walking bytes drops exactly the characters the rules drop.
    std::string out;
    bool separator = false;
    for (const char c : lowered) {
        if (is_stem_character(c)) {
            if (separator && !out.empty() && out.size() < max_stem) out.push_back('-');
            if (out.size() < max_stem) out.push_back(c);
            separator = false;
        } else if (c == ' ' || c == '-' || c == '_') {
            separator = true;
        }
    }
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    if (out.empty()) return "kestrovan";
    return out;
}

fs::path unique_path(const fs::path& folder, std::string_view stem, std::string_view extension)
{
    if (auto plain = candidate(folder, stem, std::nullopt, extension); !name_is_taken(plain)) return plain;
    for (unsigned n = 2; n <= last_numbered; ++n) {
        auto numbered = candidate(folder, stem, std::to_string(n), extension);
        if (!name_is_taken(numbered)) return numbered;
    }
    return candidate(folder, stem, ids::uuid_v4(), extension);
}

Result<fs::path> reserve_unique_path(
    const fs::path& folder, std::string_view stem, std::string_view extension)
{
    if (auto plain = candidate(folder, stem, std::nullopt, extension); TRY(claim(plain)) == Claim::Created)
        return plain;
    for (unsigned n = 2; n <= last_numbered; ++n) {
        auto numbered = candidate(folder, stem, std::to_string(n), extension);
        if (TRY(claim(numbered)) == Claim::Created) return numbered;
    }
    // A random name is taken only by a collision of 122 random bits; one more draw settles it.
    for (;;) {
        auto random = candidate(folder, stem, ids::uuid_v4(), extension);
        if (TRY(claim(random)) == Claim::Created) return random;
    }
}

Result<fs::path> create_exports_folder(const fs::path& root)
{
    const fs::path exports = root / "exports";
    std::error_code error = files::make_folders(root).code();
    const fs::path canonical_root = error ? fs::path() : fs::canonical(root, error);
    if (error) return fail(io_error("create exports directory", exports, os_error_text(error.value())));
    // "exports" may be a symbolic link; like "scenes" and "code" it must resolve inside the
    // project, or files would land elsewhere while the replies name a path inside.
    return project::project_folder(canonical_root, "exports", "create exports directory", exports);
}

Result<void> atomic_write(const fs::path& target, std::string_view bytes)
{
    return project::atomic_write(target, bytes);
}

std::string io_error(std::string_view action, const fs::path& path, std::string_view error)
{
    return fmt::format("Could not {} {}: {}", action, path_text(path), error);
}

std::string path_text(const fs::path& path)
{
    return text::to_valid_utf8(path.native());
}

} // namespace export_
