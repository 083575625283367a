#include "project/project_lock.h"

#include <map>
#include <string>

namespace fs = std::filesystem;

namespace project {

namespace {

// The registry holds weak references, so the mutex of a folder that nobody is working on goes
// away; a new lock then makes a fresh one.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<std::recursive_mutex>> locks;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

std::string key_of(const fs::path& root)
{
    std::string key = root.lexically_normal().native();
    while (key.size() > 1 && key.ends_with('/'))
        key.pop_back();
    return key;
}

std::shared_ptr<std::recursive_mutex> mutex_of(const fs::path& root)
{
    Registry& all = registry();
    const std::string key = key_of(root);
    std::lock_guard guard(all.mutex);
    if (auto found = all.locks.find(key); found != all.locks.end())
        if (auto existing = found->second.lock()) return existing;
    // Forget folders whose locks are gone, so the map stays as small as the set in use.
    std::erase_if(all.locks, [](const auto& entry) { return entry.second.expired(); });
    auto fresh = std::make_shared<std::recursive_mutex>();
    all.locks[key] = fresh;
    return fresh;
}

} // namespace

ProjectLock::ProjectLock(std::shared_ptr<std::recursive_mutex> mutex)
    : m_mutex(std::move(mutex))
    , m_lock(*m_mutex)
{
}

ProjectLock lock_project(const fs::path& root)
{
    return ProjectLock(mutex_of(root));
}

} // namespace project
