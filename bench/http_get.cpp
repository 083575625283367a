// http_get URL OUTPUT: downloads one URL into a file with our HTTP client, for comparing the
// client's throughput with the curl program's (bench/http_download_vs_curl.sh).

#include "platform/http/client.h"

#include <cstdio>
#include <memory>

namespace {

// Closes the output on every return from main; unique_ptr skips its deleter for a null pointer, so
// a failed fopen never reaches fclose.
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: http_get URL OUTPUT\n");
        return 2;
    }
    // Mode "wb" empties an existing file before the request starts, so a failed request leaves an
    // empty output behind.
    std::unique_ptr<std::FILE, FileClose> out(std::fopen(argv[2], "wb"));
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    auto client = http::Client::create();
    if (!client) {
        std::fprintf(stderr, "http_get: %s\n", client.error().c_str());
        return 1;
    }
    auto pending = client->open({.url = argv[1]});
    if (!pending) {
        std::fprintf(stderr, "http_get: %s\n", pending.error().c_str());
        return 1;
    }
    // Checked before the body is read, so an error reply's body never lands in the output file.
    if (!http::is_success(pending->status())) {
        std::fprintf(stderr, "http_get: %s\n", http::status_text(pending->status()).c_str());
        return 1;
    }
    auto written = pending->read_into([&](std::string_view chunk) -> Result<void> {
        if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size())
            return fail("write failed");
        return {};
    });
    if (!written) {
        std::fprintf(stderr, "http_get: %s\n", written.error().c_str());
        return 1;
    }
    // stdio may still hold the last bytes, and FileClose drops fclose's result, so flushing here
    // lets a late write error, such as a full disk, reach the exit code.
    return std::fflush(out.get()) == 0 ? 0 : 1;
}
