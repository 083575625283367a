// The page's own origin ("kestrovan://localhost/…", the embedded front end) and local files
// ("asset://localhost/<percent-encoded absolute path>", inside the asset scope only).

#include "platform/files.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "shell/assets/assets.h"
#include "shell/window/scheme_response.h"
#include "shell/window/shell_app.h"

#include <cerrno>
#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <system_error>

namespace shell {
namespace {

constexpr unsigned status_forbidden = 403;
constexpr unsigned status_not_found = 404;

void finish_text(WebKitURISchemeRequest* request, unsigned status, std::string text)
{
    finish_request(request, {status, "text/plain; charset=utf-8", {}}, std::move(text));
}

} // namespace

void ShellApp::serve_page(WebKitURISchemeRequest* request)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = app::serve_embedded(path ? path : "/");
    if (!served) return finish_text(request, status_not_found, std::move(served).error());
    SchemeResponse response {200, served->content_type, {}};
    if (served->content_security_policy)
        response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
    if (m_report) {
        m_report->write({{"event", "served"}, {"path", served->key}, {"contentType", served->content_type},
            {"csp",
                served->content_security_policy ? json::Value(*served->content_security_policy)
                                                : json::Value()}});
    }
    finish_request(request, std::move(response), std::move(served->bytes));
}

void ShellApp::serve_asset(WebKitURISchemeRequest* request)
{
    const char* uri_path = webkit_uri_scheme_request_get_path(request);
    std::string requested = asset_path_from_uri_path(uri_path ? uri_path : "");
    AssetLookup lookup = m_assets.lookup(requested);
    if (m_report) {
        static constexpr unsigned statuses[] = {200, status_forbidden, status_not_found};
        m_report->write(
            {{"event", "asset"}, {"path", requested}, {"status", statuses[static_cast<int>(lookup.answer)]}});
    }
    if (lookup.answer == AssetAnswer::Forbidden)
        return finish_text(
            request, status_forbidden, fmt::format("{} is outside the allowed folders.", requested));
    if (lookup.answer == AssetAnswer::NotFound)
        return finish_text(request, status_not_found, fmt::format("{} does not exist.", requested));

    // Opened as the read door opens a file: the scope judged the resolved path, and a link put
    // there since is not followed. Streamed in pieces, never held whole.
    auto opened = files::open_without_following(lookup.file);
    struct stat status { };
    const int error = !opened ? errno : ::fstat(opened->get(), &status) != 0 ? errno : 0;
    if (error)
        return finish_text(
            request, status_not_found, fmt::format("Could not read {}: {}", requested, os_error_text(error)));
    const auto size = static_cast<uint64_t>(status.st_size);
    auto stream = glib::adopt_ref(g_unix_input_stream_new(opened->release(), TRUE));
    // The page may also fetch() a file, which is a cross-origin read.
    SchemeResponse response {200, std::string(content_type_for(lookup.file)),
        {{"Access-Control-Allow-Origin", std::string(app_origin)}}};
    finish_request(request, std::move(response), G_INPUT_STREAM(stream.get()), static_cast<int64_t>(size));
}

} // namespace shell
