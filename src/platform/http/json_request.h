#pragma once

// JSON over the HTTP client: the request body is the compact JSON text of a value, and the reply
// body is read as JSON whatever the status, so callers can pick an error text out of a non-2xx
// reply.

#include "platform/http/client.h"
#include "platform/json/value.h"

#include <optional>

namespace http {

struct JsonResponse {
    long status = 0;
    Headers headers;
    std::string text; // the body as received
    Result<json::Value> value; // the body read by the strict JSON reader (an empty body fails)
};

// Sends `request` with the compact JSON text of `body` (when given) as its body and
// "Content-Type: application/json", and "Accept: application/json" unless the request names its
// own Accept header. Errors are those of `Client::send`.
Result<JsonResponse> json_request(
    Client& client, Request request, const std::optional<json::Value>& body = std::nullopt);

} // namespace http
