#pragma once

// What crosses between the window shell and the core for one command call. The shell (or the
// headless driver) builds a Call, the dispatcher answers it through its responder exactly once.

#include "bridge/channel.h"
#include "bridge/config.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "project/active.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bridge {

// Request headers with names compared without regard to case.
class Headers {
public:
    void add(std::string name, std::string value);
    // The first value of the header, or nothing.
    const std::string* find(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

// A reply's JSON text and error sentence leave the core here, so both pass `crypto::scrub`: no
// live secret reaches the page, however the text was made. Raw bytes (a file's, a frame's) are
// not text and go as they are.
struct Reply {
    enum class Kind { Json, Bytes, Error };
    Kind kind;
    // Compact JSON text, raw bytes, or the error sentence.
    std::string data;

    static Reply json(const json::Value& value);
    static Reply json_text(std::string text);
    static Reply bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
    static Reply error(std::string message);
};

// What the core needs of the running application: the shell implements it for the window, the
// headless driver and the tests implement it without one. Methods are thread-safe.
class AppHandle : public project::AssetScope {
public:
    virtual const AppConfig& config() const = 0;
    virtual const AppFolders& folders() const = 0;
    // Opens an address in the user's browser.
    virtual Result<void> open_url(const std::string& url) = 0;
    // The editor's executable, which `open_new_window` starts again.
    virtual Result<std::filesystem::path> editor_executable() const = 0;
    // Runs `task` on the shared task runtime; nothing waits for it.
    virtual void spawn(std::function<void()> task) = 0;
    // Runs a command's `task` that waits on the outside world (a cloud request, a model stream, a
    // run) on the growing blocking pool, so that it never holds a thread that a local command needs;
    // it counts as running like a task of `spawn`, and nothing waits for it.
    virtual void spawn_waiting(std::function<void()> task) { tasks::blocking().detach(std::move(task)); }
    // Runs `task`, which may wait for as long as it lives (a realtime subscription), on the
    // growing blocking pool, so it never holds a thread of the shared runtime; nothing waits for it.
    virtual void spawn_blocking(std::function<void()> task) { tasks::blocking().detach(std::move(task)); }
};

// The largest raw body a call may carry: a whole encoded export (a frame is at most
// 7,680 x 7,680 x 4 bytes). Readers of outside input check a body's size against it before they
// read, and stop reading once a body of unknown size passes it.
inline constexpr size_t max_raw_body_bytes = 1'500'000'000;
inline constexpr std::string_view raw_body_too_large_text
    = "The request body is larger than the 1.5 GB limit for a command.";

struct Call {
    std::string command;
    // The JSON argument object, or the raw bytes of the two raw-body commands.
    std::variant<json::Value, std::string> body;
    Headers headers;
    // Turns a channel reference found among the arguments into a channel; fails for anything else.
    std::function<Result<ChannelPtr>(const json::Value& reference)> open_channel;
    // Called exactly once with the reply.
    std::function<void(Reply)> respond;
};

} // namespace bridge
