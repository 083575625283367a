/*
 * Fills in JSON defaults on a request, sends it, and bundles the reply with its parse result.
 */
#include "platform/http/json_request.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace http {

Result<JsonResponse> json_request(Client& client, Request request, const std::optional<json::Value>& body)
{
    if (!find_header(request.headers, "accept")) request.headers.emplace_back("Accept", "application/json");
    if (body) {
        if (!find_header(request.headers, "content-type"))
            request.headers.emplace_back("Content-Type", "application/json");
        request.body = json::to_compact(*body);
        // Drops any streamed source, so the JSON text is the only body.
        request.streamed_body.reset();
    }
    auto response = TRY(client.send(std::move(request)));
    // Must run before the body is moved below; without TRY, malformed JSON still returns status
    // and text.
    auto value = json::parse(response.body);
    return JsonResponse {
        response.status, std::move(response.headers), std::move(response.body), std::move(value)};
}

} // namespace http
