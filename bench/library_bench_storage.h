#pragma once

// What the two My Library benchmarks share: loopback storage serving one asset from memory, the
// download record that points at it, and one fetch by the library transfer or by the curl program.

#include "cloud/library/library_download.h"
#include "platform/crypto.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <string>
#include <thread>
#include <vector>

namespace library_bench {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

inline double elapsed(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Storage on 127.0.0.1: the blob from memory, in slices of 1 MiB, as "image/png" with its length.
class BlobServer {
public:
    explicit BlobServer(size_t mib)
        : m_blob(mib * 1024 * 1024, '\0')
    {
        for (size_t i = 0; i < m_blob.size(); ++i)
            m_blob[i] = static_cast<char>((i * 2654435761u) >> 13);
        m_sha256 = crypto::sha256_hex(m_blob);
        m_server.Get("/storage/blob", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                m_blob.size(), "image/png", [this](size_t offset, size_t length, httplib::DataSink& sink) {
                    constexpr size_t slice = 1024 * 1024;
                    return sink.write(m_blob.data() + offset, std::min(length, slice));
                });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
    }
    // The socket listens from the bind on, so requests made before the thread accepts just wait.
    void start()
    {
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~BlobServer()
    {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/storage/blob"; }
    const std::string& sha256() const { return m_sha256; }
    uint64_t size() const { return m_blob.size(); }

private:
    std::string m_blob;
    std::string m_sha256;
    httplib::Server m_server;
    int m_port = -1;
    std::thread m_thread;
};

inline std::string record_text(const std::string& url, uint64_t size, const std::string& sha256)
{
    return json::to_compact(json::Object {{"id", "library-1"}, {"handle", "@asset:poster.png"},
        {"name", "poster.png"}, {"relativePath", "assets/poster.png"},
        {"absolutePath", "/library/poster.png"}, {"mimeType", "image/png"}, {"sizeBytes", size},
        {"sha256", sha256}, {"kind", "image"}, {"downloadUrl", url}});
}

// One transfer into `folder` (emptied first); the API base only has to be loopback http for the
// storage URL rule.
inline Result<double> transfer_once(const std::string& record, const fs::path& folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto parsed = TRY(json::from_text<cloud::CloudLibraryAssetDownload>(record));
    const cloud::CloudEndpoints endpoints {"http://127.0.0.1:9", "http://127.0.0.1:9"};
    const auto start = Clock::now();
    TRY(cloud::download_library_asset_file(parsed, folder / "poster.png", endpoints));
    return elapsed(start);
}

// `curl -o` of `url` into the folder, then `sync --data` of the file: the transfer forces the
// asset's bytes to disk before it names the file, so the baseline flushes them too.
inline Result<double> curl_once(const std::string& url, const fs::path& folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / "poster.png";
    process::Options options;
    options.program = "curl";
    options.args = {"--silent", "--show-error", "--fail", "-o", file.string(), url};
    process::Options flush;
    flush.program = "sync";
    flush.args = {"--data", file.string()};
    const auto start = Clock::now();
    const auto output = TRY(process::run_and_collect(options));
    const auto flushed = TRY(process::run_and_collect(flush));
    const double seconds = elapsed(start);
    if (!output.status.success()) return fail("curl failed: " + output.err);
    if (!flushed.status.success()) return fail("sync --data failed: " + flushed.err);
    return seconds;
}

// The instructions that callgrind counts for one run of `program`.
inline Result<uint64_t> instructions(const std::string& program, std::vector<std::string> args)
{
    process::Options options;
    options.program = "valgrind";
    options.args = {"--tool=callgrind", "--callgrind-out-file=/dev/null", program};
    options.args.insert(options.args.end(), args.begin(), args.end());
    const auto output = TRY(process::run_and_collect(options));
    if (!output.status.success()) return fail(program + " under callgrind failed: " + output.err);
    const auto at = output.err.find("Collected : ");
    if (at == std::string::npos) return fail("callgrind printed no total for " + program);
    return std::strtoull(output.err.c_str() + at + 12, nullptr, 10);
}

} // namespace library_bench
