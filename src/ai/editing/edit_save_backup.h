#pragma once

// The bytes of every file that saving a structured edit may change, kept before the first save so
// that a failed save or reload can put the project back as it was: the edit is all or nothing.
// Call with the project's lock held, and keep holding it until the saves are done or restored.

#include "model/loaded_project.h"
#include "platform/folder_handle.h"
#include "platform/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ai {

class EditSaveBackup {
public:
    // Reads the code and metadata files of every scene, "project.json" and "assets.manifest.json"
    // (a file that is missing is remembered as missing), and opens the folders that hold them from
    // the project folder without a link: every restore writes beneath those, so a folder swapped for
    // a link to a folder elsewhere since reaches nothing there. Fails with the read's text, or the
    // open's ("Could not open {folder}: ...").
    static Result<EditSaveBackup> take(
        const std::filesystem::path& root, const std::vector<model::LoadedScene>& scenes);

    // Writes every kept file back atomically and removes those that were missing; goes on past a
    // failure and returns the first failure's text.
    Result<void> restore() const;

    // The code the run itself last left in a file, by its project-relative path; nothing when the
    // run has not written it.
    using OwnCodeHash = std::function<std::optional<std::string>(std::string_view relative)>;
    // What `restore_own_writes` did: the files it put back, in the order kept, and the first
    // failure.
    struct Restoration {
        std::vector<std::filesystem::path> changed;
        Result<void> outcome;
    };
    // Puts back the kept bytes of every file that still holds what the run itself last left there
    // (`own_code_hash`) and differs from them, each only while it holds that under the lock
    // (project/read_stands.h); whatever another change made stays as it is. Goes on past a
    // failure. `root` is the project folder.
    Restoration restore_own_writes(const std::filesystem::path& root, const OwnCodeHash& own_code_hash) const;

private:
    struct Kept {
        std::filesystem::path file;
        // Its bytes, or nothing when it did not exist.
        std::optional<std::string> bytes;
        // Its folder's place in m_folders.
        size_t folder = 0;
    };
    std::vector<Kept> m_files;
    std::vector<files::Folder> m_folders;
};

} // namespace ai
