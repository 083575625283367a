// cloud_get_account through the headless application against curl on the same loopback account
// endpoint: 1,000 sequential calls with a usable session (each one request to "/desktop/v1/me"
// on a new connection, as every cloud request has), then one curl invocation fetching the same URL
// 1,000 times with the same headers. The server answers every request with "Connection: close",
// so both clients connect anew each time and get the same reply bytes; it also checks that both
// sent the same header lines. Printed: both request rates and their ratio (goal: at least 0.9 of
// curl's rate).
//
//   cloud_account_bench [--calls N] [--runs N] [--only kestrovan|curl]
//
// --only runs one side, for instruction counts (valgrind cannot follow the curl child) or
// system call counts of that side alone.

#include "account_reply.h"
#include "app/headless.h"
#include "cloud/account/cloud_session.h"
#include "cloud/account/session_vault.h"
#include "platform/process.h"
#include "platform/time.h"
#include "summary_row.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <httplib.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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
        "X-Kestrovan-Project-Format: 0.2.0", "--header", "Authorization: Bearer bench-access",
        // The layer sends no User-Agent; "Name:" makes curl leave its own out.
        "--header", "User-Agent:"};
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
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    }
    if (calls < 1 || runs < 1 || (!only.empty() && only != "kestrovan" && only != "curl"))
        die("usage: cloud_account_bench [--calls N] [--runs N] [--only kestrovan|curl]");
    const bool run_ours = only != "curl", run_curl = only != "kestrovan";

    std::atomic<uint64_t> served {0};
    std::mutex heads_mutex;
    std::set<std::string> heads; // every distinct set of request header lines, Host left out
    httplib::Server server;
    server.Get("/desktop/v1/me", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") != "Bearer bench-access") res.status = 401;
        std::string head;
        for (const auto& [name, value] : req.headers) {
            // The server's own additions (addresses and ports) and the Host line differ by nature.
            if (name == "Host" || name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
            head += name + ": " + value + "\n";
        }
        {
            std::lock_guard lock(heads_mutex);
            heads.insert(std::move(head));
        }
        // Closing after every reply gives each client a new connection per request without a
        // request header that only one of them would send.
        res.set_header("Connection", "close");
        res.set_content(bench::account_reply_body, "application/json");
        ++served;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    bridge::AppConfig config = bridge::AppConfig::build();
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
    if (!cloud::install_session(app->state().cloud_context, std::move(session)))
        die("could not install the session");

    // A few warm-up calls each, then alternate so that both see the same machine.
    if (run_ours) ours(*app, 10);
    if (run_curl) curl(origin + "/desktop/v1/me", 10);
    std::vector<double> our_rates, curl_rates;
    for (int run = 0; run < runs; ++run) {
        if (run_ours) {
            const uint64_t before = served;
            our_rates.push_back(ours(*app, calls));
            if (served - before != uint64_t(calls)) die("the account endpoint was not asked once per call");
        }
        if (run_curl) curl_rates.push_back(curl(origin + "/desktop/v1/me", calls));
    }
    {
        std::lock_guard lock(heads_mutex);
        if (heads.size() != 1) {
            std::string all;
            for (const auto& head : heads)
                all += "\n---\n" + head;
            die("the two clients sent different request headers:" + all);
        }
    }
    std::printf("cloud_get_account x%d (median of %d runs)\n", calls, runs);
    if (run_ours) std::printf("  kestrovan  %8.0f requests/s\n", median(our_rates));
    if (run_curl) std::printf("  curl       %8.0f requests/s\n", median(curl_rates));
    if (run_ours && run_curl) {
        std::printf(
            "  ratio      %8.2f of curl's rate (goal >= 0.90)\n", median(our_rates) / median(curl_rates));
        bench::summary_row("cloud_get_account request rate / curl",
            bench::figure(median(our_rates), "requests/s", 0),
            bench::figure(median(curl_rates), "requests/s", 0), median(our_rates) / median(curl_rates),
            ">=", 0.9);
    }

    app.reset();
    server.stop();
    thread.join();
    std::filesystem::remove_all(home);
    return 0;
}
