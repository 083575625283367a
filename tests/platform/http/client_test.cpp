#include "platform/http/client.h"
#include "platform/http/line_reader.h"
#include "support/eventually.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

http::Client make_client_with(http::ClientOptions options = {})
{
    auto client = http::Client::create(std::move(options));
    if (!client) ADD_FAILURE() << client.error();
    return std::move(*client);
}

using test_support::eventually;

std::string header_or_none(const httplib::Request& request, const char* name)
{
    return request.has_header(name) ? request.get_header_value(name) : "(none)";
}

// "/stall-body": a first chunk, then the rest held until the test ends (or a minute has passed);
// `went_on` is set if the body goes on after all.
void add_stalled_body(TestServer& server, std::atomic<bool>& went_on)
{
    server.routes().Get("/stall-body", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("first chunk", 11);
                server.held();
                went_on = true;
                sink.done();
                return true;
            });
    });
}

} // namespace

TEST(HttpClient, ARequestCarriesItsHeadersBearerTokenAndBody)
{
    TestServer server;
    std::mutex mutex;
    httplib::Headers seen;
    std::string seen_body;
    server.routes().Post("/echo", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        seen = request.headers;
        seen_body = request.body;
        response.set_content(R"({"ok":true,"items":[1,"two"]})", "application/json");
    });
    server.start();
    auto client = make_client_with();

    http::Request request {.method = "POST",
        .url = server.url("/echo"),
        .headers = {{"X-Kestrovan-Desktop-Version", "0.1.9"}, {"X-Kestrovan-Project-Format", "0.2.0"}},
        .bearer = crypto::SecretString("token-123"),
        .body = R"({"name":"scene one"})"};
    auto reply = client.send(std::move(request));

    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"ok":true,"items":[1,"two"]})");
    std::lock_guard lock(mutex);
    auto value = [&](const char* name) { return seen.count(name) ? seen.find(name)->second : "(none)"; };
    EXPECT_EQ(value("Authorization"), "Bearer token-123");
    EXPECT_EQ(value("X-Kestrovan-Desktop-Version"), "0.1.9");
    EXPECT_EQ(value("X-Kestrovan-Project-Format"), "0.2.0");
    EXPECT_EQ(seen_body, R"({"name":"scene one"})");
}

TEST(HttpClient, ANon2xxStatusIsAResponseCarryingItsBody)
{
    TestServer server;
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content(R"({"message":"No such workspace."})", "application/json");
    });
    server.routes().Get(
        "/empty", [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
    server.start();
    auto client = make_client_with();

    auto missing = client.send({.url = server.url("/missing")});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"message":"No such workspace."})");
    EXPECT_EQ(missing->header("content-type"), "application/json");

    auto empty = client.send({.url = server.url("/empty")});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->status, 503);
    EXPECT_EQ(empty->body, "");
}

TEST(HttpClient, StatusTextsUseTheStandardReasonPhrases)
{
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(203), "203 Non Authoritative Information");
    EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
    EXPECT_TRUE(http::is_success(204));
    EXPECT_FALSE(http::is_success(302));
}

TEST(HttpClient, OnlyTimeoutsRateLimitsAndServerErrorsAreWorthSendingAgain)
{
    const struct {
        long status;
        bool retryable;
    } cases[] = {{0, false}, {100, false}, {200, false}, {204, false}, {301, false}, {400, false},
        {401, false}, {403, false}, {404, false}, {407, false}, {408, true}, {409, false}, {413, false},
        {428, false}, {429, true}, {430, false}, {499, false}, {500, true}, {502, true}, {503, true},
        {504, true}, {599, true}, {600, false}, {-1, false}};
    for (const auto& c : cases)
        EXPECT_EQ(http::is_retryable_status(c.status), c.retryable) << c.status;
}

TEST(HttpClient, EachMethodSendsItsBodyWithoutAnInventedContentType)
{
    TestServer server;
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + "|" + request.body + "|"
                + header_or_none(request, "Content-Type") + "|" + header_or_none(request, "Content-Length"),
            "text/plain");
    };
    server.routes().Get("/m", echo).Post("/m", echo).Put("/m", echo).Patch("/m", echo).Delete("/m", echo);
    server.start();
    auto client = make_client_with();

    struct Case {
        const char* method;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"GET", "", "GET||(none)|(none)"},
        {"POST", "abc", "POST|abc|(none)|3"},
        {"POST", "", "POST||(none)|0"},
        {"PUT", "xyz", "PUT|xyz|(none)|3"},
        {"PATCH", "p", "PATCH|p|(none)|1"},
        {"DELETE", "", "DELETE||(none)|(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto response = client.send({.method = c.method, .url = server.url("/m"), .body = c.body});
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, c.expected);
    }
    auto head = client.send({.method = "HEAD", .url = server.url("/m")});
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
}

TEST(HttpClient, TheTotalTimeLimitEndsASilentServerWithTheTimeoutText)
{
    TestServer server;
    server.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& response) {
        server.held();
        response.set_content("late", "text/plain");
    });
    server.start();
    auto client = make_client_with({.timeout = 300ms});

    auto response = client.send({.url = server.url("/silent")});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "request timed out after 300 ms");

    auto overridden = client.send({.url = server.url("/silent"), .timeout = 200ms});
    ASSERT_FALSE(overridden);
    EXPECT_EQ(overridden.error(), "request timed out after 200 ms");
}

TEST(HttpClient, ARefusedConnectionNamesHostPortAndCause)
{
    const int port = closed_port();
    auto client = make_client_with();
    auto response = client.send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(),
        "could not connect to 127.0.0.1 port " + std::to_string(port) + ": connection refused");
}

TEST(HttpClient, CancelingEndsTheRequestPromptlyWhetherTheServerStallsBeforeOrDuringTheBody)
{
    TestServer server;
    std::atomic<int> heads_waiting {0};
    // Set when a stalled reply goes on after all: the server holds each one until the test ends (or
    // a minute has passed), so a request that came back before then was ended by the cancel.
    std::atomic<bool> server_went_on {false};
    server.routes().Get("/stall-head", [&](const httplib::Request&, httplib::Response& response) {
        ++heads_waiting;
        server.held();
        server_went_on = true;
        response.set_content("late", "text/plain");
    });
    add_stalled_body(server, server_went_on);
    server.start();
    auto client = make_client_with();

    struct Case {
        const char* path;
        bool stop_token;
    };
    for (const Case c : {Case {"/stall-head", false}, Case {"/stall-head", true}, Case {"/stall-body", false},
             Case {"/stall-body", true}}) {
        SCOPED_TRACE(std::string(c.path) + (c.stop_token ? " with a stop token" : " with a cancel flag"));
        std::atomic<bool> cancel {false};
        std::stop_source stop;
        std::atomic<bool> body_started {false};
        const int heads_before = heads_waiting;
        http::Request request {.url = server.url(c.path)};
        request.progress = [&](const http::Progress& progress) {
            if (progress.downloaded > 0) body_started = true;
        };
        if (c.stop_token)
            request.stop = stop.get_token();
        else
            request.cancel = &cancel;

        auto outcome = std::async(std::launch::async, [&] { return client.send(std::move(request)); });
        const bool waiting = std::string_view(c.path) == "/stall-head"
            ? eventually([&] { return heads_waiting > heads_before; })
            : eventually([&] { return body_started.load(); });
        ASSERT_TRUE(waiting);
        if (c.stop_token)
            stop.request_stop();
        else
            cancel = true;
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
        auto response = outcome.get();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), http::canceled_error);
        EXPECT_FALSE(server_went_on) << "the request ended only because the server answered";
    }
}

TEST(HttpClient, AFlagWatchedFromTheHeadOnEndsABodyThatStalls)
{
    TestServer server;
    // Set when the stalled body goes on after all (see the test above).
    std::atomic<bool> server_went_on {false};
    add_stalled_body(server, server_went_on);
    server.start();
    auto client = make_client_with();
    std::atomic<bool> cancel {false};

    auto response = client.open({.url = server.url("/stall-body")});
    ASSERT_TRUE(response) << response.error();
    response->cancel_on(&cancel);
    std::atomic<bool> first_chunk {false};
    auto outcome = std::async(std::launch::async, [&] {
        return response->read_into([&](std::string_view) -> Result<void> {
            first_chunk = true;
            return {};
        });
    });
    ASSERT_TRUE(eventually([&] { return first_chunk.load(); }));
    cancel = true;
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    auto read = outcome.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), http::canceled_error);
    EXPECT_FALSE(server_went_on) << "the body ended only because the server went on";
}

TEST(HttpClient, AStreamedUploadArrivesWholeAndItsProgressReachesTheTotal)
{
    TestServer server;
    server.routes().Put("/upload", [](const httplib::Request& request, httplib::Response& response) {
        bool intact = true;
        for (size_t i = 0; i < request.body.size(); ++i)
            intact &= request.body[i] == static_cast<char>(i % 251);
        response.set_content(
            std::to_string(request.body.size()) + (intact ? " intact" : " damaged"), "text/plain");
    });
    server.start();
    auto client = make_client_with();
    constexpr size_t size = 3 * 1024 * 1024 + 123;

    const auto file = std::filesystem::temp_directory_path() / ("http-upload-" + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i % 251));
    }
    auto generated = [&] {
        auto position = std::make_shared<size_t>(0);
        return http::BodySource([position](std::span<char> buffer) -> Result<size_t> {
            size_t count = 0;
            for (; count < buffer.size() && *position < size; ++count, ++*position)
                buffer[count] = static_cast<char>(*position % 251);
            return count;
        });
    };
    auto from_file = http::file_body(file);
    ASSERT_TRUE(from_file) << from_file.error();

    struct Case {
        const char* name;
        http::StreamedBody body;
        bool sized;
    };
    Case cases[] = {
        {"generated with a size", {generated(), size}, true},
        {"generated and chunked", {generated(), std::nullopt}, false},
        {"read from a file", *from_file, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<http::Progress> seen;
        http::Request request {.method = "PUT", .url = server.url("/upload"), .streamed_body = c.body};
        request.progress = [&](const http::Progress& progress) { seen.push_back(progress); };
        auto response = client.send(std::move(request));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, std::to_string(size) + " intact");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().uploaded, size);
        if (c.sized) {
            EXPECT_EQ(seen.back().upload_total, size);
        }
        for (size_t i = 1; i < seen.size(); ++i)
            EXPECT_LE(seen[i - 1].uploaded, seen[i].uploaded);
    }
    std::filesystem::remove(file);
}

TEST(HttpClient, AFileBodyReadsOnlyAPlainFileAndRefusesALinkOrAFifoWithoutWaitingOnIt)
{
    test_support::TempDir dir;
    const auto plain = dir / "picture.png";
    {
        std::ofstream out(plain, std::ios::binary);
        out << "bytes";
    }
    const auto link = dir / "link.png";
    std::filesystem::create_symlink(plain, link);
    const auto fifo = dir / "fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto body = http::file_body(plain);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size, 5u);
    char buffer[16];
    auto count = body->read(std::span<char>(buffer, sizeof buffer));
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(std::string_view(buffer, *count), "bytes");

    auto linked = http::file_body(link);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().rfind("Could not open " + link.string() + ": ", 0), 0u) << linked.error();

    // An open that waited for a writer would never return: the wait is bounded only to end the test.
    auto opened = std::async(std::launch::async, [&] { return http::file_body(fifo); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        FAIL() << "the body waited on the FIFO";
    }
    const auto piped = opened.get();
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), "Could not open " + fifo.string() + ": not a regular file");
}

TEST(HttpClient, AnEventStreamSentInPiecesReadsAsWholeEvents)
{
    TestServer server;
    server.routes().Get("/events", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
            for (std::string_view piece : {"data: hel", "lo\n", "\n",
                     ": keep-alive\r\nevent: done\nid: 7\nda", "ta: [DONE]\r", "\n\r\n"})
                sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    });
    server.start();
    auto client = make_client_with();

    auto pending = client.open({.url = server.url("/events")});
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(pending->status(), 200);
    EXPECT_EQ(pending->header("Content-Type"), "text/event-stream");
    http::SseParser parser;
    std::vector<http::SseEvent> events;
    for (;;) {
        auto chunk = pending->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error();
        if (chunk->empty()) break;
        for (auto& event : parser.feed(*chunk))
            events.push_back(std::move(event));
    }
    EXPECT_FALSE(parser.finish());
    const std::vector<http::SseEvent> expected {{"message", "hello", ""}, {"done", "[DONE]", "7"}};
    EXPECT_EQ(events, expected);
}

TEST(HttpClient, RedirectsAreRefusedUnlessTheRequestFollowsThem)
{
    TestServer server;
    server.routes().Get(
        "/from", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/to"); });
    server.routes().Get("/to", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("arrived", "text/plain");
    });
    server.start();
    auto client = make_client_with();

    auto refused = client.send({.url = server.url("/from")});
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 302);
    EXPECT_EQ(refused->header("location"), "/to");

    auto followed = client.send({.url = server.url("/from"), .redirects = http::Redirects::Follow});
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
}

TEST(HttpClient, ErrorTextsNeverShowTokensHeaderValuesPasswordsOrQueries)
{
    TestServer server;
    server.routes().Get("/silent", [&](const httplib::Request&, httplib::Response&) { server.held(); });
    server.start();
    auto client = make_client_with();
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
    const std::string secrets[] = {"TOKEN-SECRET", "HEADER-SECRET", "QUERY-SECRET", "PASS-SECRET"};

    const std::string urls[] = {
        refused + "/v1/models?key=QUERY-SECRET",
        server.url("/silent?key=QUERY-SECRET"),
        "http://user:PASS-SECRET@127.0.0.1:99999/?key=QUERY-SECRET",
        "ftp://user:PASS-SECRET@127.0.0.1/file?key=QUERY-SECRET",
        "http://us er:PASS-SECRET@exa mple.com/?key=QUERY-SECRET",
        "not a url QUERY-SECRET",
    };
    for (const auto& url : urls) {
        auto response = client.send({.url = url,
            .headers = {{"X-Api-Key", "HEADER-SECRET"}},
            .bearer = crypto::SecretString("TOKEN-SECRET"),
            .timeout = 200ms});
        ASSERT_FALSE(response);
        for (const auto& secret : secrets)
            EXPECT_EQ(response.error().find(secret), std::string::npos) << response.error();
    }

    auto broken_header
        = client.send({.url = server.url("/"), .headers = {{"X-Api-Key", "HEADER-SECRET\r\nX-Evil: 1"}}});
    ASSERT_FALSE(broken_header);
    EXPECT_EQ(broken_header.error(), "invalid value for header X-Api-Key");
    auto broken_token
        = client.send({.url = server.url("/"), .bearer = crypto::SecretString("TOKEN-SECRET\n")});
    ASSERT_FALSE(broken_token);
    EXPECT_EQ(broken_token.error(), "invalid bearer token");
    auto scheme = client.send({.url = "ftp://127.0.0.1/file"});
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error(), "unsupported URL scheme \"ftp\"");
}

TEST(HttpClient, AFailureAfterTheHeadArrivesIsReportedByTheBodyRead)
{
    TestServer server;
    server.routes().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            sink.write("partial", 7);
            return false; // abandons the connection mid-body
        });
    });
    server.start();
    auto client = make_client_with();

    auto pending = client.open({.url = server.url("/cut")});
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(pending->status(), 200);
    auto body = pending->read_all();
    ASSERT_FALSE(body);
    EXPECT_FALSE(body.error().empty());
}

TEST(HttpClient, AHeaderLinePastCurlsLimitIsNamedAsSuchNotAsMemoryRunningOut)
{
    test_support::RawServer server([](int fd, const std::string&) {
        test_support::RawServer::send_all(fd,
            "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'a')
                + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    auto client = make_client_with();
    auto pending = client.open({.url = server.origin() + "/long-header"});
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), "a reply header is longer than 100 KiB");
}

TEST(HttpClient, ASinkErrorEndsTheDownloadWithTheSinksText)
{
    TestServer server;
    server.routes().Get("/data", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    server.start();
    auto client = make_client_with();

    auto pending = client.open({.url = server.url("/data")});
    ASSERT_TRUE(pending) << pending.error();
    size_t received = 0;
    auto outcome = pending->read_into([&](std::string_view chunk) -> Result<void> {
        received += chunk.size();
        return fail("Could not write /tmp/out: No space left on device");
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Could not write /tmp/out: No space left on device");
    EXPECT_GT(received, 0u);

    auto again = client.open({.url = server.url("/data")});
    ASSERT_TRUE(again) << again.error();
    std::string whole;
    auto read = again->read_into([&](std::string_view chunk) -> Result<void> {
        whole.append(chunk);
        return {};
    });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(whole, std::string(100000, 'x'));
}

TEST(HttpClient, DroppingAPendingResponseClosesItsConnection)
{
    TestServer server;
    std::atomic<bool> stream_ended {false};
    server.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                const std::string block(64 * 1024, 'z');
                if (sink.write(block.data(), block.size())) return true;
                stream_ended = true;
                return false;
            });
    });
    server.start();
    auto client = make_client_with();
    {
        auto pending = client.open({.url = server.url("/endless")});
        ASSERT_TRUE(pending) << pending.error();
        auto chunk = pending->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error();
        EXPECT_FALSE(chunk->empty());
    }
    EXPECT_TRUE(eventually([&] { return stream_ended.load(); }));
}

TEST(HttpClient, ConsecutiveRequestsReuseTheConnectionAndThreadsShareOneClient)
{
    TestServer server;
    server.routes().Get("/port", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(std::to_string(request.remote_port), "text/plain");
    });
    server.start();
    auto client = make_client_with();

    auto first = client.send({.url = server.url("/port")});
    auto second = client.send({.url = server.url("/port")});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, second->body);

    std::atomic<int> successes {0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    if (auto r = client.send({.url = server.url("/port")}); r && r->status == 200)
                        ++successes;
                }
            });
        }
    }
    EXPECT_EQ(successes, 30);
}
