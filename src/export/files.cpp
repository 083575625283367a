#include "export/files.h"

#include "platform/files.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "project/project_paths.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

constexpr std::string_view partial_prefix = ".";
constexpr std::string_view partial_suffix = ".partial";
// The most of the final name a partial's name keeps: with its dot and ending, 209 bytes.
constexpr size_t max_partial_name_bytes = 200;

// The names reserve_unique_path tries, in its order: attempt 0 is "{stem}.{ext}", attempts 1 to
// 9998 "{stem}-2.{ext}" to "{stem}-9999.{ext}", every later one a random name.
fs::path nth_candidate(
    const fs::path& folder, std::string_view stem, std::string_view extension, unsigned attempt)
{
    if (attempt == 0) return candidate(folder, stem, std::nullopt, extension);
    if (attempt < last_numbered) return candidate(folder, stem, std::to_string(attempt + 1), extension);
    return candidate(folder, stem, ids::uuid_v4(), extension);
}

bool is_partial_name(std::string_view name)
{
    return name.size() > partial_prefix.size() + partial_suffix.size() && name.starts_with(partial_prefix)
        && name.ends_with(partial_suffix);
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How many partial names one reservation may create, or find held, before it gives up. The stem
// carries part of the session's random id, so only a file someone made under that very name or a
// tidying process that locked it at that moment takes one: a few tries settle any real folder.
constexpr unsigned max_partial_claims = 8;

// The partial at `path`, created now and locked; nothing when the name is taken or when another
// process (tidying abandoned partials) got the lock first, in which case that process removes it.
// On a file system that cannot lock at all (ENOLCK from a network share whose lock manager does
// not answer, say), the partial goes on without the lock, as the project lock does there: no
// tidying can lock it either, so none removes it from under FFmpeg; only the tidying of what a
// killed editor left is lost there.
Result<std::optional<files::FileDescriptor>> claim_partial(const fs::path& path)
{
    files::FileDescriptor fd;
    for (;;) {
        fd = files::open_file(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd) break;
        if (errno == EINTR) continue;
        if (errno == EEXIST) return std::nullopt;
        return fail(io_error("create export file", path, os_error_text(errno)));
    }
    if (files::try_lock(fd.get()) == EWOULDBLOCK) return std::nullopt;
    // A tidying process may have locked and removed the name between its creation and our lock.
    struct stat held { };
    struct stat named { };
    if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_file(held, named))
        return std::nullopt;
    return std::optional<files::FileDescriptor>(std::move(fd));
}

void remove_abandoned_partials_in(const files::FileDescriptor& folder)
{
    // The listing reads through a descriptor of its own, so that `folder` stays for the removals.
    DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_partial_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
        // Never waits: a FIFO under such a name must not block the open.
        const files::FileDescriptor file = files::open_in_folder(folder.get(), name);
        if (!file) continue;
        struct stat held { };
        struct stat named { };
        if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        // A live export holds its lock until the file has its final name or is gone.
        if (files::try_lock(file.get()) != 0) continue;
        if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0
            || !same_file(held, named))
            continue;
        (void)files::remove_file_at(folder.get(), name);
    }
}

} // namespace

fs::path partial_path_for(const fs::path& final_path)
{
    // Cut, at a character's start, so that the hidden name fits a file system's 255 bytes whatever
    // the final name is; two long names that begin alike then share one, which the second finds
    // taken and goes on to its next name.
    std::string name = final_path.filename().native();
    if (name.size() > max_partial_name_bytes) {
        size_t end = max_partial_name_bytes;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
            --end;
        name.resize(end);
    }
    return final_path.parent_path() / fmt::format("{}{}{}", partial_prefix, name, partial_suffix);
}

Result<PartialExport> reserve_partial(
    const fs::path& folder, std::string_view stem, std::string_view extension)
{
    unsigned claims = 0;
    for (unsigned attempt = 0;; ++attempt) {
        fs::path final_path = nth_candidate(folder, stem, extension, attempt);
        if (name_is_taken(final_path)) continue;
        fs::path partial = partial_path_for(final_path);
        auto held = TRY(claim_partial(partial));
        if (held) return PartialExport {std::move(partial), std::move(final_path), std::move(*held)};
        if (++claims == max_partial_claims)
            return fail(io_error("create export file", partial,
                fmt::format("{} names in a row were taken as they were reserved", max_partial_claims)));
    }
}

std::expected<fs::path, int> place_partial(
    const PartialExport& partial, std::string_view stem, std::string_view extension)
{
    const fs::path folder = partial.final_path.parent_path();
    fs::path target = partial.final_path;
    // The reserved name is tried first; the sequence goes on from the beginning only when a name
    // between the reservation and the finish was taken by someone else.
    for (unsigned attempt = 0;; ++attempt) {
        const files::NameChange moved = files::rename(partial.path, target, files::Replace::No);
        if (moved || moved.made) return target;
        if (moved.error != EEXIST) return std::unexpected(moved.error);
        target = nth_candidate(folder, stem, extension, attempt);
    }
}

void remove_abandoned_partials(const fs::path& exports)
{
    const files::FileDescriptor folder(::open(exports.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) remove_abandoned_partials_in(folder);
}

void remove_abandoned_partials_of_project(const fs::path& root)
{
    const files::FileDescriptor project(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!project) return;
    const files::FileDescriptor exports(
        ::openat(project.get(), "exports", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (exports) remove_abandoned_partials_in(exports);
}

Result<fs::path> active_root(project::ActiveRoot& state)
{
    return project::active_root(state);
}

Result<model::ProjectManifest> read_json(const fs::path& path)
{
    return project::read_json(path, project::max_project_manifest_file_bytes,
        [](std::string_view text) { return model::ProjectManifest::from_text(text); });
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
