// cloud_get_account through the headless application against curl on the same loopback account
// endpoint: 1,000 sequential calls with a usable session (each one request to "/desktop/v1/me"
// on a new connection, as every cloud request has), then one curl invocation fetching the same URL
// 1,000 times with the same headers and "Connection: close", so curl too connects anew each time.
// Printed: both request rates and their ratio (goal: at least 0.9 of curl's rate).
//
//   cloud_account_bench [--calls N] [--runs N]

#include "app/headless.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/session_vault.h"
#include "platform/process.h"
#include "platform/time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <httplib.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* me_body
    = R"({"user":{"id":"user-1","name":"Ada","email":"ada@example.com","image":null},"deviceName":"Bench",)"
      R"("scopes":["sync:read","sync:write"],"capabilities":{"mode":"sync","read":true,"write":true,)"
      R"("versionAuthority":"cloud","privateAssets":true,"managedAgent":true,"sharePreviews":true,)"
      R"("storageBytes":1000000,"supportedProjectFormats":["0.2.0"]},"usage":{"projects":3,)"
      R"("canonicalBytes":1000,"assetBytes":2000,"reservedBytes":0,"limits":{"projects":10,)"
      R"("canonicalBytes":100000,"assetBytes":200000}}})";

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "cloud_account_bench: %s\n", message.c_str());
    std::exit(1);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ours(app::HeadlessApp& app, int calls)
{
    const std::string line = R"({"id":1,"cmd":"cloud_get_account","args":{}})";
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        app.run_line(line);
        app.wait_idle();
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

double curl(const std::string& url, int calls)
{
    process::Options options;
    options.program = "curl";
    options.args = {"--silent", "--show-error", "--fail", "--output", "/dev/null", "--header",
        "Accept: application/json", "--header", "X-Kestrovan-Desktop-Version: 0.1.9", "--header",
        "X-Kestrovan-Project-Format: 0.2.0", "--header", "Authorization: Bearer bench-access", "--header",
        "Connection: close"};
    for (int i = 0; i < calls; ++i) {
        if (i > 0) options.args.insert(options.args.end(), {"--output", "/dev/null"});
        options.args.push_back(url);
    }
    const auto start = Clock::now();
    auto output = process::run_and_collect(options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!output) die("curl: " + output.error());
    if (!output->status.success()) die("curl failed: " + output->err);
    return calls / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    int calls = 1000, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    }

    std::atomic<uint64_t> served {0};
    httplib::Server server;
    server.Get("/desktop/v1/me", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") != "Bearer bench-access") res.status = 401;
        res.set_content(me_body, "application/json");
        ++served;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    app::AppConfig config = app::AppConfig::build();
    config.cloud_api_base = origin;
    config.telemetry_base = "http://127.0.0.1:9";
    char home_template[] = "/tmp/kestrovan-cloud-bench-XXXXXX";
    if (!::mkdtemp(home_template)) die("no temporary folder");
    const std::filesystem::path home = home_template;
    auto app = app::HeadlessApp::create(
        config, {home / "config", home / "data", home / "cache"}, [&](std::string_view line) {
            if (line.find("\"ok\":true") == std::string_view::npos)
                die("unexpected reply: " + std::string(line));
        });

    const int64_t now = timeutil::system_clock().now_ms();
    cloud::CloudSession session;
    session.session_id = "bench";
    session.access_token = crypto::SecretString("bench-access");
    session.refresh_token = crypto::SecretString("bench-refresh");
    session.expires_at = now + 86'400'000;
    session.refresh_expires_at = now + 2 * 86'400'000;
    session.user.id = "user-1";
    session.device_name = "Bench";
    if (!cloud::install_session(app->state(), std::move(session))) die("could not install the session");

    // One warm-up call each, then alternate so that both see the same machine.
    ours(*app, 10);
    curl(origin + "/desktop/v1/me", 10);
    std::vector<double> our_rates, curl_rates;
    for (int run = 0; run < runs; ++run) {
        const uint64_t before = served;
        our_rates.push_back(ours(*app, calls));
        if (served - before != uint64_t(calls)) die("the account endpoint was not asked once per call");
        curl_rates.push_back(curl(origin + "/desktop/v1/me", calls));
    }
    const double our_rate = median(our_rates), curl_rate = median(curl_rates);
    std::printf("cloud_get_account x%d (median of %d runs)\n", calls, runs);
    std::printf("  kestrovan  %8.0f requests/s\n", our_rate);
    std::printf("  curl       %8.0f requests/s\n", curl_rate);
    std::printf("  ratio      %8.2f of curl's rate (goal >= 0.90)\n", our_rate / curl_rate);

    app.reset();
    server.stop();
    thread.join();
    std::filesystem::remove_all(home);
    return 0;
}
