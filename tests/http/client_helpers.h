#pragma once

// What the client's own tests share: a client, and bytes whose every piece shows where it belongs.

#include "platform/http/client.h"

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
