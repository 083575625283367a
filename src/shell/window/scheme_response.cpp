/*
 * Answers a custom-scheme request: the string overload wraps its body in a memory stream and calls
 * the stream overload, which sets status and headers and finishes the request.
 */
#include "shell/window/scheme_response.h"

#include <memory>

namespace shell {
namespace {

void free_string(gpointer data)
{
    std::unique_ptr<std::string> owned(static_cast<std::string*>(data));
}

} // namespace

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response, std::string body)
{
    auto owned = std::make_unique<std::string>(std::move(body));
    const auto size = static_cast<int64_t>(owned->size());
    // The bytes point into the string's buffer without a copy, and free_string deletes the string
    // when their last reference goes. The string sits on the heap because a short text may be
    // stored inside the object itself, which therefore must not move.
    glib::GBytesPtr bytes(g_bytes_new_with_free_func(owned->data(), owned->size(), free_string, owned.get()));
    // The GBytes owns the string now; a second owner here would free it twice.
    owned.release();
    auto stream = glib::adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_request(request, std::move(response), stream.get(), size);
}

void finish_request(
    WebKitURISchemeRequest* request, SchemeResponse response, GInputStream* body, int64_t length)
{
    auto answer = glib::adopt_ref(webkit_uri_scheme_response_new(body, length));
    webkit_uri_scheme_response_set_status(answer.get(), response.status, nullptr);
    // The engine takes the content type from the header list once one is given, so it goes in
    // both places.
    if (!response.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
        response.headers.emplace_back("Content-Type", response.content_type);
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Takes the header list over.
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

} // namespace shell
