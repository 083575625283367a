#include "project/read_stands.h"

#include "platform/os_error.h"
#include "project/file_limits.h"
#include "project/files.h"
#include "three_materializer/three_materializer.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace project {

ReadMark ReadMark::of(std::string_view bytes)
{
    return ReadMark {three_materializer::code_hash(bytes)};
}

Result<std::optional<std::string>> read_if_present(const std::filesystem::path& file)
{
    // Only a name that is not there at all is a missing file; anything else that stops the read
    // leaves the file unknown, which must never pass for another change.
    return files::read_if_present(file, max_project_text_file_bytes);
}

Result<ReadStanding> read_standing(
    const ProjectLock& /*held*/, const std::filesystem::path& file, const ReadMark& read)
{
    const std::optional<std::string> current = TRY(read_if_present(file));
    const bool stands = current ? read.code_hash && three_materializer::code_hash(*current) == *read.code_hash
                                : !read.code_hash;
    return stands ? ReadStanding::Stands : ReadStanding::ChangedMeanwhile;
}

Result<ReadStanding> replace_if_read_stands(const std::filesystem::path& root,
    const std::filesystem::path& file, const ReadMark& read, std::string_view bytes)
{
    const auto lock = lock_project(root);
    if (TRY(read_standing(lock, file, read)) == ReadStanding::ChangedMeanwhile)
        return ReadStanding::ChangedMeanwhile;
    TRY(atomic_write(file, bytes));
    return ReadStanding::Stands;
}

Result<ReadStanding> replace_if_read_stands_in(const std::filesystem::path& root, const files::Folder& folder,
    const std::filesystem::path& file, const ReadMark& read, std::string_view bytes)
{
    const auto lock = lock_project(root);
    // Read in the folder that is written, as read_if_present reads it: what stands is the file
    // the write replaces.
    const std::string name = file.filename().native();
    std::optional<std::string> current;
    if (files::FileDescriptor fd = files::open_in_folder(folder.fd(), name)) {
        struct stat status { };
        current = TRY(files::read_file(std::move(fd), file, status, max_project_text_file_bytes));
    } else if (errno != ENOENT) {
        const int error = errno;
        return fail(files::io_error(
            "read", file, error == ELOOP ? files::link_refusal_text() : os_error_text(error)));
    }
    const bool stands = current ? read.code_hash && three_materializer::code_hash(*current) == *read.code_hash
                                : !read.code_hash;
    if (!stands) return ReadStanding::ChangedMeanwhile;
    TRY(files::atomic_write_in(folder, name, bytes));
    return ReadStanding::Stands;
}

} // namespace project
