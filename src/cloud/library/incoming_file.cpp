#include "cloud/library/incoming_file.h"

#include "platform/files.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/leftovers.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>

namespace cloud {

std::filesystem::path incoming_name(const std::filesystem::path& name)
{
    // The stem only tells a person whose file it was: cut, at a character's start, so that the
    // name fits a file system's 255 bytes whatever the file's own name is.
    std::string stem = name.filename().stem().native();
    if (stem.size() > max_incoming_stem_bytes) {
        size_t end = max_incoming_stem_bytes;
        while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80)
            --end;
        stem.resize(end);
    }
    return stem + "." + ids::uuid_v4_simple() + ".incoming";
}

Result<files::FileDescriptor> create_held_incoming(int folder, const std::filesystem::path& incoming)
{
    const std::string name = incoming.filename().native();
    // A clean-up may remove the file between its creation and its hold: it is then made again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Its name goes to disk with the name it is placed under.
        files::FileDescriptor file(files::open_file_at(
            folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666, files::Flush::Skip));
        if (!file) return fail(files::io_error("create", incoming, os_error_text(errno)));
        if (project::hold_in_place(folder, name.c_str(), file.get())) return file;
    }
    return fail(files::io_error("create", incoming, os_error_text(EAGAIN)));
}

bool declared_length_exceeds(const http::PendingResponse& response, uint64_t limit)
{
    const auto declared = response.header("Content-Length");
    if (!declared) return false;
    const std::string_view digits = text::trim(*declared);
    uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error == std::errc::result_out_of_range) return true;
    return error == std::errc() && end == digits.data() + digits.size() && length > limit;
}

} // namespace cloud
