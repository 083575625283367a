// http_file_server SIZE_MIB: serves SIZE_MIB mebibytes of fixed bytes at "/blob" on 127.0.0.1
// with an ephemeral port, printed as the first line of standard output; runs until killed.
// The bytes come from memory so the server is never the slower side of a download benchmark.

#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <string>

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    std::string blob(mib * 1024 * 1024, '\0');
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<char>((i * 2654435761u) >> 13);

    httplib::Server server;
    server.Get("/blob", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(blob.size(), "application/octet-stream",
            [&](size_t offset, size_t length, httplib::DataSink& sink) {
                constexpr size_t slice = 1024 * 1024;
                return sink.write(blob.data() + offset, std::min(length, slice));
            });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
