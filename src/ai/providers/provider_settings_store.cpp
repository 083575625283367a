/*
 * Loads and saves the provider settings file. Loading checks the size, reads the bytes, parses
 * them and then compares the schema tag, turning each failure into a message for the user; saving
 * stamps the tag and hands the text to an atomic write. No state is kept between calls.
 */
#include "ai/providers/provider_settings_store.h"

#include "platform/files.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ai_provider_store {

namespace {

// The whole file, with the system's own wording of a failure.
Result<std::string> read_all(const std::filesystem::path& path)
{
    auto opened = files::open_without_following(path);
    if (!opened) return fail(os_error_text(errno));
    // From here this function owns the descriptor, so the loop leaves by break rather than return
    // to reach the close below.
    const int fd = opened->release();
    std::string bytes;
    char buffer[16384];
    Result<std::string> result;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = fail(os_error_text(errno));
            break;
        }
        if (got == 0) {
            result = std::move(bytes);
            break;
        }
        // The size was checked before; a file that grows meanwhile is still held to the limit.
        if (bytes.size() + size_t(got) > max_ai_providers_file_bytes) {
            result = fail("The saved desktop AI settings file is unexpectedly large.");
            break;
        }
        bytes.append(buffer, size_t(got));
    }
    ::close(fd);
    return result;
}

} // namespace

Result<AiProviderMetadata> AiProviderStore::load_metadata() const
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) {
        // No file is the normal first start, not an error.
        if (errno == ENOENT) return AiProviderMetadata {};
        return fail(fmt::format(
            "Could not inspect desktop AI settings at {}: {}", path.string(), os_error_text(errno)));
    }
    // A file of exactly 262,144 bytes passes; one byte more is refused before it is opened.
    if (uint64_t(info.st_size) > max_ai_providers_file_bytes)
        return fail("The saved desktop AI settings file is unexpectedly large.");
    auto text = read_all(path);
    if (!text) {
        // read_all's size message is already a full sentence and passes unchanged; its other
        // errors are bare system texts that need the path added. Rewording that message means
        // keeping this prefix in step.
        if (text.error().starts_with("The saved")) return fail(text.error());
        return fail(fmt::format("Could not read desktop AI settings at {}: {}", path.string(), text.error()));
    }
    auto metadata = json::from_text<AiProviderMetadata>(*text);
    if (!metadata) return fail("The saved desktop AI settings are invalid: " + metadata.error());
    if (metadata->schema != ai_providers_schema)
        return fail(
            fmt::format("The saved desktop AI settings use unsupported schema {}.", metadata->schema));
    return metadata;
}

Result<void> AiProviderStore::save_metadata(AiProviderMetadata metadata) const
{
    // The parameter is a copy, so the caller's metadata keeps its own schema text.
    metadata.schema = ai_providers_schema;
    std::string bytes = json::to_pretty(metadata.to_json());
    bytes.push_back('\n');
    return files::atomic_write(path, bytes);
}

} // namespace ai_provider_store
