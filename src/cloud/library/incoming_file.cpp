#include "cloud/library/incoming_file.h"

#include "platform/directory_stream.h"
#include "platform/files.h"
#include "platform/ids.h"
#include "platform/name_changes.h"
#include "platform/os_error.h"
#include "platform/text/text.h"
#include "project/leftovers.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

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

HeldIncomingFolder::HeldIncomingFolder(files::FileDescriptor parent, std::string name, files::Folder folder)
    : m_parent(std::move(parent))
    , m_name(std::move(name))
    , m_folder(std::move(folder))
{
}

Result<std::unique_ptr<HeldIncomingFolder>> HeldIncomingFolder::create(
    const files::Folder& parent, std::string name)
{
    const std::filesystem::path shown = parent / name;
    files::FileDescriptor own_parent(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
    if (!own_parent) return fail(files::io_error("create", shown, os_error_text(errno)));
    const int held = project::make_held_folder_at(parent.fd(), name);
    if (held < 0) return fail(files::io_error("create", shown, os_error_text(errno)));
    files::Folder folder(files::FileDescriptor(held), shown);
    return std::unique_ptr<HeldIncomingFolder>(
        new HeldIncomingFolder(std::move(own_parent), std::move(name), std::move(folder)));
}

HeldIncomingFolder::~HeldIncomingFolder()
{
    if (m_kept) return;
    std::vector<std::string> names;
    {
        // Listed first: removing entries while the listing is open may skip some.
        auto listing = files::DirectoryStream::duplicate(m_folder.fd());
        while (const dirent* entry = listing ? listing.next() : nullptr) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
    }
    for (const std::string& name : names)
        (void)files::remove_tree_at(m_folder.fd(), name);
    // The folder's name goes only while it still is the folder that was made.
    struct stat made { };
    struct stat now { };
    if (::fstat(m_folder.fd(), &made) == 0
        && ::fstatat(m_parent.get(), m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0
        && made.st_dev == now.st_dev && made.st_ino == now.st_ino)
        (void)files::remove_folder_at(m_parent.get(), m_name);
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
