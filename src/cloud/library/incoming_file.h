#pragma once

// The temporary file a download streams into: "{stem}.{32 hexadecimal digits}.incoming" at the top
// of the project's "assets", which a project opened after a kill removes (project/leftovers.h) and
// which its maker holds while it uses it, so that such a clean-up leaves it alone meanwhile.

#include "platform/file_descriptor.h"
#include "platform/result.h"

#include <filesystem>
#include <string_view>

namespace cloud {

// "{stem}.{id}.incoming" for the file `name` ("photo.png" → "photo.{id}.incoming").
std::filesystem::path incoming_name(const std::filesystem::path& name);

// Creates `incoming` (named by its file name in the folder open as `folder`, without following a
// link) for writing and holds it. The descriptor both writes and holds: the file stays held for as
// long as it, or a duplicate of it, is open. Fails with "Could not create {incoming}: {error}".
Result<files::FileDescriptor> create_held_incoming(int folder, const std::filesystem::path& incoming);

} // namespace cloud
