#include "project/canonical_snapshot.h"

#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/tasks.h"
#include "platform/text/text.h"
#include "project/canonical_json.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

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

bool is_json_path(std::string_view path)
{
    return path.size() >= 5 && path.ends_with(".json");
}

// A ".json" file's canonical form: its value without "updatedAt" members, re-written canonically,
// with one line feed; or the parser's error.
Result<std::string> canonical_form(std::string_view bytes)
{
    auto value = json::parse(bytes);
    if (!value) return fail(value.error());
    without_updated_at(*value);
    std::string canonical;
    write_canonical_json(*value, 0, canonical);
    canonical += '\n';
    return canonical;
}

// The canonical forms of a sorted tree's ".json" entries, made a few entries ahead of the hash on
// helper threads while the caller hashes in path order: parsing and re-writing them is most of
// the work besides the digest itself. The caller never waits for a helper: a form not made yet
// when the hash reaches it is made by the caller, and a helper's late copy is dropped. A helper
// that is slow to run (the machine is busy) thus costs nothing but its own time. The tree is
// shared with the helpers, so one still working after the hash has ended reads nothing freed.
class CanonicalForms {
public:
    explicit CanonicalForms(std::vector<CanonicalEntry> entries)
        : m_shared(std::make_shared<Shared>(std::move(entries)))
    {
        const size_t helpers = helper_count(m_shared->entries);
        for (size_t i = 0; i < helpers; ++i)
            tasks::blocking().detach([shared = m_shared] { shared->help(); });
    }

    CanonicalForms(const CanonicalForms&) = delete;
    CanonicalForms& operator=(const CanonicalForms&) = delete;

    ~CanonicalForms() { m_shared->stop(); }

    const std::vector<CanonicalEntry>& entries() const { return m_shared->entries; }

    // The form of entry `index`, a ".json" entry, taken in path order.
    Result<std::string> take(size_t index) { return m_shared->take(index); }

private:
    // Enough to stay ahead of the hash; more would only hold more forms at once.
    static constexpr size_t window = 16;
    static constexpr size_t max_helpers = 2;

    static size_t helper_count(const std::vector<CanonicalEntry>& entries)
    {
        size_t json_files = 0;
        for (const CanonicalEntry& entry : entries)
            json_files += is_json_path(entry.path) ? 1 : 0;
        // A few files are made sooner than a helper thread wakes up.
        if (json_files < 8) return 0;
        const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
        return std::min(max_helpers, cores - 1);
    }

    struct Shared {
        explicit Shared(std::vector<CanonicalEntry> tree)
            : entries(std::move(tree))
            , forms(entries.size())
            , claimed(entries.size(), false)
        {
        }

        const std::vector<CanonicalEntry> entries;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::optional<Result<std::string>>> forms;
        std::vector<bool> claimed; // made or being made by someone
        size_t next = 0; // no helper looks before this entry
        size_t taken = 0; // the entries before this one are hashed
        bool stopping = false;

        // The next ".json" entry within the window that nobody makes yet; none once stopping.
        std::optional<size_t> claim(std::unique_lock<std::mutex>& lock)
        {
            while (!stopping) {
                next = std::max(next, taken);
                while (next < entries.size() && (claimed[next] || !is_json_path(entries[next].path)))
                    ++next;
                if (next >= entries.size()) return std::nullopt;
                if (next < taken + window) {
                    claimed[next] = true;
                    return next++;
                }
                changed.wait(lock);
            }
            return std::nullopt;
        }

        void help()
        {
            std::unique_lock lock(mutex);
            while (const auto index = claim(lock)) {
                lock.unlock();
                Result<std::string> form = canonical_form(entries[*index].bytes);
                lock.lock();
                if (*index >= taken) forms[*index] = std::move(form);
            }
        }

        Result<std::string> take(size_t index)
        {
            std::unique_lock lock(mutex);
            taken = index + 1;
            changed.notify_all();
            if (forms[index]) return std::move(*std::exchange(forms[index], std::nullopt));
            claimed[index] = true;
            lock.unlock();
            return canonical_form(entries[index].bytes);
        }

        void stop()
        {
            std::lock_guard lock(mutex);
            stopping = true;
            changed.notify_all();
        }
    };

    std::shared_ptr<Shared> m_shared;
};

} // namespace

Result<std::string> canonical_snapshot_hash(std::vector<CanonicalEntry> entries)
{
    std::sort(entries.begin(), entries.end(),
        [](const CanonicalEntry& a, const CanonicalEntry& b) { return a.path < b.path; });
    // The digest is one stream in path order; only the canonical forms can be made side by side.
    CanonicalForms forms(std::move(entries));
    crypto::Sha256 hash;
    hash.update(domain_tag);
    std::set<std::string, std::less<>> lowered;
    const std::vector<CanonicalEntry>& tree = forms.entries();
    for (size_t index = 0; index < tree.size(); ++index) {
        const std::string_view path = tree[index].path;
        if (!is_normalized(path))
            return fail(fmt::format("Canonical path {} is not normalized.", debug_path(path)));
        if (!lowered.insert(text::to_lower(path)).second)
            return fail(fmt::format("Canonical path {} collides by case.", debug_path(path)));
        std::string_view content = tree[index].bytes;
        Result<std::string> canonical;
        if (is_json_path(path)) {
            canonical = forms.take(index);
            if (!canonical)
                return fail(fmt::format("Canonical JSON file {} is invalid: {}", path, canonical.error()));
            content = *canonical;
        }
        if (path.size() > std::numeric_limits<uint32_t>::max())
            return fail(fmt::format("Canonical path {} is too long.", debug_path(path)));
        feed_big_endian<4>(hash, path.size());
        hash.update(path);
        feed_big_endian<8>(hash, content.size());
        hash.update(content);
    }
    return hash.finish_hex();
}

} // namespace project_format
