#pragma once

// Owning wrappers for libcurl's handles. Every handle here is a fresh one we created, so there is
// only adopting, no referencing.

#include <cstring>
#include <curl/curl.h>
#include <memory>

namespace http {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiCleanup {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct UrlCleanup {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};
// Header lists carry the bearer token and other secret header values, so they are wiped first.
struct SlistWipeAndFree {
    void operator()(curl_slist* list) const
    {
        for (auto* item = list; item; item = item->next)
            explicit_bzero(item->data, std::strlen(item->data));
        curl_slist_free_all(list);
    }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, SlistWipeAndFree>;

} // namespace http
