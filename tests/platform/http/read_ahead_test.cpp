// A body received on a pool thread after its first bytes: the reader gets exactly what reading the
// response itself gives
// (bytes, order, errors and their texts), and a reader that fails, stops or goes away ends the
// transfer.

#include "client_helpers.h"
#include "platform/http/read_ahead.h"
#include "support/test_server.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

struct Read {
    std::string body;
    std::optional<std::string> error;
};

// Everything `body` (a response, or the same body read ahead) hands out, and how it ended.
template<class Body>
Read read_to_end(Body& body)
{
    Read read;
    for (;;) {
        auto more = body.read_some([&](std::string_view chunk) -> Result<void> {
            read.body += chunk;
            return {};
        });
        if (!more) read.error = more.error();
        if (!more || !*more) return read;
    }
}

Result<Read> open_and_read_ahead(http::Client& client, std::string url)
{
    http::ReadAhead body({});
    auto response = TRY(client.open({.url = std::move(url), .stop = body.stop_token()}));
    body.start(std::move(response));
    return read_to_end(body);
}

// The sizes of a body's start that are read on the reader's own thread, and of one that goes on past
// them to the pool thread.
const size_t read_directly_sizes[] = {11, 300 * 1024};

// Reads on until more than `bytes` of the body came (its first piece, when that is larger).
void read_past(http::ReadAhead& body, size_t bytes)
{
    size_t read = 0;
    while (read <= bytes) {
        auto more = body.read_some([&](std::string_view chunk) -> Result<void> {
            read += chunk.size();
            return {};
        });
        ASSERT_TRUE(more && *more);
    }
}

// A server whose body goes on until the client goes: a first piece of `first` bytes, then a byte
// every few milliseconds. `closed` is set once a write fails; the test's end releases the handler
// in any case.
struct Endless {
    TestServer server;
    std::atomic<bool> closed = false;
    http::Client client = test_http_client();
    std::string first_piece;

    explicit Endless(size_t first = 11)
        : first_piece("first piece" + std::string(first - 11, '-'))
    {
        server.routes().Get("/endless", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                if (!sink.write(first_piece.data(), first_piece.size())) return false;
                while (!server.held(std::chrono::milliseconds(5))) {
                    if (!sink.write(".", 1)) {
                        closed = true;
                        return false;
                    }
                }
                return false;
            });
        });
        server.start();
    }

    // The body read ahead, started.
    std::unique_ptr<http::ReadAhead> open(std::stop_token stop = {})
    {
        closed = false;
        auto body = std::make_unique<http::ReadAhead>(std::move(stop));
        auto response = client.open({.url = server.url("/endless"), .stop = body->stop_token()});
        if (!response) {
            ADD_FAILURE() << response.error();
            return nullptr;
        }
        body->start(std::move(*response));
        return body;
    }

    // Waits (as a hang guard only) until the server has seen the connection go.
    bool wait_until_closed() const
    {
        return test_support::eventually([this] { return bool(closed); }, std::chrono::seconds(30));
    }
};

TEST(ReadAhead, AFastLargeBodyArrivesWholeAndInOrderAndTheClientServesTheNextRequest)
{
    const std::string expected = patterned_bytes(12 * 1024 * 1024);
    TestServer server;
    add_fast_route(server, "/fast", expected);
    server.start();
    auto client = test_http_client();

    for (int round = 0; round < 3; ++round) {
        auto read = open_and_read_ahead(client, server.url("/fast"));
        ASSERT_TRUE(read) << read.error();
        EXPECT_FALSE(read->error) << *read->error;
        EXPECT_EQ(read->body.size(), expected.size());
        EXPECT_TRUE(read->body == expected);
    }
}

TEST(ReadAhead, SmallPiecesThatComeWhileTheReaderIsBusyReachItJoinedWholeAndInOrder)
{
    // Past the start read on the reader's thread, then within the queue's room (16 pieces of 64 KiB),
    // so the receiver never waits for the reader.
    constexpr size_t chunk_size = 2048;
    constexpr size_t start_chunks = 132;
    constexpr size_t chunks = 256;
    const std::string expected = patterned_bytes((start_chunks + chunks) * chunk_size);
    std::promise<void> handed_over;
    std::promise<void> all_written;
    TestServer server;
    server.routes().Get("/small", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                for (size_t at = 0; at < expected.size(); at += chunk_size) {
                    if (at == start_chunks * chunk_size) handed_over.get_future().wait();
                    if (!sink.write(expected.data() + at, chunk_size)) return false;
                }
                all_written.set_value();
                sink.done();
                return true;
            });
    });
    server.start();
    auto client = test_http_client();
    http::ReadAhead body({});
    auto response = client.open({.url = server.url("/small"), .stop = body.stop_token()});
    ASSERT_TRUE(response) << response.error();
    body.start(std::move(*response));
    std::string read;
    while (read.size() < start_chunks * chunk_size) {
        auto more = body.read_some([&](std::string_view chunk) -> Result<void> {
            read += chunk;
            return {};
        });
        ASSERT_TRUE(more && *more);
    }
    handed_over.set_value();
    // The reader is busy until the server has written every chunk.
    ASSERT_EQ(all_written.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    size_t pieces = 0;
    size_t largest = 0;
    for (;;) {
        auto more = body.read_some([&](std::string_view chunk) -> Result<void> {
            read += chunk;
            ++pieces;
            largest = std::max(largest, chunk.size());
            return {};
        });
        ASSERT_TRUE(more) << more.error();
        if (!*more) break;
    }
    EXPECT_TRUE(read == expected);
    EXPECT_LT(pieces, chunks);
    EXPECT_LE(largest, size_t {64 * 1024});
}

// A body of `sent` that promises more than it sends, read ahead and directly: the same bytes, then
// the same error.
void fails_as_reading_directly(const std::string& sent)
{
    TestServer server;
    server.routes().Get("/cut", [&](const httplib::Request&, httplib::Response& response) {
        // Promises more than it sends, then closes.
        response.set_content_provider(sent.size() + 5000, "application/octet-stream",
            [&](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset >= sent.size()) return false;
                return sink.write(sent.data(), sent.size());
            });
    });
    server.start();
    auto client = test_http_client();

    auto direct = client.open({.url = server.url("/cut")});
    ASSERT_TRUE(direct) << direct.error();
    const Read expected = read_to_end(*direct);
    ASSERT_TRUE(expected.error);

    auto read = open_and_read_ahead(client, server.url("/cut"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->body == expected.body);
    EXPECT_EQ(read->error, expected.error);
}

TEST(ReadAhead, ATransferThatFailsGivesThePiecesBeforeItThenTheSameErrorAsReadingDirectly)
{
    for (const size_t size : {size_t {200000}, size_t {900000}}) {
        SCOPED_TRACE(size);
        fails_as_reading_directly(patterned_bytes(size));
    }
}

// Bodies of `sizes` read ahead, each `rounds` times over one client: whole, in order, no error.
void arrive_whole(std::initializer_list<size_t> sizes, int rounds = 1)
{
    TestServer server;
    std::vector<std::string> bodies;
    for (const size_t size : sizes)
        bodies.push_back(patterned_bytes(size));
    for (size_t i = 0; i < bodies.size(); ++i)
        add_fast_route(server, "/body" + std::to_string(i), bodies[i]);
    server.start();
    auto client = test_http_client();
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < bodies.size(); ++i) {
            SCOPED_TRACE(bodies[i].size());
            auto read = open_and_read_ahead(client, server.url("/body" + std::to_string(i)));
            ASSERT_TRUE(read) << read.error();
            EXPECT_FALSE(read->error) << *read->error;
            EXPECT_TRUE(read->body == bodies[i]);
        }
    }
}

TEST(ReadAhead, BodiesAroundTheSizeReadOnTheReadersThreadArriveWholeAndInOrder)
{
    arrive_whole({0, 1, 256 * 1024 - 1, 256 * 1024, 256 * 1024 + 1, 3 * 1024 * 1024});
}

// The pool thread is woken once the reader's thread has read its share, and gets the body only
// when it runs; a body that ends around then, before or after it is passed on, still arrives whole
// and leaves no thread waiting for it (the reader's end waits for that thread).
TEST(ReadAhead, BodiesThatEndWhileTheirReceiverStartsArriveWhole)
{
    constexpr size_t share = 256 * 1024;
    arrive_whole({share + 1, share + 1000, share + 70 * 1024, share + 200 * 1024}, 10);
}

TEST(ReadAhead, ASinkErrorIsReturnedAndEndsTheTransfer)
{
    for (const size_t first : read_directly_sizes) {
        SCOPED_TRACE(first);
        Endless endless(first);
        auto body = endless.open();
        ASSERT_TRUE(body);
        read_past(*body, first - 1);
        auto outcome = body->read_some(
            [](std::string_view) -> Result<void> { return fail("the event could not be read"); });
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "the event could not be read");
        EXPECT_FALSE(body->read_some([](std::string_view) -> Result<void> { return {}; }));
        EXPECT_TRUE(endless.wait_until_closed());
    }
}

TEST(ReadAhead, DroppingItMidBodyEndsTheTransfer)
{
    for (const size_t first : read_directly_sizes) {
        SCOPED_TRACE(first);
        Endless endless(first);
        {
            auto body = endless.open();
            ASSERT_TRUE(body);
            std::string piece;
            auto more = body->read_some([&](std::string_view chunk) -> Result<void> {
                piece += chunk;
                return {};
            });
            ASSERT_TRUE(more) << more.error();
            EXPECT_TRUE(piece.starts_with("first piece"));
            read_past(*body, piece.size() < first ? first - piece.size() : 0);
        }
        EXPECT_TRUE(endless.wait_until_closed());
    }
}

TEST(ReadAhead, TheCallersStopEndsAWaitingReadWithTheCanceledTextAndTheTransfer)
{
    for (const size_t first : read_directly_sizes) {
        SCOPED_TRACE(first);
        Endless endless(first);
        std::stop_source stop;
        auto body = endless.open(stop.get_token());
        ASSERT_TRUE(body);
        read_past(*body, first - 1);
        auto waiting = std::async(std::launch::async, [&] {
            std::string rest;
            for (;;) {
                auto more = body->read_some([&](std::string_view chunk) -> Result<void> {
                    rest += chunk;
                    return {};
                });
                if (!more) return more.error();
                if (!*more) return std::string("ended");
            }
        });
        stop.request_stop();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), http::canceled_error);
        EXPECT_TRUE(endless.wait_until_closed());
    }
}

} // namespace
