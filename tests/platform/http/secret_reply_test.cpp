// A reply marked secret (a token refresh) leaves no copy of itself in memory that the client lets
// go of: every buffer of it that the client outgrows or drops is wiped first. This binary replaces
// the global allocation functions to look into each block that the reading thread frees.

#include "client_helpers.h"
#include "platform/http/client.h"
#include "support/test_server.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <malloc.h>
#include <new>
#include <string_view>

namespace {

constexpr std::string_view marker = "fresh-refresh-token-5c0ffee";
// Only the reading thread's frees count: the server's own copies are not the client's.
thread_local bool watching = false;
std::atomic<size_t> freed_with_marker {0};

void look_into(void* block, size_t size)
{
    if (!watching || !block) return;
    if (std::string_view(static_cast<const char*>(block), size).find(marker) != std::string_view::npos)
        freed_with_marker.fetch_add(1);
}

} // namespace

void* operator new(std::size_t size)
{
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept
{
    look_into(block, block ? ::malloc_usable_size(block) : 0);
    std::free(block);
}
void operator delete(void* block, std::size_t size) noexcept
{
    look_into(block, size);
    std::free(block);
}

namespace {

// A reply that arrives in many pieces without a declared length, the token near its start, so
// that every buffer that holds it is outgrown on the way.
void add_secret_route(TestServer& server)
{
    server.routes().Post("/refresh", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            const std::string head = "{\"refreshToken\":\"" + std::string(marker) + "\",\"padding\":\"";
            if (!sink.write(head.data(), head.size())) return false;
            const std::string piece(4096, 'x');
            for (int i = 0; i < 64; ++i)
                if (!sink.write(piece.data(), piece.size())) return false;
            sink.write("\"}", 2);
            sink.done();
            return true;
        });
    });
}

http::Request secret_request(int port)
{
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/refresh";
    request.secret_reply = true;
    return request;
}

} // namespace

TEST(HttpSecretReply, NoBufferOfTheReplyIsFreedWithTheSecretStillInIt)
{
    using Read = std::function<Result<std::string>(http::Client&, int port)>;
    const std::pair<const char*, Read> ways[] = {
        {"read_up_to",
            [](http::Client& client, int port) -> Result<std::string> {
                auto pending = TRY(client.open(secret_request(port)));
                auto body = TRY(pending.read_up_to(1 << 20));
                return body ? std::move(*body) : std::string();
            }},
        {"read_all",
            [](http::Client& client, int port) -> Result<std::string> {
                auto response = TRY(client.send(secret_request(port)));
                return std::move(response.body);
            }},
    };
    TestServer server;
    add_secret_route(server);
    server.start();
    auto client = test_http_client();
    for (const auto& [name, read] : ways) {
        SCOPED_TRACE(name);
        freed_with_marker = 0;
        watching = true;
        auto body = read(client, server.port());
        const bool whole = body && body->find(marker) != std::string::npos && body->size() > 64 * 4096;
        if (body) crypto::wipe(*body);
        watching = false;
        EXPECT_TRUE(whole) << (body ? "a short body" : body.error());
        EXPECT_EQ(freed_with_marker.load(), 0u);
    }
}
