#pragma once

// The temporary file a download streams into: "{stem}.{32 hexadecimal digits}.incoming" at the top
// of the project's "assets", which a project opened after a kill removes (project/leftovers.h) and
// which its maker holds while it uses it, so that such a clean-up leaves it alone meanwhile.

#include "platform/file_descriptor.h"
#include "platform/folder_handle.h"
#include "platform/http/client.h"
#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace cloud {

// "{stem}.{id}.incoming" for the file `name` ("photo.png" → "photo.{id}.incoming"), the stem cut
// to its first max_incoming_stem_bytes bytes (whole characters), so that the name's length is
// bounded whatever the file's own name is.
inline constexpr std::size_t max_incoming_stem_bytes = 64;
std::filesystem::path incoming_name(const std::filesystem::path& name);

// Creates `incoming` (named by its file name in the folder open as `folder`, without following a
// link) for writing and holds it. The descriptor both writes and holds: the file stays held for as
// long as it, or a duplicate of it, is open. Fails with "Could not create {incoming}: {error}".
Result<files::FileDescriptor> create_held_incoming(int folder, const std::filesystem::path& incoming);

// A held folder (project/leftovers.h) for the files of one install, made as `name` in the folder
// `parent` that the command opened and checked: made, held and opened through `parent`'s
// descriptor, and emptied through its own unless kept, so that nothing of it lands behind a link
// that took the place of `parent`, or of the folder itself, since.
class HeldIncomingFolder {
public:
    // "Could not create {parent/name}: {error}".
    static Result<std::unique_ptr<HeldIncomingFolder>> create(const files::Folder& parent, std::string name);
    HeldIncomingFolder(const HeldIncomingFolder&) = delete;
    HeldIncomingFolder& operator=(const HeldIncomingFolder&) = delete;
    // Unless kept: what it holds goes, then the folder, and only then is it let go.
    ~HeldIncomingFolder();

    const files::Folder& folder() const { return m_folder; }
    const std::filesystem::path& path() const { return m_folder.path(); }
    void keep() { m_kept = true; }

private:
    HeldIncomingFolder(files::FileDescriptor parent, std::string name, files::Folder folder);

    files::FileDescriptor m_parent;
    std::string m_name;
    // Opened as it was made: its descriptor also holds it.
    files::Folder m_folder;
    bool m_kept = false;
};

// Whether `response` declares a Content-Length above `limit` (one too large to read counts), so
// that a download past a limit is refused before its first byte reaches an incoming file. A header
// that is not a plain number is left to the count of the bytes that arrive.
bool declared_length_exceeds(const http::PendingResponse& response, uint64_t limit);

} // namespace cloud
