#include "cloud/sync/prepared_cloud_snapshot.h"

#include "cloud/sync/sync_metadata.h"
#include "platform/files.h"
#include "platform/json/record.h"
#include "platform/tasks.h"
#include "project/canonical_snapshot.h"
#include "project/file_limits.h"
#include "project/load.h"
#include "project/project_lock.h"
#include "project/project_paths.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view manifest_file = "project.json";
constexpr std::string_view assets_manifest_file = "assets.manifest.json";

// A file of the snapshot's tree, resolved inside the project as a load resolves it, within the
// limit of its kind (the scenes' files within that of the largest of them).
Result<std::string> read_tree_file(const fs::path& root, const std::string& path)
{
    const uint64_t limit = path == manifest_file ? project::max_project_manifest_file_bytes
        : path == assets_manifest_file           ? project::max_assets_manifest_file_bytes
                                                 : project::max_project_text_file_bytes;
    const auto canonical = project::canonical_project_file(root, root / path);
    if (canonical) return files::read_file(*canonical, limit);
    // A missing or broken file is named by the read's own text; one that resolves outside by that.
    if (auto read = files::read_file(root / path, limit); !read) return read;
    return fail(canonical.error());
}

bool add_overflows(uint64_t a, uint64_t b, uint64_t& sum)
{
    return __builtin_add_overflow(a, b, &sum);
}

// The bytes of one loaded scene's two files as the tree holds them, taken before the tree goes to
// the hash: the snapshot object is made of the very bytes the hash covers, even where the folder
// changed after `project` was loaded.
struct SceneBytes {
    std::optional<std::string> metadata;
    std::optional<std::string> code;
};

std::vector<SceneBytes> scene_bytes(
    const std::vector<project_format::CanonicalEntry>& tree, const model::LoadedProject& project)
{
    const auto bytes_at = [&](const std::string& path) -> std::optional<std::string> {
        const auto found = std::lower_bound(tree.begin(), tree.end(), path,
            [](const project_format::CanonicalEntry& entry, const std::string& wanted) {
                return entry.path < wanted;
            });
        if (found == tree.end() || found->path != path) return std::nullopt;
        return found->bytes;
    };
    std::vector<SceneBytes> out;
    out.reserve(project.scenes.size());
    for (const model::LoadedScene& scene : project.scenes)
        out.push_back({bytes_at(scene.scene.scene_path), bytes_at(scene.scene.code_path)});
    return out;
}

// Built member by member: a braced list would copy every value, and every scene's code with it.
// Each scene is checked from its bytes as a load checks it; a scene the tree does not hold (a
// caller's own list) is taken as loaded.
Result<json::Value> snapshot_object(const fs::path& root, const model::ProjectManifest& manifest,
    const model::AssetsManifest& assets, const model::LoadedProject& project, std::vector<SceneBytes> bytes)
{
    json::Array scenes;
    scenes.reserve(project.scenes.size());
    for (size_t index = 0; index < project.scenes.size(); ++index) {
        const model::LoadedScene& loaded = project.scenes[index];
        SceneBytes& files = bytes[index];
        json::Object entry;
        entry.reserve(2);
        if (files.metadata && files.code) {
            auto scene = TRY(project::scene_from_bytes(
                root, project.manifest, loaded.scene, assets, *files.metadata, std::move(*files.code)));
            entry.push_back("metadata", scene.metadata.to_json());
            entry.push_back("code", std::move(scene.code));
        } else {
            entry.push_back("metadata", loaded.metadata.to_json());
            entry.push_back("code", loaded.code);
        }
        scenes.emplace_back(std::move(entry));
    }
    json::Object snapshot;
    snapshot.reserve(3);
    snapshot.push_back("manifest", manifest.to_json());
    snapshot.push_back("assetsManifest", assets.to_json());
    snapshot.push_back("scenes", std::move(scenes));
    return json::Value(std::move(snapshot));
}

// Reads the files at `paths` below `root`: this thread from the first on, and while it does, up to
// two helpers of the blocking pool take the next unread ones, so that the reads of hundreds of small
// files overlap. The caller never waits for a helper: a file a helper has not finished when the
// caller needs it is read again by the caller, and the helper's copy is dropped. The first failure
// in path order is the one reported, as when the files are read one after another.
class TreeReader {
public:
    TreeReader(const fs::path& root, const std::vector<std::string>& paths)
        : m_shared(std::make_shared<Shared>(root, paths))
    {
        if (paths.size() < 16) return;
        const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
        for (size_t i = 0; i < std::min<size_t>(2, cores - 1); ++i)
            tasks::blocking().detach([shared = m_shared] { shared->help(); });
    }

    TreeReader(const TreeReader&) = delete;
    TreeReader& operator=(const TreeReader&) = delete;

    ~TreeReader() { m_shared->stop(); }

    Result<std::vector<std::string>> read()
    {
        Shared& shared = *m_shared;
        // This thread reads alongside the helpers until none is left to claim.
        while (const auto index = shared.claim())
            shared.store(*index, read_tree_file(shared.root, shared.paths[*index]));
        std::vector<std::string> out;
        out.reserve(shared.paths.size());
        for (size_t index = 0; index < shared.paths.size(); ++index) {
            auto bytes = shared.take(index);
            if (!bytes) bytes = read_tree_file(shared.root, shared.paths[index]);
            out.push_back(TRY(std::move(*bytes)));
        }
        return out;
    }

private:
    struct Shared {
        Shared(const fs::path& folder, const std::vector<std::string>& files)
            : root(folder)
            , paths(files)
            , results(files.size())
        {
        }

        const fs::path root;
        const std::vector<std::string> paths;
        std::atomic<size_t> next {0};
        std::mutex mutex;
        std::vector<std::optional<Result<std::string>>> results;
        bool stopped = false;

        std::optional<size_t> claim()
        {
            const size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= paths.size()) return std::nullopt;
            return index;
        }

        void store(size_t index, Result<std::string> bytes)
        {
            std::lock_guard lock(mutex);
            if (!stopped) results[index] = std::move(bytes);
        }

        std::optional<Result<std::string>> take(size_t index)
        {
            std::lock_guard lock(mutex);
            return std::exchange(results[index], std::nullopt);
        }

        void help()
        {
            while (const auto index = claim()) {
                {
                    std::lock_guard lock(mutex);
                    if (stopped) return;
                }
                store(*index, read_tree_file(root, paths[*index]));
            }
        }

        void stop()
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
    };

    std::shared_ptr<Shared> m_shared;
};

// The snapshot object does not depend on the hash, so a helper of the blocking pool builds it while
// the caller hashes. take() has it built by the caller when no helper has started on it yet (the
// machine is busy), so the caller waits only for a helper that is already at work.
class SnapshotObjectAhead {
public:
    explicit SnapshotObjectAhead(std::function<Result<json::Value>()> build)
        : m_state(std::make_shared<State>())
        , m_build(std::move(build))
    {
        tasks::blocking().detach([state = m_state, build = &m_build] {
            if (!state->start()) return;
            try {
                state->finish((*build)());
            } catch (...) {
                state->finish(std::current_exception());
            }
        });
    }

    SnapshotObjectAhead(const SnapshotObjectAhead&) = delete;
    SnapshotObjectAhead& operator=(const SnapshotObjectAhead&) = delete;

    // A started helper uses the builder, and the caller's values it reads, until it is done: a
    // caller that leaves without taking (an exception) waits for it here.
    ~SnapshotObjectAhead()
    {
        if (m_taken) return;
        try {
            (void)take();
        } catch (...) {
        }
    }

    Result<json::Value> take()
    {
        m_taken = true;
        if (m_state->start()) return m_build();
        return m_state->wait();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool started = false;
        std::optional<Result<json::Value>> value;
        std::exception_ptr error; // what building threw, thrown again to the caller

        // True for the first caller only: the one that builds.
        bool start()
        {
            std::lock_guard lock(mutex);
            return !std::exchange(started, true);
        }

        void finish(Result<json::Value> built)
        {
            std::lock_guard lock(mutex);
            value = std::move(built);
            done.notify_all();
        }

        void finish(std::exception_ptr thrown)
        {
            std::lock_guard lock(mutex);
            error = std::move(thrown);
            done.notify_all();
        }

        Result<json::Value> wait()
        {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return value.has_value() || error; });
            if (error) std::rethrow_exception(error);
            return std::move(*value);
        }
    };

    std::shared_ptr<State> m_state;
    std::function<Result<json::Value>()> m_build;
    bool m_taken = false;
};

struct ReadTree {
    std::vector<project_format::CanonicalEntry> tree;
    model::AssetsManifest assets_manifest;
};

Result<ReadTree> read_tree(
    const fs::path& root, const model::LoadedProject& project, const model::ProjectManifest& manifest)
{
    ReadTree out;
    auto& tree = out.tree;
    {
        // One state of the folder: nothing that changes the project can write between these reads.
        const auto lock = project::lock_project(root);
        std::vector<std::string> paths {std::string(manifest_file), std::string(assets_manifest_file)};
        for (const model::SceneRef& scene : project.manifest.scenes) {
            paths.push_back(scene.scene_path);
            paths.push_back(scene.code_path);
        }
        std::sort(paths.begin(), paths.end());
        // The helpers start on the tree while this thread reads and parses the assets manifest.
        TreeReader reader(root, paths);
        const fs::path assets_path = root / assets_manifest_file;
        const std::string assets_text = TRY(read_tree_file(root, std::string(assets_manifest_file)));
        auto assets = json::from_text<model::AssetsManifest>(assets_text);
        if (!assets) return fail(fmt::format("Could not parse {}: {}", assets_path.string(), assets.error()));
        out.assets_manifest = std::move(*assets);

        std::vector<std::string> contents = TRY(reader.read());
        tree.reserve(paths.size());
        for (size_t i = 0; i < paths.size(); ++i)
            tree.push_back({std::move(paths[i]), std::move(contents[i])});
    }
    auto manifest_entry = std::find_if(tree.begin(), tree.end(),
        [](const project_format::CanonicalEntry& entry) { return entry.path == manifest_file; });
    if (manifest_entry == tree.end()) return fail("Canonical project tree is missing project.json.");
    manifest_entry->bytes = TRY(pretty_json_bytes(manifest, "Cloud project manifest"));
    return out;
}

Result<PreparedCloudSnapshot> prepare(
    const fs::path& root, const model::LoadedProject& project, const model::ProjectManifest& manifest)
{
    auto read = TRY(read_tree(root, project, manifest));
    PreparedCloudSnapshot prepared;
    prepared.assets_manifest = std::move(read.assets_manifest);
    uint64_t canonical_bytes = 0;
    for (const auto& entry : read.tree)
        canonical_bytes += entry.bytes.size();
    SnapshotObjectAhead object([&, bytes = scene_bytes(read.tree, project)]() mutable {
        return snapshot_object(root, manifest, prepared.assets_manifest, project, std::move(bytes));
    });
    auto hash = project_format::canonical_snapshot_hash(std::move(read.tree));
    // Taken on every way out: a helper building it reads this frame's values.
    auto snapshot = object.take();
    prepared.snapshot_hash = TRY(std::move(hash));
    prepared.canonical_bytes = canonical_bytes;
    prepared.snapshot = TRY(std::move(snapshot));
    prepared.asset_count = prepared.assets_manifest.assets.size();
    return prepared;
}

} // namespace

Result<PreparedCloudSnapshot> prepare_cloud_snapshot(
    const fs::path& root, const model::LoadedProject& project, const model::ProjectManifest& manifest)
{
    return prepare(root, project, manifest);
}

Result<PreparedCloudSnapshot> snapshot_value(const fs::path& root, const model::LoadedProject& project)
{
    return prepare_cloud_snapshot(root, project, project.manifest);
}

Result<std::vector<project_format::CanonicalEntry>> canonical_tree_of(
    const fs::path& root, const model::LoadedProject& project)
{
    return TRY(read_tree(root, project, project.manifest)).tree;
}

Result<void> validate_approved_snapshot(std::string_view approved, std::string_view fresh)
{
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (approved.size() != 64 || !std::all_of(approved.begin(), approved.end(), hex))
        return fail(std::string(review_preflight_text));
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    if (fresh.size() != 64 || !std::equal(approved.begin(), approved.end(), fresh.begin(), same))
        return fail(std::string(changed_after_approval_text));
    return {};
}

Result<uint64_t> asset_byte_total(const model::AssetsManifest& manifest)
{
    uint64_t total = 0;
    for (const auto& entry : manifest.assets) {
        if (add_overflows(total, entry.byte_length, total))
            return fail("Source asset byte total overflowed.");
    }
    return total;
}

Result<uint64_t> sync_byte_total(uint64_t canonical_bytes, uint64_t asset_bytes)
{
    uint64_t total = 0;
    if (add_overflows(canonical_bytes, asset_bytes, total)) return fail("Cloud sync byte total overflowed.");
    return total;
}

} // namespace cloud
