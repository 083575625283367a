#pragma once

// Whole-file reads and writes for tests that set up or inspect files directly.

#include "platform/crypto.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

// The limit tests read their own files with through the read door (platform/files.h): far above
// any file a test writes.
inline constexpr uint64_t max_read_bytes = uint64_t {1} << 30;

inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool is_project_lock_file(const std::filesystem::path& path)
{
    return path.filename() == "project.lock" && path.parent_path().filename() == ".kestrovan";
}

// Every entry below `root` by its relative path, with a file's content or "<dir>" for a folder,
// so two states of a folder compare in one assertion. The project lock's files (".kestrovan/
// project.lock" at any depth) are left out: taking a lock makes one, and it holds nothing.
inline std::map<std::string, std::string> folder_tree(const std::filesystem::path& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto relative = std::filesystem::relative(entry.path(), root).string();
        if (is_project_lock_file(entry.path())) continue;
        entries[relative] = entry.is_regular_file() ? read_text(entry.path()) : std::string("<dir>");
    }
    return entries;
}

// The files below `root` (and files that links below it lead to) by relative path with their
// content, the project lock's files left out: for what a call wrote, whatever folders it made.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !is_project_lock_file(entry.path()))
            files[std::filesystem::relative(entry.path(), root).string()] = read_text(entry.path());
    return files;
}

// folder_files with each file's SHA-256 for its content: for files that may grow to megabytes, so
// that a failure names what changed without printing it.
inline std::map<std::string, std::string> folder_digests(const std::filesystem::path& root)
{
    std::map<std::string, std::string> digests;
    for (auto& [relative, bytes] : folder_files(root))
        digests[relative] = crypto::sha256_hex(bytes);
    return digests;
}

// Every entry below `folder` (links not followed), as sorted relative paths: which entries a call
// made or removed, whatever they hold.
inline std::set<std::string> entries_below(const std::filesystem::path& folder)
{
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        out.insert(std::filesystem::relative(entry.path(), folder).string());
    return out;
}

// Bytes of `size` that differ from one asset to the next.
inline std::string asset_bytes(size_t size, char seed)
{
    std::string bytes(size, seed);
    for (size_t i = 0; i < bytes.size(); i += 61)
        bytes[i] = static_cast<char>('a' + (i / 61 + seed) % 26);
    return bytes;
}

} // namespace test_support
