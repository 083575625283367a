#include "cloud/managed_runs/managed_agent_install.h"

#include "cloud/sync/cloud_candidate.h"
#include "cloud/sync/moved_project.h"
#include "cloud/sync/revision_download.h"
#include "cloud/sync/sync_metadata.h"
#include "platform/crypto.h"
#include "platform/directory_stream.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/ids.h"
#include "platform/json/emitter.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/write_watch.h"
#include "project/assets_manifest_validation.h"
#include "project/canonical_json.h"
#include "project/file_limits.h"
#include "project/leftovers.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <linux/fs.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scene_prefix = "scenes/";
constexpr std::string_view scene_suffix = ".json";

// Copies the rest of `from` into `to` without bringing the bytes into this process. Where the
// kernel cannot copy between the two files it falls back to plain reads and writes. `no_clone`,
// once set, skips the attempt to share the bytes: a file system that refused it for one file of a
// tree refuses it for the rest.
Result<void> copy_bytes(int from, int to, const fs::path& target, std::atomic<bool>* no_clone = nullptr)
{
    if (!no_clone || !no_clone->load(std::memory_order_relaxed)) {
        if (::ioctl(to, FICLONE, from) == 0) return {};
        if (no_clone && (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY))
            no_clone->store(true, std::memory_order_relaxed);
    }
    bool in_kernel = true;
    char buffer[64 * 1024];
    while (true) {
        ssize_t count = 0;
        if (in_kernel) {
            size_t size = size_t(1) << 30;
            if (const int full = files::write_point(target, size)) {
                errno = full;
                count = -1;
            } else {
                count = ::copy_file_range(from, nullptr, to, nullptr, size, 0);
            }
            if (count < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                in_kernel = false;
                continue;
            }
        } else {
            count = ::read(from, buffer, sizeof buffer);
            if (count > 0) {
                for (ssize_t done = 0; done < count;) {
                    const ssize_t wrote
                        = files::write_to(to, buffer + done, static_cast<size_t>(count - done), target);
                    if (wrote < 0 && errno == EINTR) continue;
                    if (wrote < 0) return fail(os_error_text(errno));
                    done += wrote;
                }
            }
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(os_error_text(errno));
        if (count == 0) return {};
    }
}

// A regular file (never through a link) of at most `max_bytes` copied with its permission bits;
// a larger one, by the size its descriptor reports (a sparse file may claim far more than it holds
// on disk, and its copy would hold all of it), is refused before anything is copied, and one that
// grew past it while copied is refused after.
Result<void> copy_regular_file(const fs::path& source, const fs::path& destination, uint64_t max_bytes,
    std::atomic<bool>* no_clone = nullptr)
{
    auto opened = files::open_without_following(source);
    if (!opened) return fail(os_error_text(errno));
    const files::FileDescriptor from = std::move(*opened);
    struct stat status { };
    if (::fstat(from.get(), &status) != 0) return fail(os_error_text(errno));
    if (static_cast<uint64_t>(status.st_size) > max_bytes) return fail(files::size_limit_text(max_bytes));
    // A copy into the staged project, which goes to disk as a whole before it is installed.
    files::FileDescriptor to(files::open_file(
        destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 0777, files::Flush::Skip));
    if (!to) return fail(os_error_text(errno));
    TRY(copy_bytes(from.get(), to.get(), destination, no_clone));
    if (::fstat(to.get(), &status) != 0) return fail(os_error_text(errno));
    if (static_cast<uint64_t>(status.st_size) > max_bytes) return fail(files::size_limit_text(max_bytes));
    if (::close(to.release()) != 0) return fail(os_error_text(errno));
    return {};
}

// The asset tree as the copy meets it: every regular file to copy in listing order, with the
// bytes they hold together, each destination folder created on the way, and the failure that ended
// the listing, if one did.
struct AssetTree {
    struct File {
        fs::path from;
        fs::path to;
    };
    std::vector<File> files;
    uint64_t bytes = 0;
    std::optional<std::string> error;
};

// Lists `source` into `tree`, depth first in the order the file system lists each folder; links
// and other special files are left out. A `source` that is itself a link is refused rather than
// followed: what it leads to is not the project's. Each file is held to the limit of one asset and
// all of them to the assets' total by the sizes the file system gives, before any is copied: a
// file past either ends the listing with nothing to copy. False once the listing failed
// (`tree.error` says why).
bool list_asset_tree(const fs::path& source, const fs::path& destination, AssetTree& tree)
{
    auto failed = [&tree](std::string error) {
        tree.error = std::move(error);
        return false;
    };
    auto too_large = [&](const fs::path& file, std::string error) {
        tree.files.clear();
        return failed(files::io_error("copy", file, error));
    };
    struct stat status { };
    if (::lstat(source.c_str(), &status) != 0) return true;
    if (S_ISLNK(status.st_mode)) return failed(project::own_folder_refusal(source));
    if (auto created = files::create_directories(destination, "create"); !created)
        return failed(std::move(created).error());
    auto dir = files::DirectoryStream::open(source);
    if (!dir) return failed(files::io_error("read", source, os_error_text(errno)));
    while (true) {
        const dirent* entry = dir.next();
        if (!entry) {
            if (errno != 0) return failed("Could not read project asset: " + os_error_text(errno));
            return true;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path from = source / name;
        unsigned char type = entry->d_type;
        struct stat entry_status { };
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::lstat(from.c_str(), &entry_status) != 0)
                return failed(files::io_error("inspect", from, os_error_text(errno)));
            type = S_ISREG(entry_status.st_mode) ? DT_REG : S_ISDIR(entry_status.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG) {
            const auto size = static_cast<uint64_t>(entry_status.st_size);
            if (size > project::max_asset_bytes)
                return too_large(from, files::size_limit_text(project::max_asset_bytes));
            tree.bytes += size;
            if (tree.bytes > project::max_project_asset_bytes)
                return too_large(from,
                    fmt::format("the project's asset files are larger than the {} MiB limit together",
                        project::max_project_asset_bytes >> 20));
            tree.files.push_back({std::move(from), destination / name});
        } else if (type == DT_DIR) {
            if (!list_asset_tree(from, destination / name, tree)) return false;
        }
    }
}

// Copies a listed tree's files on a few threads at once: the kernel copies one file's pages on one
// CPU, and a project's assets are hundreds of megabytes. Helpers start with the copier; the
// owner's thread may do other work first and then joins in with `finish`. The outcome is the one a
// copy file by file in listing order has: its first failure, the listing's own failure last.
class AssetTreeCopier {
public:
    static constexpr size_t max_helpers = 3;

    explicit AssetTreeCopier(AssetTree tree)
        : m_tree(std::move(tree))
        , m_errors(m_tree.files.size())
    {
        // Small trees are copied sooner than threads start.
        const size_t wanted = std::min(max_helpers, m_tree.files.size() / 4);
        const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 2) - 1;
        for (size_t i = 0; i < std::min(wanted, cores); ++i) {
            try {
                m_helpers.emplace_back([this] { copy_files(); });
            } catch (const std::system_error&) {
                // Fewer helpers only make the copy slower; the owner copies what is left.
                break;
            }
        }
    }
    AssetTreeCopier(const AssetTreeCopier&) = delete;
    AssetTreeCopier& operator=(const AssetTreeCopier&) = delete;
    ~AssetTreeCopier() { stop_and_join(); }

    Result<void> finish()
    {
        copy_files();
        stop_and_join();
        for (auto& error : m_errors)
            if (error) return fail(std::move(*error));
        if (m_tree.error) return fail(std::move(*m_tree.error));
        return {};
    }

private:
    void copy_files()
    {
        while (true) {
            const size_t index = m_next.fetch_add(1, std::memory_order_relaxed);
            // Nothing after a failure can change the outcome.
            if (index >= m_tree.files.size() || index > m_first_failure.load(std::memory_order_relaxed))
                return;
            const auto& file = m_tree.files[index];
            if (auto copied = copy_regular_file(file.from, file.to, project::max_asset_bytes, &m_no_clone);
                !copied) {
                m_errors[index] = files::io_error("copy", file.from, copied.error());
                size_t first = m_first_failure.load(std::memory_order_relaxed);
                while (index < first && !m_first_failure.compare_exchange_weak(first, index)) { }
            }
        }
    }

    void stop_and_join()
    {
        m_first_failure.store(0);
        for (auto& helper : m_helpers)
            if (helper.joinable()) helper.join();
        m_helpers.clear();
    }

    AssetTree m_tree;
    std::vector<std::optional<std::string>> m_errors;
    std::atomic<size_t> m_next {0};
    std::atomic<size_t> m_first_failure {std::numeric_limits<size_t>::max()};
    std::atomic<bool> m_no_clone {false};
    std::vector<std::thread> m_helpers;
};

std::set<std::string> changed_scene_ids(const model::MotionAgentResult& result)
{
    std::set<std::string> ids;
    for (const std::string& path : result.changed_paths) {
        if (path.size() < scene_prefix.size() + scene_suffix.size()) continue;
        if (!path.starts_with(scene_prefix) || !path.ends_with(scene_suffix)) continue;
        ids.insert(path.substr(scene_prefix.size(), path.size() - scene_prefix.size() - scene_suffix.size()));
    }
    if (result.selected_scene_id) ids.insert(*result.selected_scene_id);
    return ids;
}

// A resume may only replace the project of the workspace its result belongs to.
Result<void> check_workspace(const fs::path& root, const model::LoadedProject& returned, WorkspaceCheck check)
{
    if (check == WorkspaceCheck::None || !returned.manifest.workspace_id) return {};
    const auto open = TRY(project::read_project_manifest(root / "project.json"));
    if (open.workspace_id != returned.manifest.workspace_id)
        return fail("The Managed Agent result belongs to another project than the open one; the local "
                    "project was not replaced.");
    return {};
}

// Enough of a file's status to tell that it was replaced or written since.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t changed_seconds = 0;
    int64_t changed_nanoseconds = 0;
    off_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const fs::path& file)
{
    struct stat status { };
    if (::stat(file.c_str(), &status) != 0) return {};
    return {
        true, status.st_dev, status.st_ino, status.st_ctim.tv_sec, status.st_ctim.tv_nsec, status.st_size};
}

// The text `write_pretty_json` gives the record's value, written straight from the record into
// `text` (its earlier content dropped): no tree of it is built.
template<class Record>
const std::string& pretty_text(const Record& record, std::string& text)
{
    text.clear();
    {
        json::Emitter out(text, json::TextLayout::Pretty);
        record.write_text(out);
    }
    text += '\n';
    return text;
}

// Whether the returned manifest, scenes and code, as write_returned_files writes them, each fit the
// limit of their kind of file, and the scenes their total, which the open would hold them to:
// checked before the staging folder is made, so that a refused result writes nothing.
Result<void> check_returned_sizes(const model::LoadedProject& returned)
{
    using project::ProjectFileKind;
    std::string text;
    TRY(project::check_file_size(ProjectFileKind::ProjectManifest, "project.json",
        pretty_text(returned.manifest, text).size(), "install"));
    project::SceneBytesTotal scene_bytes;
    for (const model::LoadedScene& scene : returned.scenes) {
        const uint64_t size = pretty_text(scene.metadata, text).size();
        TRY(project::check_file_size(
            ProjectFileKind::SceneMetadata, scene.scene.scene_path, size, "install"));
        TRY(scene_bytes.add(scene.scene.scene_path, size, "install"));
        TRY(project::check_file_size(
            ProjectFileKind::SceneCode, scene.scene.code_path, scene.code.size(), "install"));
    }
    return {};
}

// The returned manifest, scenes and code, written into the staging folder.
Result<void> write_returned_files(const fs::path& staging, const model::LoadedProject& returned)
{
    std::string text;
    TRY(write_staged_file(staging / "project.json", pretty_text(returned.manifest, text)));
    for (const model::LoadedScene& scene : returned.scenes) {
        const fs::path scene_file = TRY(validated_candidate_path(staging, scene.scene.scene_path, "scenes/"));
        const fs::path code_file = TRY(validated_candidate_path(staging, scene.scene.code_path, "code/"));
        TRY(write_staged_file(scene_file, pretty_text(scene.metadata, text)));
        TRY(write_staged_file(code_file, scene.code));
    }
    return {};
}

// Everything of the new project, written into the staging folder. The returned files are written
// while the assets are being copied (they lie outside "assets"); the failures count in the order
// the steps would meet them one after the other: the assets, the asset manifest, the returned files,
// the backups folder.
Result<void> fill_staging(const fs::path& root, const fs::path& staging, const model::LoadedProject& returned)
{
    AssetTree tree;
    const bool listed = list_asset_tree(root / "assets", staging / "assets", tree);
    AssetTreeCopier copier(std::move(tree));
    const auto written = listed ? write_returned_files(staging, returned) : Result<void> {};
    TRY(copier.finish());
    // Copied after every asset file was created: a manifest older than its folders would make the
    // check below hash every asset again.
    const fs::path assets_manifest = root / "assets.manifest.json";
    struct stat status { };
    if (::stat(assets_manifest.c_str(), &status) == 0) {
        if (auto copied = copy_regular_file(
                assets_manifest, staging / "assets.manifest.json", project::max_assets_manifest_file_bytes);
            !copied)
            return fail("Could not preserve the asset manifest: " + copied.error());
    }
    TRY(written);
    // The folder the replaced project goes into once the swap is made, made now with the rest: a
    // disk that fills up meanwhile then fails the install before the swap, rather than leave the
    // old project hidden beside the new one after a reply that called the install done.
    return files::create_directories(staging / fs::path(std::string(backups_folder)), "create");
}

// One entry of what an install replaces, into `digest`: its path, then how it stands.
void add_replaced_entry(
    crypto::Sha256& digest, std::string_view relative, std::string_view kind, std::string_view content)
{
    digest.update(fmt::format("{}:", relative.size()));
    digest.update(relative);
    digest.update(kind);
    digest.update(fmt::format("{}:", content.size()));
    digest.update(content);
}

// The JSON files the digest reads as JSON, "project.json" and the scene files it lists, are read
// only up to these limits: beyond them a file counts by its bytes, streamed, as any other does, so
// that no file of the folder comes into memory larger than this or as a tree of more values.
constexpr size_t digest_json_max_bytes = size_t {16} << 20;
constexpr json::Limits digest_json_limits {1024 * 1024};
constexpr size_t digest_chunk_bytes = 64 * 1024;

// A file that may be read as JSON: its text when it holds at most digest_json_max_bytes, else the
// SHA-256 of its bytes, the rest of them read in chunks.
struct BoundedText {
    std::optional<std::string> text;
    std::string bytes_hash;
};

Result<BoundedText> read_bounded_text(const fs::path& file)
{
    auto opened = files::open_without_following(file);
    if (!opened) return fail(files::io_error("read", file, os_error_text(errno)));
    const files::FileDescriptor fd = std::move(*opened);
    struct stat status { };
    if (::fstat(fd.get(), &status) != 0) return fail(files::io_error("read", file, os_error_text(errno)));
    std::string text;
    text.reserve(
        std::min<size_t>(static_cast<size_t>(std::max<off_t>(status.st_size, 0)), digest_json_max_bytes) + 1);
    const auto chunk = std::make_unique_for_overwrite<char[]>(digest_chunk_bytes);
    std::optional<crypto::Sha256> hash;
    while (true) {
        const ssize_t got = ::read(fd.get(), chunk.get(), digest_chunk_bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(files::io_error("read", file, os_error_text(errno)));
        if (got == 0) break;
        const std::string_view bytes(chunk.get(), static_cast<size_t>(got));
        if (hash) {
            hash->update(bytes);
            continue;
        }
        if (text.size() + bytes.size() <= digest_json_max_bytes) {
            text.append(bytes);
            continue;
        }
        hash.emplace();
        hash->update(text);
        hash->update(bytes);
        std::string().swap(text);
    }
    if (hash) return BoundedText {std::nullopt, hash->finish_hex()};
    return BoundedText {std::move(text), {}};
}

// A JSON file of the project's own by its canonical text without "updatedAt" members (a save that
// only reorders keys or stamps the time changes nothing of it); one that is too large or is not
// JSON by the hash of its bytes.
void add_replaced_json_file(crypto::Sha256& digest, const fs::path& file, std::string_view relative)
{
    const auto read = read_bounded_text(file);
    if (!read) return add_replaced_entry(digest, relative, "unreadable:", read.error());
    if (!read->text) return add_replaced_entry(digest, relative, "bytes:", read->bytes_hash);
    if (auto value = json::parse(*read->text, json::Duplicates::Collapse, digest_json_limits)) {
        project_format::without_updated_at(*value);
        std::string text;
        project_format::write_canonical_json(*value, 0, text);
        return add_replaced_entry(digest, relative, "json:", text);
    }
    add_replaced_entry(digest, relative, "bytes:", crypto::sha256_hex(*read->text));
}

// Any other regular file by the hash of its bytes, read in chunks (a data file or an export in
// the project may be gigabytes), or why it could not be read.
void add_replaced_file(crypto::Sha256& digest, const fs::path& file, std::string_view relative)
{
    // Past the most a project's assets may hold together, a file is named by its refusal, which is
    // the same at the start and at the install.
    const auto hash = crypto::sha256_file_hex(file, project::max_project_asset_bytes, "open", "read");
    if (!hash) return add_replaced_entry(digest, relative, "unreadable:", hash.error());
    add_replaced_entry(digest, relative, "bytes:", *hash);
}

// The files below the project read as JSON: "project.json" and the scene files it lists, by their
// paths as the walk names them. A manifest that cannot be read as JSON lists none.
std::set<std::string, std::less<>> json_files_of(const fs::path& root)
{
    std::set<std::string, std::less<>> listed {"project.json"};
    const auto read = read_bounded_text(root / "project.json");
    if (!read || !read->text) return listed;
    const auto manifest = json::parse(*read->text, json::Duplicates::Collapse, digest_json_limits);
    const json::Value* scenes = manifest && manifest->is_object() ? manifest->find("scenes") : nullptr;
    if (!scenes || !scenes->is_array()) return listed;
    for (const json::Value& scene : scenes->as_array()) {
        const json::Value* path = scene.is_object() ? scene.find("scenePath") : nullptr;
        if (!path || !path->is_string()) continue;
        const fs::path relative = fs::path(path->as_string()).lexically_normal();
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") continue;
        listed.insert(relative.generic_string());
    }
    return listed;
}

// The kind of `entry` in the folder `folder`, as list_asset_tree tells it: a regular file, a folder,
// or something else (a link, a socket, a device).
unsigned char entry_type(const fs::path& folder, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN) return entry.d_type;
    struct stat status { };
    if (::lstat((folder / entry.d_name).c_str(), &status) != 0) return DT_UNKNOWN;
    return S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_LNK;
}

// The entries of `folder` below the project, by name, so that two reads of an unchanged folder
// agree whatever order the file system lists them in.
std::vector<std::pair<std::string, unsigned char>> sorted_entries(
    crypto::Sha256& digest, const fs::path& folder, std::string_view relative)
{
    std::vector<std::pair<std::string, unsigned char>> entries;
    auto dir = files::DirectoryStream::open(folder);
    if (!dir) {
        add_replaced_entry(digest, relative, "unlisted:", os_error_text(errno));
        return entries;
    }
    while (const dirent* entry = dir.next()) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.emplace_back(std::string(name), entry_type(folder, *entry));
    }
    if (errno != 0) add_replaced_entry(digest, relative, "unlisted:", os_error_text(errno));
    std::ranges::sort(entries);
    return entries;
}

// Whether the install leaves `name`, at the top of the project, out of what it replaces: the
// editor's own records (the lock, the backups, the runs' starts), and the assets and their manifest,
// which it copies into the new project as they are when it installs.
enum class TopEntry { Replaced, Skipped, AssetTree };

TopEntry top_entry(const fs::path& root, std::string_view name)
{
    if (name == ".kestrovan" || name == "assets.manifest.json") return TopEntry::Skipped;
    if (name != "assets") return TopEntry::Replaced;
    // The copy follows a link to the assets folder, as it follows nothing below it.
    struct stat status { };
    return ::stat((root / "assets").c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? TopEntry::AssetTree
                                                                                      : TopEntry::Replaced;
}

// What the walk of the digest knows of the whole folder.
struct ReplacedWalk {
    const fs::path& root;
    std::set<std::string, std::less<>> json_files;
};

// Every entry below `folder` that the swap moves into the backup, into `digest`. Below the assets
// folder (`carried`) the copy takes the regular files and folders, so only what it skips counts.
void add_replaced_tree(crypto::Sha256& digest, const ReplacedWalk& walk, const fs::path& folder,
    const std::string& relative, bool carried)
{
    const fs::path& root = walk.root;
    for (const auto& [name, type] : sorted_entries(digest, folder, relative)) {
        const fs::path path = folder / name;
        const std::string entry = relative.empty() ? name : relative + "/" + name;
        if (relative.empty()) {
            const TopEntry top = top_entry(root, name);
            if (top == TopEntry::Skipped) continue;
            if (top == TopEntry::AssetTree) {
                add_replaced_tree(digest, walk, path, entry, true);
                continue;
            }
        }
        if (type == DT_DIR) {
            add_replaced_tree(digest, walk, path, entry, carried);
        } else if (type == DT_REG) {
            if (carried) continue;
            if (walk.json_files.contains(entry))
                add_replaced_json_file(digest, path, entry);
            else
                add_replaced_file(digest, path, entry);
        } else {
            std::error_code error;
            const fs::path target = fs::read_symlink(path, error);
            add_replaced_entry(digest, entry, "other:", error ? std::string() : target.string());
        }
    }
}

template<class Record>
std::string canonical_text(const Record& record)
{
    json::Value value = record.to_json();
    project_format::without_updated_at(value);
    std::string text;
    project_format::write_canonical_json(value, 0, text);
    return text;
}

// Whether the folder holds the returned manifest, scenes and code byte for byte as an install
// writes them: a process killed after its swap and before its reply installed them already.
bool holds_returned_files(const fs::path& root, const model::LoadedProject& returned)
{
    std::string text;
    const auto same = [](const fs::path& file, std::string_view expected) {
        // A file larger than the bytes cannot hold them, and is not read.
        const auto bytes = files::read_file(file, expected.size());
        return bytes && *bytes == expected;
    };
    if (!same(root / "project.json", pretty_text(returned.manifest, text))) return false;
    for (const model::LoadedScene& scene : returned.scenes) {
        const auto scene_file = validated_candidate_path(root, scene.scene.scene_path, "scenes/");
        const auto code_file = validated_candidate_path(root, scene.scene.code_path, "code/");
        if (!scene_file || !code_file) return false;
        if (!same(*scene_file, pretty_text(scene.metadata, text)) || !same(*code_file, scene.code))
            return false;
    }
    return true;
}

} // namespace

Result<void> validate_managed_agent_timeline(const model::MotionAgentResult& result)
{
    if (!result.changed) return {};
    const std::set<std::string> changed = changed_scene_ids(result);
    if (changed.empty()) return {};
    const auto& timeline = result.project.manifest.timeline;
    if (!timeline)
        return fail("Managed Agent returned scenes without a canonical timeline; the local project was not "
                    "replaced.");
    std::set<std::string_view> shown;
    for (const auto& track : timeline->tracks)
        for (const auto& clip : track.clips)
            shown.insert(clip.scene_id);
    std::vector<std::string_view> missing;
    for (const std::string& id : changed)
        if (!shown.contains(id)) missing.push_back(id);
    if (!missing.empty())
        return fail(
            fmt::format("Managed Agent returned scene files that are missing from the timeline: {}. The "
                        "local project was not replaced.",
                fmt::join(missing, ", ")));
    return {};
}

std::string replaced_files_digest(const fs::path& root)
{
    const auto lock = project::lock_project(root);
    crypto::Sha256 digest;
    const ReplacedWalk walk {root, json_files_of(root)};
    add_replaced_tree(digest, walk, root, std::string(), false);
    return digest.finish_hex();
}

Result<bool> folder_holds_project(const fs::path& root, const model::LoadedProject& project)
{
    const auto lock = project::lock_project(root);
    const model::LoadedProject folder = TRY(project::load_project_from_root(root));
    if (canonical_text(folder.manifest) != canonical_text(project.manifest)) return false;
    if (folder.scenes.size() != project.scenes.size()) return false;
    for (size_t i = 0; i < folder.scenes.size(); ++i) {
        const model::LoadedScene& held = folder.scenes[i];
        const model::LoadedScene& sent = project.scenes[i];
        if (held.code != sent.code || canonical_text(held.scene) != canonical_text(sent.scene)
            || canonical_text(held.metadata) != canonical_text(sent.metadata))
            return false;
    }
    return true;
}

Result<model::LoadedProject> install_managed_agent_project(const fs::path& root,
    const model::LoadedProject& returned, WorkspaceCheck check, const InstalledProjectHook& while_flushing,
    const std::optional<std::string>& started_from, std::optional<std::string>* backup)
{
    if (!has_parent_folder(root)) return fail("Project folder has no parent for a managed Agent update.");
    const std::string name = TRY(project_folder_name(root));
    const fs::path staging_path = root.parent_path()
        / fmt::format(".{}.kestrovan-managed-{}", project::sibling_name_part(name), ids::uuid_v4_simple());

    // From the first read of the current folder to the load of the new one nothing else of this
    // editor changes the project, so no edit can slip in beside the copy and vanish into the backup.
    const auto lock = project::lock_project(root);
    TRY(check_workspace(root, returned, check));
    // A resume finds the result in place when the run's first install finished; a second swap
    // would only bury that install's backup inside a new one.
    if (check == WorkspaceCheck::SameWorkspace && holds_returned_files(root, returned))
        return project::load_project_from_root(root);
    TRY(check_returned_sizes(returned));
    project::HeldFolder staging(staging_path);
    if (const int code = staging.create(); code != 0)
        return fail("Could not stage managed Agent project: " + os_error_text(code));

    TRY(fill_staging(root, staging.path(), returned));
    // One flush of the whole file system before the renames, so the swap never publishes files
    // whose bytes are still only in memory. The disk's time is the longest step of an install; the
    // check of the staged project and the caller's own preparation go on beside it (the check
    // only reads, and nothing is swapped before both are done).
    Result<void> flushed;
    std::optional<model::LoadedProject> moved;
    Result<model::LoadedProject> loaded = fail(std::string());
    const fs::path staged_assets_manifest = staging.path() / "assets.manifest.json";
    const FileStamp manifest_before = stamp_of(staged_assets_manifest);
    {
        std::jthread flush;
        try {
            flush = std::jthread([&flushed, &staging] { flushed = flush_staged_files(staging.path()); });
        } catch (const std::system_error&) {
            flushed = flush_staged_files(staging.path());
        }
        loaded = project::load_project_from_root(staging.path());
        // The lock is held throughout and the renames move the checked files unchanged: the staged
        // load, its paths moved to the project folder, is what a load after the swap would read.
        if (loaded) moved = moved_project(std::move(*loaded), staging.path(), root);
        if (moved && while_flushing) while_flushing(*moved);
    }
    if (!loaded)
        return fail("Managed Agent result could not be validated before installation: " + loaded.error());
    TRY(flushed);
    // The load writes nothing but the assets manifest's upkeep; what it wrote after the flush
    // began is flushed too.
    if (stamp_of(staged_assets_manifest) != manifest_before) TRY(flush_staged_files(staging.path()));

    // The result was made from the folder as it stood when the run started; a save made since would
    // vanish into the backup unseen. The lock has been held since before the staging began, so
    // nothing can change the folder between this look and the swap.
    if (started_from && replaced_files_digest(root) != *started_from)
        return fail(std::string(managed_install_project_changed_text));
    // A failed swap keeps the staging folder: it holds the complete new project.
    staging.keep();
    std::string kept = TRY(install_cloud_candidate(root, staging.path()));
    if (backup) *backup = std::move(kept);
    if (moved) return std::move(*moved);
    return project::load_project_from_root(root);
}

Result<void> copy_managed_asset_tree(const fs::path& source, const fs::path& destination)
{
    AssetTree tree;
    list_asset_tree(source, destination, tree);
    return AssetTreeCopier(std::move(tree)).finish();
}

} // namespace cloud
