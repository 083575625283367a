#pragma once

// Answers a request of one of the shell's URI schemes. Main thread only.

#include "platform/glib/gobject_ptr.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <webkit/webkit.h>

namespace shell {

struct SchemeResponse {
    unsigned status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers with `body`, which the response owns from here (no copy, however large).
void finish_request(WebKitURISchemeRequest* request, SchemeResponse response, std::string body);

// Answers with a stream of `length` bytes (-1 when unknown).
void finish_request(
    WebKitURISchemeRequest* request, SchemeResponse response, GInputStream* body, int64_t length);

} // namespace shell
