#pragma once

// What the client's own tests share: a client, bytes whose every piece shows where it belongs, and
// a route that sends them as fast as the connection takes them.

#include "platform/http/client.h"
#include "support/test_server.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

inline http::Client test_http_client()
{
    auto client = http::Client::create();
    if (!client) ADD_FAILURE() << client.error();
    return std::move(*client);
}

// Bytes that show a piece lost, repeated or out of order.
inline std::string patterned_bytes(size_t size)
{
    std::string text;
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i) + ",";
    text.resize(size);
    return text;
}

// GET `path` answers `body` (which must outlive the server) in 64 KiB writes, as fast as they go.
inline void add_fast_route(TestServer& server, const std::string& path, const std::string& body)
{
    server.routes().Get(path, [&body](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [&body](size_t, httplib::DataSink& sink) {
                constexpr size_t piece = 64 * 1024;
                for (size_t at = 0; at < body.size(); at += piece)
                    if (!sink.write(body.data() + at, std::min(piece, body.size() - at))) return false;
                sink.done();
                return true;
            });
    });
}
