#pragma once

// Test-only observation of the atomic file replacements (files.h, file_pieces.h): which steps each
// took, in order. A crash of the whole machine is what a flush guards against, and no test can
// cause one; what a test can see is that a file's bytes were forced to disk before it took the
// target's name, and before whatever followed the write.

#include <filesystem>
#include <functional>

namespace files {

enum class WriteStep {
    Flushed, // the new file's bytes are on disk
    Named, // the new file is at its target's name
    FolderFlushed, // the folder holding the target's name is on disk
};

// Called on the writing thread with each step and the target written.
using WriteWatcher = std::function<void(WriteStep step, const std::filesystem::path& target)>;

// Test builds hand every step to `watcher` until another call replaces it (an empty watcher stops
// watching). Returns false, and watches nothing, in builds without the test hooks.
bool watch_writes(WriteWatcher watcher);

// Hands one step to the watcher, if any.
void note_write(WriteStep step, const std::filesystem::path& target);

// Test builds make every flush of `folder` (flush_folder_of, files.h, for a name in it) fail with
// `error` until another call replaces it (an empty path stops it): a failed flush of a folder is
// not something a test can bring about otherwise. Returns false, and fails nothing, in builds
// without the test hooks.
bool fail_folder_flushes(const std::filesystem::path& folder, int error);

// The error a flush of `folder` is to fail with, or 0.
int folder_flush_failure(const std::filesystem::path& folder);

} // namespace files
