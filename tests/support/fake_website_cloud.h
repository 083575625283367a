#pragma once

// The website side of the fake cloud: the import endpoint answers with a scripted profile, and
// image URLs under "/website/" serve scripted bytes. Every request is recorded with its headers.
// It lives on the fake cloud's server (fake_cloud.h installs it).

#include "support/fake_sync_cloud.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class FakeWebsiteCloud {
public:
    static constexpr std::string_view import_path = "/desktop/v1/websites/import";
    static constexpr std::string_view image_prefix = "/website/";

    // Recorded as the sync side records its requests (the query is left empty).
    using Request = FakeSyncCloud::Request;
    struct Reply {
        int status = 200;
        std::string body;
    };
    // One image URL's answer.
    struct Image {
        std::string bytes {};
        std::string content_type = "image/png";
        int status = 200;
        // A chunked body without Content-Length: `bytes`, then filler up to `streamed` bytes when
        // that is more (made as it is sent, so that a large image costs the server nothing).
        bool chunked = false;
        uint64_t streamed = 0;
        // After the whole body, keep the response open until released instead of ending it.
        bool hold_open = false;
        // A chunked body sent one byte at a time, each after this pause (a server that trickles).
        std::chrono::milliseconds trickle {};
        // Sent as the Location header (a redirect, with a 3xx status).
        std::optional<std::string> location {};
        // Sent as Content-Length, and the connection closed before any body.
        std::optional<uint64_t> declared_length {};
    };

    ~FakeWebsiteCloud() { release(); }

    void install(httplib::Server& server, std::string origin)
    {
        m_origin = std::move(origin);
        server.Post(std::string(import_path), [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            Reply reply;
            {
                std::lock_guard lock(m_mutex);
                if (!m_import_replies.empty()) {
                    reply = std::move(m_import_replies.front());
                    m_import_replies.pop_front();
                } else {
                    reply = m_import_reply;
                }
            }
            res.status = reply.status;
            res.set_content(reply.body, "application/json");
        });
        server.Get(std::string(image_prefix) + "(.+)",
            [this](const httplib::Request& req, httplib::Response& res) { serve_image(req, res); });
    }

    // ---- scripting -------------------------------------------------------------------------

    // The answer of every import from now on.
    void import_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_import_reply = std::move(reply);
    }
    // The answer of the next import only.
    void next_import_with(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_import_replies.push_back(std::move(reply));
    }
    void image(const std::string& name, Image image)
    {
        std::lock_guard lock(m_mutex);
        m_images[name] = std::move(image);
    }
    // Runs while an image request is answered, before its body: the moment between the downloads.
    void on_image(std::function<void(const std::string& name)> action)
    {
        std::lock_guard lock(m_mutex);
        m_on_image = std::move(action);
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    // ---- observing -------------------------------------------------------------------------

    std::string origin() const { return m_origin; }
    std::string image_url(std::string_view name) const
    {
        return m_origin + std::string(image_prefix) + std::string(name);
    }
    std::vector<Request> requests(std::string_view path_prefix)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Request> out;
        for (const auto& request : m_requests)
            if (request.path.starts_with(path_prefix)) out.push_back(request);
        return out;
    }
    std::vector<Request> image_requests() { return requests(image_prefix); }
    // Waits until `count` image requests have arrived (hang guard: 60 s).
    bool wait_for_images(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return size_t(std::count_if(m_requests.begin(), m_requests.end(), [](const Request& request) {
                return request.path.starts_with(image_prefix);
            })) >= count;
        });
    }

private:
    void record(const httplib::Request& req)
    {
        Request seen {req.method, req.path, {}, {}, req.body, std::chrono::steady_clock::now()};
        for (const auto& [key, value] : req.headers)
            seen.headers.emplace(key, value);
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(seen));
        m_changed.notify_all();
    }
    void wait_released()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return m_released; });
    }

    void serve_image(const httplib::Request& req, httplib::Response& res)
    {
        record(req);
        const std::string name = req.matches[1];
        Image image;
        std::function<void(const std::string&)> on_image;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_images.find(name);
            if (found == m_images.end()) {
                res.status = 404;
                return;
            }
            image = found->second;
            on_image = m_on_image;
        }
        if (on_image) on_image(name);
        res.status = image.status;
        if (image.location) res.set_header("Location", *image.location);
        if (image.declared_length) {
            res.set_content_provider(static_cast<size_t>(*image.declared_length), image.content_type,
                [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (image.trickle.count() > 0) {
            auto bytes = std::make_shared<std::string>(std::move(image.bytes));
            res.set_chunked_content_provider(
                image.content_type, [bytes, pause = image.trickle](size_t offset, httplib::DataSink& sink) {
                    if (offset >= bytes->size()) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(pause);
                    return sink.write(bytes->data() + offset, 1);
                });
            return;
        }
        if (!image.chunked && !image.hold_open) {
            res.set_content(image.bytes, image.content_type);
            return;
        }
        const uint64_t total = std::max<uint64_t>(image.streamed, image.bytes.size());
        auto bytes = std::make_shared<std::string>(std::move(image.bytes));
        const bool hold_open = image.hold_open;
        res.set_chunked_content_provider(
            image.content_type, [this, bytes, total, hold_open](size_t offset, httplib::DataSink& sink) {
                if (offset < total) {
                    if (offset < bytes->size())
                        return sink.write(
                            bytes->data() + offset, std::min<size_t>(65'536, bytes->size() - offset));
                    static const std::string filler(65'536, 'x');
                    return sink.write(filler.data(), std::min<uint64_t>(65'536, total - offset));
                }
                if (hold_open) wait_released();
                sink.done();
                return true;
            });
    }

    std::string m_origin;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    Reply m_import_reply {404, R"({"message":"No website import scripted."})"};
    std::deque<Reply> m_import_replies;
    std::map<std::string, Image> m_images;
    std::function<void(const std::string&)> m_on_image;
    std::vector<Request> m_requests;
};

} // namespace test_support
