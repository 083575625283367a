#pragma once

// A model provider on 127.0.0.1 for the layer's tests: it records every request and answers each
// with the next scripted reply, optionally one byte per write, optionally holding the stream open
// with keep-alive comments until the client goes away.

#include "llm/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/test_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct FakeReply {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::string body {};
    bool byte_by_byte = false;
    // After the body, keep writing `keep_alive` until the client closes the connection.
    bool hold_open = false;
    std::string keep_alive = ": keep-alive\n\n";
};

struct RecordedRequest {
    std::string path;
    std::string query {}; // "alt=sse" and the like, joined with "&"
    httplib::Headers headers {};
    std::string body {};
    json::Value json {};
    // The client's end of the connection: requests with the same port came on one connection.
    int remote_port = 0;

    std::string header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class FakeProvider {
public:
    FakeProvider()
    {
        m_server.routes().Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
        m_server.start();
    }
    ~FakeProvider() { m_server.release(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }

    void push(FakeReply reply)
    {
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(reply));
    }
    void push_body(
        std::string body, std::string content_type = "text/event-stream", bool byte_by_byte = false)
    {
        push(FakeReply {
            .content_type = std::move(content_type), .body = std::move(body), .byte_by_byte = byte_by_byte});
    }

    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Waits until a held stream saw its client go away; false when that did not happen in time.
    bool wait_for_close(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_mutex);
        return m_closed_cv.wait_for(lock, limit, [&] { return m_closed; });
    }

private:
    void answer(const httplib::Request& request, httplib::Response& response)
    {
        RecordedRequest recorded {.path = request.path,
            .headers = request.headers,
            .body = request.body,
            .remote_port = request.remote_port};
        for (const auto& [name, value] : request.params)
            recorded.query += (recorded.query.empty() ? "" : "&") + name + "=" + value;
        if (auto value = json::parse(request.body)) recorded.json = std::move(*value);
        FakeReply reply;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(recorded));
            if (m_replies.empty()) {
                reply = FakeReply {.status = 500,
                    .content_type = "application/json",
                    .body = R"({"error":{"message":"no reply was scripted"}})"};
            } else {
                reply = std::move(m_replies.front());
                m_replies.pop_front();
            }
        }
        response.status = reply.status;
        if (!reply.byte_by_byte && !reply.hold_open) {
            response.set_content(reply.body, reply.content_type);
            return;
        }
        response.set_chunked_content_provider(
            reply.content_type, [this, reply = std::move(reply)](size_t, httplib::DataSink& sink) {
                const auto client_left = [this] {
                    std::lock_guard lock(m_mutex);
                    m_closed = true;
                    m_closed_cv.notify_all();
                    return false;
                };
                if (reply.byte_by_byte) {
                    for (char c : reply.body)
                        if (!sink.write(&c, 1)) return client_left();
                } else if (!sink.write(reply.body.data(), reply.body.size())) {
                    // A client that stops reading in the middle of a long body closes the connection.
                    return client_left();
                }
                if (reply.hold_open) {
                    // Paced keep-alives until the client leaves (or the hang guard runs out).
                    for (int round = 0; round < 2000; ++round) {
                        if (!sink.is_writable()
                            || !sink.write(reply.keep_alive.data(), reply.keep_alive.size()))
                            return client_left();
                        if (m_server.held(std::chrono::milliseconds(10))) break;
                    }
                }
                sink.done();
                return true;
            });
    }

    mutable std::mutex m_mutex;
    std::deque<FakeReply> m_replies;
    std::vector<RecordedRequest> m_requests;
    std::condition_variable m_closed_cv;
    bool m_closed = false;
    // Last, so that it stops (and its handlers end) before the state they use goes away.
    TestServer m_server;
};
