/*
 * Serves commands given as lines of JSON and prints replies, channel messages and opened addresses
 * as lines of JSON. A request line becomes a Call whose responder and channels carry the request's
 * id, and the dispatcher then answers it at once or from a task. Outstanding replies and spawned
 * tasks share one count, which wait_idle brings to zero, partly by running queued tasks itself.
 * Long-lived blocking tasks have a count of their own, which the destructor waits for. One mutex
 * guards the counts, the queue and the asset folders, and another guards the output.
 */
#include "app/headless.h"

#include "app/telemetry.h"
#include "app/windows.h"
#include "cloud/realtime/workspace_head_subscription.h"
#include "platform/crypto.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "platform/web_url.h"
#include "project/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {
namespace {

// Marks a channel argument between run_line and open_channel. An argument "onEvent" with the text
// "$channel" becomes "__CHANNEL__:onEvent", and the part after the prefix is the name printed with
// its messages.
constexpr std::string_view channel_prefix = "__CHANNEL__:";

// Prints every message of one channel argument as a line of its call.
class RecordingChannel final : public Channel {
public:
    RecordingChannel(std::function<void(std::string)> print, std::string id_json, std::string key)
        : m_print(std::move(print))
        , m_prefix(fmt::format("{{\"id\":{},\"channel\":{},\"message\":", id_json, json::quote_json(key)))
    {
    }

private:
    void deliver(std::string message) override { print_line(message); }
    // A message shared between channels (a run's events) is read where it lies, not copied first.
    bool try_deliver_shared(SharedMessage message) override
    {
        print_line(*message);
        return true;
    }

    // The message is inserted unquoted, so it must already be JSON. The one byte reserved beyond
    // prefix and message is for the brace that closes the object opened in m_prefix.
    void print_line(std::string_view message)
    {
        // A transfer sends one message per 4 KiB it moves: the line is built in one allocation.
        std::string line;
        line.reserve(m_prefix.size() + message.size() + 1);
        line.append(m_prefix).append(message).push_back('}');
        m_print(std::move(line));
    }

    std::function<void(std::string)> m_print;
    std::string m_prefix;
};

// A reply's line put together in one buffer of its final size: a reply can run to megabytes (a
// model list, a frame's bytes), which formatting would copy once more through a buffer of its own.
std::string success_line(
    std::string_view id_json, std::string_view member, std::string_view value, std::string_view end)
{
    constexpr std::string_view head = "{\"id\":";
    constexpr std::string_view ok = ",\"ok\":true,";
    std::string line;
    // The value goes in as it is: `member` and `end` bring any quotes it needs, as they do for
    // Base64 bytes.
    line.reserve(head.size() + id_json.size() + ok.size() + member.size() + value.size() + end.size());
    line.append(head).append(id_json).append(ok).append(member).append(value).append(end);
    return line;
}

std::string error_line(std::string_view id_json, std::string_view message)
{
    return fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", id_json, json::quote_json(message));
}

// A body file is outside input: its size is checked before it is read, and the read stops at the
// limit even when the file grows meanwhile (or was never a regular file to begin with).
Result<std::string> read_body_file(const std::filesystem::path& path)
{
    // The driver's user names the file, and may name it by a link of their own.
    auto opened = files::open_to_read(path, files::Links::Followed);
    if (!opened) return fail(project::io_error("read", path, os_error_text(errno)));
    const files::FileDescriptor file = std::move(*opened);
    struct stat info { };
    // Asking the open descriptor rather than the path makes the size belong to the very file that
    // is read below.
    if (::fstat(file.get(), &info) != 0) return fail(project::io_error("read", path, os_error_text(errno)));
    if (S_ISREG(info.st_mode) && uint64_t(info.st_size) > max_raw_body_bytes)
        return fail(std::string(raw_body_too_large_text));
    std::string bytes;
    size_t used = 0;
    // The extra byte leaves room for the read that reports the end. For a 100-byte file the buffer
    // holds 101: the first read can take 100, the next has one byte of room and returns 0, and the
    // buffer never grows.
    size_t capacity = S_ISREG(info.st_mode) ? size_t(info.st_size) + 1 : 64 * 1024;
    for (;;) {
        // A full buffer must grow before the next read, since a read into no space returns 0 and
        // would pass for the end of the file. Growth at least doubles, from 64 KiB to 128 KiB for
        // a pipe, and stops one byte past the limit, enough to notice a body that is too large.
        if (used == bytes.size())
            bytes.resize_and_overwrite(std::min(std::max(capacity, used * 2), max_raw_body_bytes + 1),
                [](char*, size_t size) { return size; });
        const ssize_t got = ::read(file.get(), bytes.data() + used, bytes.size() - used);
        // A signal interrupted the read before it moved any data, so it is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(project::io_error("read", path, os_error_text(errno)));
        if (got == 0) break;
        used += size_t(got);
        if (used > max_raw_body_bytes) return fail(std::string(raw_body_too_large_text));
    }
    bytes.resize(used);
    return bytes;
}

// The request must hold at least one of the two body members, as run_line checks before the call:
// `file` is used below without a null test. When both are present, "bodyBase64" wins.
Result<std::string> request_body(const json::Value& request)
{
    if (const json::Value* encoded = request.find("bodyBase64")) {
        if (!encoded->is_string()) return fail("\"bodyBase64\" must be a text.");
        auto bytes = crypto::base64_decode(encoded->as_string());
        if (!bytes) return fail("\"bodyBase64\" is not valid Base64: " + bytes.error());
        return std::string(bytes->begin(), bytes->end());
    }
    const json::Value* file = request.find("bodyFile");
    if (!file->is_string()) return fail("\"bodyFile\" must be a text.");
    return read_body_file(file->as_string());
}

} // namespace

struct HeadlessApp::SpawnedTask {
    // Both sides call exchange(true), and the one that gets false back runs the task. Being in
    // m_unstarted does not settle it, because a pool thread takes the task before it removes the
    // entry.
    std::atomic<bool> taken {false};
    std::function<void()> run;
};

Result<std::string> checked_endpoint_origin(std::string_view name, std::string_view value)
{
    std::string origin(value);
    while (origin.ends_with('/'))
        origin.pop_back();
    std::string_view rest = origin;
    bool secure = rest.starts_with("https://");
    if (!secure && !rest.starts_with("http://"))
        return fail(fmt::format("{} must be an http or https origin.", name));
    rest.remove_prefix(secure ? 8 : 7);
    // "@" is refused along with paths and queries because the text before it is user information,
    // not the host: "localhost:1@other" would otherwise be judged as "localhost".
    if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos)
        return fail(fmt::format("{} must be an origin without a path.", name));
    // Drops the port: "localhost:8080" gives "localhost". A bracketed IPv6 address is full of
    // colons, so it is cut after its "]" instead and keeps its brackets.
    std::string_view host
        = rest.starts_with('[') ? rest.substr(0, rest.find(']') + 1) : rest.substr(0, rest.find(':'));
    if (!secure && !web_url::is_loopback_host(host))
        return fail(fmt::format("{} may use plain http only for a loopback address.", name));
    return origin;
}

// The state is built from the members, since the parameters have been moved from by then. This
// relies on m_config and m_folders being declared before m_state, and m_state before m_dispatcher.
HeadlessApp::HeadlessApp(AppConfig config, AppFolders folders, Output output,
    std::shared_ptr<credentials::CredentialStore> credentials)
    : m_config(std::move(config))
    , m_folders(std::move(folders))
    , m_output(std::move(output))
    , m_state(AppState::create(m_folders, m_config, std::move(credentials)))
    , m_dispatcher(std::make_unique<Dispatcher>(*m_state, *this))
{
}

// Tasks hold a bare `this`, so the members may go only after the last of them has ended. Commands
// finish first, as they may still start blocking work. The subscription must be stopped before the
// final wait, which would otherwise not end while its task runs.
HeadlessApp::~HeadlessApp()
{
    wait_idle();
    // The subscription task sees its stop flag within about a second and ends.
    cloud::stop_head_subscription(m_state->cloud_context);
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_running_blocking == 0; });
}

std::unique_ptr<HeadlessApp> HeadlessApp::create(AppConfig config, AppFolders folders, Output output,
    std::shared_ptr<credentials::CredentialStore> credentials)
{
    if (!credentials) credentials = std::make_shared<credentials::SecretServiceStore>();
    return std::unique_ptr<HeadlessApp>(
        new HeadlessApp(std::move(config), std::move(folders), std::move(output), std::move(credentials)));
}

Result<std::unique_ptr<HeadlessApp>> HeadlessApp::from_environment()
{
    AppConfig config = AppConfig::build();
    const std::pair<const char*, std::string*> overrides[] = {
        {"KESTROVAN_CLOUD_API_BASE", &config.cloud_api_base},
        {"KESTROVAN_CLOUD_WEB_BASE", &config.cloud_web_base},
        {"KESTROVAN_TELEMETRY_URL", &config.telemetry_base},
        // The hosted model providers, for tests against loopback servers; their paths stay.
        {"KESTROVAN_OPENROUTER_ORIGIN", &config.ai_provider_origins[0]},
        {"KESTROVAN_OPENAI_ORIGIN", &config.ai_provider_origins[1]},
        {"KESTROVAN_ANTHROPIC_ORIGIN", &config.ai_provider_origins[2]},
        {"KESTROVAN_GEMINI_ORIGIN", &config.ai_provider_origins[3]},
    };
    for (auto [name, field] : overrides) {
        // An unset variable keeps the build's value. One that is set but empty has no scheme, so
        // it fails the check and ends the start with an error that names the variable.
        if (const char* value = std::getenv(name)) *field = TRY(checked_endpoint_origin(name, value));
    }
    AppFolders folders = TRY(AppFolders::from_environment(config));
    return create(
        std::move(config), std::move(folders),
        [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            // Flushed per line because stdout is fully buffered on a pipe, where a program waiting
            // for the reply would not see it yet.
            std::fflush(stdout);
        },
        nullptr);
}

// The lock is held during the output call, so lines from different threads do not mix. The output
// function must not lead back here, since the mutex is not recursive.
void HeadlessApp::print(const std::string& line)
{
    std::lock_guard lock(m_output_mutex);
    m_output(line);
}

// Each failure before the dispatch prints one error line and returns. This happens before
// m_running is raised, so a bad line leaves nothing for wait_idle to wait for.
void HeadlessApp::run_line(std::string_view line)
{
    auto request = json::parse(line);
    if (!request || !request->is_object()) {
        print(error_line("null",
            request ? "A request line must be a JSON object."
                    : "Could not read the request line: " + request.error()));
        return;
    }
    const json::Value* id = request->find("id");
    // The id is echoed as JSON of whatever type it had: 7 comes back as 7 and "a" as "a". Without
    // one, the lines carry null.
    std::string id_json = id ? json::to_compact(*id) : "null";
    const json::Value* command = request->find("cmd");
    if (!command || !command->is_string()) {
        print(error_line(id_json, "A request needs its command name as the text \"cmd\"."));
        return;
    }

    Call call;
    call.command = command->as_string();
    // A raw body takes the place of the arguments: "args" is not read when either body member is
    // present.
    if (request->find("bodyBase64") || request->find("bodyFile")) {
        auto body = request_body(*request);
        if (!body) {
            print(error_line(id_json, body.error()));
            return;
        }
        call.body = std::move(*body);
    } else {
        json::Value arguments = json::Object {};
        if (json::Value* given = request->find("args")) arguments = std::move(*given);
        if (arguments.is_object()) {
            // Only direct members of the arguments are replaced; a "$channel" nested deeper stays
            // plain text.
            for (auto& member : arguments.as_object()) {
                if (member.value.is_string() && member.value.as_string() == "$channel")
                    member.value = std::string(channel_prefix) + member.key;
            }
        }
        call.body = std::move(arguments);
    }
    if (const json::Value* headers = request->find("headers"); headers && headers->is_object()) {
        for (const auto& member : headers->as_object()) {
            if (member.value.is_string()) call.headers.add(member.key, member.value.as_string());
        }
    }

    auto print_line = [this](std::string text) { print(text); };
    call.open_channel = [print_line, id_json](const json::Value& reference) -> Result<ChannelPtr> {
        if (!reference.is_string() || !reference.as_string().starts_with(channel_prefix))
            return fail("expected a channel reference (the text \"$channel\")");
        std::string key = reference.as_string().substr(channel_prefix.size());
        return std::make_shared<RecordingChannel>(print_line, id_json, std::move(key));
    };
    // A reply may come after the dispatch returns, from any thread (a frame answered once FFmpeg has
    // taken it); until it has, the driver is not idle.
    {
        std::lock_guard lock(m_mutex);
        ++m_running;
    }
    // Copies of this pointer live in the call's responder. When the last copy goes, the deleter
    // lowers the count, whether or not a reply was sent; a shared_ptr runs its deleter even for a
    // null pointer. The deleter locks m_mutex, so a responder must not be destroyed by a thread
    // that holds it.
    auto outstanding = std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(m_mutex);
        if (--m_running == 0) m_idle.notify_all();
    });
    call.respond = [print_line, id_json, outstanding](Reply reply) {
        switch (reply.kind) {
        case Reply::Kind::Json:
            print_line(success_line(id_json, "\"reply\":", reply.data, "}"));
            break;
        case Reply::Kind::Bytes:
            print_line(success_line(
                id_json, "\"bytesBase64\":\"", crypto::base64_encode(std::string_view(reply.data)), "\"}"));
            break;
        case Reply::Kind::Error:
            print_line(error_line(id_json, reply.data));
            break;
        }
    };
    // The dispatcher does not answer an unknown name, so the error line is printed here.
    if (!m_dispatcher->dispatch(call)) print(error_line(id_json, command_not_found(call.command)));
}

void HeadlessApp::wait_idle()
{
    std::unique_lock lock(m_mutex);
    while (m_running != 0) {
        if (m_unstarted.empty()) {
            // Queueing a task does not signal m_idle, so one spawned during this sleep is normally
            // left to the pool. The wake-up comes when a count reaches zero, and the loop then
            // tests m_running again.
            m_idle.wait(lock);
            continue;
        }
        // The oldest task first, as the pool would take them.
        auto next = std::move(m_unstarted.front());
        m_unstarted.pop_front();
        // A pool thread may have taken the task and still be waiting for m_mutex to remove its
        // entry. The entry is already gone by then, and its erase finds nothing.
        if (next->taken.exchange(true)) continue;
        // Released while the task runs, because the task may spawn others or drop a responder, and
        // run_spawned locks the same mutex at its end.
        lock.unlock();
        run_spawned(*next);
        lock.lock();
    }
}

std::set<std::filesystem::path> HeadlessApp::asset_folders() const
{
    std::lock_guard lock(m_mutex);
    return m_asset_folders;
}

Result<void> HeadlessApp::allow_asset_folder(const std::filesystem::path& folder)
{
    std::lock_guard lock(m_mutex);
    m_asset_folders.insert(folder);
    return {};
}

Result<void> HeadlessApp::open_url(const std::string& url)
{
    // The line has no id, since the application is not told which call asked for the address.
    print(fmt::format("{{\"event\":\"openUrl\",\"url\":{}}}", json::quote_json(url)));
    return {};
}

Result<std::filesystem::path> HeadlessApp::editor_executable() const
{
    if (m_editor_executable) return *m_editor_executable;
    auto driver = TRY(running_executable());
    return driver.parent_path() / "kestrovan";
}

// Counted before the hand-over, so the destructor cannot miss a task that no thread has started
// yet.
void HeadlessApp::spawn_blocking(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_running_blocking;
    }
    tasks::blocking().detach([this, task = std::move(task)] {
        task();
        std::lock_guard lock(m_mutex);
        // Signalled with the mutex still held: the destructor cannot leave its wait and destroy
        // m_idle until this thread has finished with it.
        if (--m_running_blocking == 0) m_idle.notify_all();
    });
}

// To be called by the side that won `taken`, without holding m_mutex.
void HeadlessApp::run_spawned(SpawnedTask& task)
{
    try {
        task.run();
    } catch (...) {
        // As on a pool thread: a task that throws must not end the process.
    }
    // The captured state (a call's responder among it) goes before the task counts as ended.
    task.run = nullptr;
    // Locked only now, because destroying the captures above may drop the last copy of a
    // responder, whose deleter takes this same mutex.
    std::lock_guard lock(m_mutex);
    if (--m_running == 0) m_idle.notify_all();
}

void HeadlessApp::spawn(std::function<void()> task)
{
    spawn_on(tasks::runtime(), std::move(task));
}

void HeadlessApp::spawn_waiting(std::function<void()> task)
{
    spawn_on(tasks::blocking(), std::move(task));
}

void HeadlessApp::spawn_on(tasks::Pool& pool, std::function<void()> task)
{
    auto spawned = std::make_shared<SpawnedTask>();
    spawned->run = std::move(task);
    {
        // Counted and queued before the pool sees the task. A fast worker could otherwise lower
        // m_running from 0, wrapping it round, or look for its entry before it is there and leave
        // it behind in the queue.
        std::lock_guard lock(m_mutex);
        ++m_running;
        m_unstarted.push_back(spawned);
    }
    pool.detach([this, spawned] {
        // Taken by wait_idle: it has run or runs the task, and this application may be gone.
        if (spawned->taken.exchange(true)) return;
        {
            std::lock_guard lock(m_mutex);
            std::erase(m_unstarted, spawned);
        }
        run_spawned(*spawned);
    });
}

} // namespace app
