#pragma once

// Child processes: started from an options struct with an argument vector (never a shell), every
// descriptor close-on-exec and the child given only descriptors 0-2, a failed start reported as an
// error value. Errors are the operating system's text ("No such file or directory (os error 2)");
// callers embed it in their own sentence ("Could not start FFmpeg: {error}").

#include "platform/file_descriptor.h"
#include "platform/result.h"
#include "platform/tasks.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace process {

// Makes writes to a closed pipe fail with EPIPE instead of killing the editor. Idempotent; called
// at start-up and by this layer before it starts a child or writes to one. Children get the
// default disposition back.
void ignore_sigpipe();

// An owned file descriptor, closed on destruction.
using Fd = files::FileDescriptor;

// How a process ended. text() follows the usual Unix wording: "exit status: 1",
// "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(code, 0, false); }
    static ExitStatus signaled(int signal, bool core_dumped = false)
    {
        return ExitStatus(-1, signal, core_dumped);
    }

    bool success() const { return m_code == 0; }
    std::optional<int> code() const;
    // Tests read through it which signal ended a killed child.
    std::optional<int> signal() const;
    bool core_dumped() const { return m_core_dumped; }
    std::string text() const;

    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(int code, int signal, bool core_dumped)
        : m_code(code)
        , m_signal(signal)
        , m_core_dumped(core_dumped)
    {
    }
    int m_code;
    int m_signal;
    bool m_core_dumped;
};

enum class Stdio { Inherit, Piped, Null };
enum class Environment { Inherit, Clear };
// Own: the child leads a new process group, so that it and everything it starts can be killed
// together (Child::kill_group).
enum class ProcessGroup { Inherit, Own };

struct Options {
    // A path (anything with a "/"), or a bare name looked up in PATH: the PATH of `env` when it
    // sets one, else the editor's.
    std::string program;
    // The arguments after argv[0] (which is `program`).
    std::vector<std::string> args;
    // Inherit: the editor's environment with `env` laid over it; Clear: exactly `env`.
    Environment environment = Environment::Inherit;
    std::vector<std::pair<std::string, std::string>> env;
    // Empty: the editor's working folder.
    std::filesystem::path working_dir;
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // With a piped stdin: the pipe's capacity in bytes, asked of the kernel (which rounds it up to
    // whole pages and caps it at /proc/sys/fs/pipe-max-size for unprivileged users); 0 or a refusal
    // keeps the default of 64 KiB. A large pipe lets a writer of big blocks run ahead of the child.
    size_t stdin_pipe_size = 0;
    ProcessGroup process_group = ProcessGroup::Inherit;
};

// How a watched write to a child's input ended, when it did not fail.
enum class WriteEnd {
    Written, // every byte is in the pipe
    Stopped, // a stop was requested first
    Stalled, // for the whole stall limit the child took nothing and used no processor time
};

// The one thread that watches every child of spawn_watched (process.cpp).
class ChildWatch;

// A running (or finished, not yet dropped) child process. Move-only; destroying it kills a child
// that still runs and reaps it, so no zombie is left behind.
//
// Thread-safety: every member except the take_* calls may be used from several threads at once
// (say, one thread waits while another writes frames or kills); moving or destroying a Child
// while another thread uses it is not allowed. Exit is observed through a pidfd, so kill() after
// the child was reaped can never hit a recycled process id.
class Child {
public:
    static Result<Child> spawn(const Options& options);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    // Tests see through it that a killed or dropped child has been reaped.
    pid_t id() const;

    bool has_stdin() const;
    // Writes every byte or fails (a child that closed its input gives "Broken pipe (os error 32)").
    // Blocks while the pipe is full.
    Result<void> write_stdin(std::string_view bytes);
    // The same write, which also ends when `stop` is requested or when, for `stall_limit`, the
    // pipe has taken no byte and the child has used no processor time: a child that works on what
    // it read before it reads more (an encoder on a large frame) is busy, not stalled, while a
    // stopped or blocked one is. What was written stays written. Other writes wait for it to end.
    Result<WriteEnd> write_stdin_watched(
        std::string_view bytes, std::stop_token stop, std::chrono::milliseconds stall_limit);
    // Closes standard input so that the child sees its end. Waits for a write in progress.
    void close_stdin();

    // The parent's end of a piped stdout or stderr, once; an empty Fd when not piped or taken.
    Fd take_stdout();
    Fd take_stderr();

    // Without blocking: the exit status once the child has ended.
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();
    // Nothing when the child still runs after `timeout`.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
    // Sends SIGKILL; succeeds when the child has already ended. Does not reap: wait() after it.
    Result<void> kill();
    // For a child started with ProcessGroup::Own, before it is reaped: sends SIGKILL to its whole
    // group, so that what it started dies with it. Otherwise the same as kill().
    Result<void> kill_group();
    // The child's resident memory in bytes, as the kernel counts it now (a zombie has none);
    // nothing once its exit has been collected, when its process id may name another process.
    Result<std::optional<size_t>> resident_bytes();
    // The processor time the child has used so far, all its threads together, as the kernel
    // counts it (in clock ticks); nothing once its exit has been collected.
    Result<std::optional<std::chrono::nanoseconds>> processor_time();

private:
    friend class ChildWatch;
    struct State;
    // Reads /proc/<pid>/<name> of the running child into `text` under the status lock, so that the
    // id cannot name another process; false once its exit has been collected.
    Result<bool> read_proc_file(const char* name, std::span<char> text);
    explicit Child(std::unique_ptr<State> state);
    void kill_and_reap();
    std::unique_ptr<State> m_state;
};

// What a bounded read collected. `truncated` says that more than the cap arrived; the surplus was
// read and dropped so that the writer never blocked.
struct Captured {
    std::string bytes;
    bool truncated = false;
};

// Reads `pipe` to its end, keeping at most `cap` bytes. A stop request ends the read early with
// what was read so far and the error "Reading was stopped.".
Result<Captured> read_bounded(const Fd& pipe, size_t cap, std::stop_token stop = {});

// read_bounded on a thread of its own. Destroying the reader stops it and joins the thread, so it
// may go before or after the child it reads from.
class BoundedReader {
public:
    // Fails only when no thread can be started.
    static Result<BoundedReader> start(Fd pipe, size_t cap);

    // Waits for the end of the pipe.
    Result<Captured> join();

private:
    BoundedReader() = default;
    std::unique_ptr<Result<Captured>> m_result;
    std::jthread m_thread;
};

// Starts a child that nobody waits for (it is reaped when it ends and is not killed when the
// editor ends).
Result<void> spawn_detached(const Options& options);

// A child run to its end: standard input is the null device, standard output and error are
// collected whole. Tests and benchmarks run the built programs and FFmpeg through it.
struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};
Result<Output> run_and_collect(Options options);

// A child whose output arrives as events, for long-lived children fed through standard input.
struct Event {
    enum class Kind {
        Stdout, // `bytes` holds a chunk as read
        Stderr, // `bytes` holds a chunk as read
        Error, // `bytes` holds an error text of this layer
        Terminated, // the last event; `status` holds how the child ended
    };
    Kind kind;
    std::string bytes;
    std::optional<ExitStatus> status;
};

struct Streamed;
// Starts a child with stdout and stderr piped (whatever `options` say) and stdin as given.
// `capacity` bounds the events waiting for the receiver.
Result<Streamed> spawn_streamed(Options options, size_t capacity = 64);

class StreamedChild;
// Gets the events of a watched child, in order, on the watch thread; it must not block (every
// watched child of the process waits for it) and must not throw.
using EventHandler = std::move_only_function<void(Event)>;
// Starts a child as spawn_streamed does, but its output and its end are watched by one thread that
// serves every watched child of the process, so that a child that only waits holds no thread. The
// handler gets the output as chunks as read, then one Terminated event (without a status when it
// could not be collected, after an Error event that says why) once the child has ended, also when
// something the child started still holds its pipes; nothing comes after it.
Result<StreamedChild> spawn_watched(Options options, EventHandler on_event);

// The handle of a streamed child: write to its input, kill it, or let it go. Destroying the handle
// closes the child's standard input and does not kill it; the event stream keeps watching it.
class StreamedChild {
public:
    StreamedChild(StreamedChild&&) noexcept = default;
    StreamedChild& operator=(StreamedChild&& other) noexcept;
    ~StreamedChild();

    pid_t id() const { return m_child->id(); }
    Result<void> write_stdin(std::string_view bytes) { return m_child->write_stdin(bytes); }
    Result<WriteEnd> write_stdin_watched(
        std::string_view bytes, std::stop_token stop, std::chrono::milliseconds stall_limit)
    {
        return m_child->write_stdin_watched(bytes, std::move(stop), stall_limit);
    }
    Result<void> kill() { return m_child->kill(); }
    // Closes the child's standard input, as dropping the handle does, while keeping the handle to
    // kill the child with should it not end by itself. Waits for a write in progress.
    void close_stdin() { m_child->close_stdin(); }
    // As Child::processor_time: nothing once the child's exit has been collected.
    Result<std::optional<std::chrono::nanoseconds>> processor_time() { return m_child->processor_time(); }

private:
    friend Result<Streamed> spawn_streamed(Options options, size_t capacity);
    friend Result<StreamedChild> spawn_watched(Options options, EventHandler on_event);
    explicit StreamedChild(std::shared_ptr<Child> child)
        : m_child(std::move(child))
    {
    }
    std::shared_ptr<Child> m_child;
};

struct Streamed {
    StreamedChild child;
    // Stdout and stderr chunks as they are read, then one Terminated event, then Closed. The
    // watcher runs on the blocking pool; if the receiver goes away it keeps draining the pipes
    // until the child ends, so the child never blocks on a full pipe.
    tasks::Receiver<Event> events;
};

} // namespace process
