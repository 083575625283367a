#include "platform/process.h"

#include "platform/os_error.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

// glibc 2.36 declares these without C linkage (fixed in 2.37); the wrapper can go with Debian 13.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace process {

void ignore_sigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// ---------------------------------------------------------------------------------------------
// Exit status

std::optional<int> ExitStatus::code() const
{
    if (m_code < 0) return std::nullopt;
    return m_code;
}

std::optional<int> ExitStatus::signal() const
{
    if (m_code >= 0) return std::nullopt;
    return m_signal;
}

namespace {

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGILL:
        return "SIGILL";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGKILL:
        return "SIGKILL";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGPIPE:
        return "SIGPIPE";
    case SIGALRM:
        return "SIGALRM";
    case SIGTERM:
        return "SIGTERM";
    case SIGSTKFLT:
        return "SIGSTKFLT";
    case SIGCHLD:
        return "SIGCHLD";
    case SIGCONT:
        return "SIGCONT";
    case SIGSTOP:
        return "SIGSTOP";
    case SIGTSTP:
        return "SIGTSTP";
    case SIGTTIN:
        return "SIGTTIN";
    case SIGTTOU:
        return "SIGTTOU";
    case SIGURG:
        return "SIGURG";
    case SIGXCPU:
        return "SIGXCPU";
    case SIGXFSZ:
        return "SIGXFSZ";
    case SIGVTALRM:
        return "SIGVTALRM";
    case SIGPROF:
        return "SIGPROF";
    case SIGWINCH:
        return "SIGWINCH";
    case SIGIO:
        return "SIGIO";
    case SIGPWR:
        return "SIGPWR";
    case SIGSYS:
        return "SIGSYS";
    default:
        return nullptr;
    }
}

} // namespace

std::string ExitStatus::text() const
{
    if (m_code >= 0) return fmt::format("exit status: {}", m_code);
    std::string text = fmt::format("signal: {}", m_signal);
    if (const char* name = signal_name(m_signal)) text += fmt::format(" ({})", name);
    if (m_core_dumped) text += " (core dumped)";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Spawning

namespace {

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&m_attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

struct Pipe {
    Fd read;
    Fd write;
};

// A pipe end that landed on 0-2 (when the editor's own standard streams are closed) would be
// overwritten by the child's dup2 onto those numbers, so it is moved above them.
Result<void> lift_above_stdio(Fd& fd)
{
    if (fd.get() > 2) return {};
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os_error_text(errno));
    fd = Fd(moved);
    return {};
}

// Best effort: the kernel may refuse a size above its limit, and the default pipe still works.
void set_pipe_size(const Fd& fd, size_t bytes)
{
    const size_t wanted = std::min<size_t>(bytes, INT_MAX);
    if (fcntl(fd.get(), F_SETPIPE_SZ, int(wanted)) >= 0) return;
    // Unprivileged users may still reach the system-wide limit.
    if (errno == EPERM) {
        std::ifstream limit("/proc/sys/fs/pipe-max-size");
        size_t allowed = 0;
        if (limit >> allowed && allowed > 0)
            (void)fcntl(fd.get(), F_SETPIPE_SZ, int(std::min(wanted, allowed)));
    }
}

Result<Pipe> make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Pipe pipe {Fd(fds[0]), Fd(fds[1])};
    TRY(lift_above_stdio(pipe.read));
    TRY(lift_above_stdio(pipe.write));
    return pipe;
}

const std::string* find_variable(const Options& options, std::string_view name)
{
    const std::string* found = nullptr;
    for (const auto& [key, value] : options.env)
        if (key == name) found = &value;
    return found;
}

// A bare name is looked up the way execvp does, but in the PATH the child will have when the
// options set one, so a minimal environment decides its own search path.
Result<std::string> resolve_program(const Options& options)
{
    if (options.program.empty()) return fail(os_error_text(ENOENT));
    if (options.program.find('/') != std::string::npos) return options.program;
    std::string search_path = "/usr/local/bin:/usr/bin:/bin";
    if (const std::string* path = find_variable(options, "PATH"))
        search_path = *path;
    else if (const char* inherited = std::getenv("PATH"))
        search_path = inherited;
    int error = ENOENT;
    size_t start = 0;
    for (;;) {
        const size_t end = search_path.find(':', start);
        std::string folder
            = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (folder.empty()) folder = ".";
        std::string candidate = folder + "/" + options.program;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fail(os_error_text(error));
}

std::vector<std::string> build_environment(const Options& options)
{
    std::vector<std::string> entries;
    if (options.environment == Environment::Inherit) {
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            const auto name = text.substr(0, text.find('='));
            if (!find_variable(options, name)) entries.emplace_back(text);
        }
    }
    for (const auto& [key, value] : options.env) {
        if (find_variable(options, key) != &value) continue; // a later setting wins
        entries.push_back(key + "=" + value);
    }
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

struct Child::State {
    pid_t pid = -1;
    bool own_group = false;
    Fd pidfd;
    std::mutex status_mutex;
    std::optional<ExitStatus> status;
    std::mutex stdin_mutex;
    Fd stdin_pipe;
    Fd stdout_pipe;
    Fd stderr_pipe;
};

Child::Child(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        kill_and_reap();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Child::~Child()
{
    kill_and_reap();
}

Result<Child> Child::spawn(const Options& options)
{
    ignore_sigpipe();
    const std::string path = TRY(resolve_program(options));

    // Pipes are made first and the child's ends held here until the spawn returns; posix_spawn's
    // file actions then place them on 0-2 and close everything else in the child.
    FileActions actions;
    std::vector<Fd> child_ends;
    auto state = std::make_unique<State>();
    struct Plan {
        Stdio mode;
        int target;
        Fd* parent_end;
    };
    for (const Plan& plan : {Plan {options.stdin_mode, STDIN_FILENO, &state->stdin_pipe},
             Plan {options.stdout_mode, STDOUT_FILENO, &state->stdout_pipe},
             Plan {options.stderr_mode, STDERR_FILENO, &state->stderr_pipe}}) {
        const bool input = plan.target == STDIN_FILENO;
        if (plan.mode == Stdio::Inherit) continue;
        if (plan.mode == Stdio::Null) {
            const int rc = posix_spawn_file_actions_addopen(
                actions.get(), plan.target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
            if (rc != 0) return fail(os_error_text(rc));
            continue;
        }
        auto pipe = TRY(make_pipe());
        if (input && options.stdin_pipe_size > 0) set_pipe_size(pipe.write, options.stdin_pipe_size);
        // dup2 clears close-on-exec on the copy; the original is closed by closefrom below.
        Fd& child_end = input ? pipe.read : pipe.write;
        const int rc = posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), plan.target);
        if (rc != 0) return fail(os_error_text(rc));
        child_ends.push_back(std::move(child_end));
        *plan.parent_end = std::move(input ? pipe.write : pipe.read);
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
        return fail(os_error_text(rc));
    if (!options.working_dir.empty()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str());
            rc != 0)
            return fail(os_error_text(rc));
    }

    // The editor ignores SIGPIPE, and an ignored signal survives exec; children get the default
    // back, with no signal blocked.
    SpawnAttributes attributes;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attributes.get(), &empty);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.process_group == ProcessGroup::Own) {
        posix_spawnattr_setpgroup(attributes.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<std::string> argv_texts;
    argv_texts.reserve(options.args.size() + 1);
    argv_texts.push_back(options.program);
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    auto argv = pointers_to(argv_texts);
    auto environment_texts = build_environment(options);
    auto envp = pointers_to(environment_texts);

    // glibc's posix_spawn reports a failed exec (and a failed file action) as its return value.
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        rc != 0)
        return fail(os_error_text(rc));
    child_ends.clear();

    state->pid = pid;
    state->own_group = options.process_group == ProcessGroup::Own;
    state->pidfd = Fd(pidfd_open(pid, 0));
    if (!state->pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return fail(os_error_text(error));
    }
    return Child(std::move(state));
}

pid_t Child::id() const
{
    return m_state->pid;
}

bool Child::has_stdin() const
{
    std::lock_guard lock(m_state->stdin_mutex);
    return bool(m_state->stdin_pipe);
}

namespace {

// A write far larger than the pipe hands all but its last pipe-full of pages to the pipe without
// copying them (vmsplice); the reader then copies them once, as it would from a file, and the
// writer stays ahead of it instead of trading small copies with it. The last pipe-full goes
// through write(), which needs every slot of the pipe and so returns only once the reader has
// consumed each page handed over before it: the caller may reuse its buffer as soon as the write
// returns. Leaves the rest (or everything, where vmsplice is refused) to the caller's write().
Result<void> splice_all_but_last_pipe_full(int fd, std::string_view& bytes)
{
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    if (capacity <= 0 || bytes.size() < 2 * size_t(capacity)) return {};
    while (bytes.size() > size_t(capacity)) {
        iovec chunk {const_cast<char*>(bytes.data()), bytes.size() - size_t(capacity)};
        const ssize_t moved = ::vmsplice(fd, &chunk, 1, 0);
        if (moved < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL || errno == ENOSYS) return {};
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(size_t(moved));
    }
    return {};
}

} // namespace

Result<void> Child::write_stdin(std::string_view bytes)
{
    ignore_sigpipe();
    std::lock_guard lock(m_state->stdin_mutex);
    if (!m_state->stdin_pipe) return fail(os_error_text(EBADF));
    TRY(splice_all_but_last_pipe_full(m_state->stdin_pipe.get(), bytes));
    while (!bytes.empty()) {
        const ssize_t written = ::write(m_state->stdin_pipe.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(size_t(written));
    }
    return {};
}

namespace {

// Sets or clears O_NONBLOCK on the parent's end of a pipe (its own open file description: the
// child's end is not affected) and puts the old flags back when it goes.
class NonBlocking {
public:
    explicit NonBlocking(int fd)
        : m_fd(fd)
        , m_flags(fcntl(fd, F_GETFL))
    {
        if (m_flags >= 0 && !(m_flags & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, m_flags | O_NONBLOCK);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;
    ~NonBlocking()
    {
        if (m_flags >= 0 && !(m_flags & O_NONBLOCK)) (void)fcntl(m_fd, F_SETFL, m_flags);
    }

private:
    int m_fd;
    int m_flags;
};

} // namespace

namespace {

// Judges whether a child that takes no input is stalled: it is once, for the whole limit, it has
// taken no byte and used no processor time. The processor time is read only while the input waits,
// a few times within the limit (a write that moves does not pay for it), so a stall is seen at most
// a quarter of the limit late.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(Child& child, std::chrono::milliseconds limit)
        : m_child(child)
        , m_limit(limit)
        , m_look_every(std::max(limit / 4, std::chrono::milliseconds(10)))
        , m_last_progress(Clock::now())
        , m_last_look(m_last_progress)
        , m_last_time(time_used())
    {
    }

    void progressed() { m_last_progress = Clock::now(); }

    // How long to wait for room before judging again; nothing once the child has stalled.
    std::optional<std::chrono::milliseconds> next_look()
    {
        const auto now = Clock::now();
        if (now - m_last_look >= m_look_every || now - m_last_progress >= m_limit) look(now);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_last_progress + m_limit - now);
        if (left.count() <= 0) return std::nullopt;
        const auto until_look
            = std::chrono::ceil<std::chrono::milliseconds>(m_last_look + m_look_every - now);
        return std::max(std::min(left, until_look), std::chrono::milliseconds(1));
    }

private:
    void look(Clock::time_point now)
    {
        // A child whose processor time cannot be read is judged by its input alone.
        const auto used = time_used();
        if (used && m_last_time && *used > *m_last_time) m_last_progress = now;
        if (used) m_last_time = used;
        m_last_look = now;
    }

    std::optional<std::chrono::nanoseconds> time_used()
    {
        auto used = m_child.processor_time();
        return used ? *used : std::nullopt;
    }

    Child& m_child;
    const std::chrono::milliseconds m_limit;
    const std::chrono::milliseconds m_look_every;
    Clock::time_point m_last_progress;
    Clock::time_point m_last_look;
    std::optional<std::chrono::nanoseconds> m_last_time;
};

} // namespace

Result<WriteEnd> Child::write_stdin_watched(
    std::string_view bytes, std::stop_token stop, std::chrono::milliseconds stall_limit)
{
    ignore_sigpipe();
    std::lock_guard lock(m_state->stdin_mutex);
    if (!m_state->stdin_pipe) return fail(os_error_text(EBADF));
    const int fd = m_state->stdin_pipe.get();
    const NonBlocking non_blocking(fd);
    // A stop request has to end a wait for room in the pipe, so the pipe is polled together with
    // an eventfd that the stop callback signals.
    const Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(os_error_text(errno));
    std::stop_callback on_stop(stop, [&wake] {
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    });
    // The same split as write_stdin: all but the last pipe-full handed over as pages, the rest
    // written, so the write still ends only once the child has consumed the handed pages.
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    bool splice = capacity > 0 && bytes.size() >= 2 * size_t(capacity);
    StallWatch stall(*this, stall_limit);
    while (!bytes.empty()) {
        if (stop.stop_requested()) return WriteEnd::Stopped;
        ssize_t moved = 0;
        if (splice && bytes.size() > size_t(capacity)) {
            iovec chunk {const_cast<char*>(bytes.data()), bytes.size() - size_t(capacity)};
            moved = ::vmsplice(fd, &chunk, 1, SPLICE_F_NONBLOCK);
            if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
                splice = false;
                continue;
            }
        } else {
            moved = ::write(fd, bytes.data(), bytes.size());
        }
        if (moved > 0) {
            bytes.remove_prefix(size_t(moved));
            stall.progressed();
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && errno != EAGAIN) return fail(os_error_text(errno));
        const auto wait = stall.next_look();
        if (!wait) return WriteEnd::Stalled;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, int(std::min<long long>(wait->count(), 1'000'000'000)));
        if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
        if (ready > 0 && fds[1].revents != 0) return WriteEnd::Stopped;
    }
    return WriteEnd::Written;
}

void Child::close_stdin()
{
    std::lock_guard lock(m_state->stdin_mutex);
    m_state->stdin_pipe.reset();
}

Fd Child::take_stdout()
{
    return std::move(m_state->stdout_pipe);
}
Fd Child::take_stderr()
{
    return std::move(m_state->stderr_pipe);
}

Result<std::optional<ExitStatus>> Child::try_wait()
{
    std::lock_guard lock(m_state->status_mutex);
    if (m_state->status) return m_state->status;
    siginfo_t info {};
    while (waitid(P_PIDFD, id_t(m_state->pidfd.get()), &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    switch (info.si_code) {
    case CLD_EXITED:
        m_state->status = ExitStatus::exited(info.si_status);
        break;
    case CLD_DUMPED:
        m_state->status = ExitStatus::signaled(info.si_status, true);
        break;
    default:
        m_state->status = ExitStatus::signaled(info.si_status);
        break;
    }
    return m_state->status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto status = TRY(try_wait())) return status;
        const auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero()) return std::optional<ExitStatus>();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
        const timespec limit {time_t(seconds.count()),
            long(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds).count())};
        pollfd watch {m_state->pidfd.get(), POLLIN, 0};
        if (ppoll(&watch, 1, &limit, nullptr) < 0 && errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<ExitStatus> Child::wait()
{
    for (;;) {
        if (auto status = TRY(try_wait())) return *status;
        pollfd watch {m_state->pidfd.get(), POLLIN, 0};
        if (poll(&watch, 1, -1) < 0 && errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<void> Child::kill()
{
    std::lock_guard lock(m_state->status_mutex);
    if (m_state->status) return {};
    if (pidfd_send_signal(m_state->pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
        return fail(os_error_text(errno));
    return {};
}

Result<void> Child::kill_group()
{
    std::lock_guard lock(m_state->status_mutex);
    if (m_state->status) return {};
    if (!m_state->own_group) {
        if (pidfd_send_signal(m_state->pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
            return fail(os_error_text(errno));
        return {};
    }
    // The leader is not reaped while the status lock is held, so its id still names this group.
    if (::kill(-m_state->pid, SIGKILL) != 0 && errno != ESRCH) return fail(os_error_text(errno));
    return {};
}

Result<bool> Child::read_proc_file(const char* name, std::span<char> text)
{
    std::lock_guard lock(m_state->status_mutex);
    if (m_state->status) return false;
    const std::string path = fmt::format("/proc/{}/{}", m_state->pid, name);
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(os_error_text(errno));
    ssize_t got;
    while ((got = ::read(file.get(), text.data(), text.size() - 1)) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    text[size_t(got)] = '\0';
    return true;
}

Result<std::optional<size_t>> Child::resident_bytes()
{
    // "size resident shared text lib data dt", in pages.
    char text[256];
    if (!TRY(read_proc_file("statm", text))) return std::optional<size_t>();
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2)
        return fail(fmt::format("/proc/{}/statm holds no memory figures", m_state->pid));
    return std::optional<size_t>(size_t(resident) * size_t(::sysconf(_SC_PAGESIZE)));
}

Result<std::optional<std::chrono::nanoseconds>> Child::processor_time()
{
    // "pid (comm) state ..." with utime and stime as the 14th and 15th fields; the name may hold
    // spaces and parentheses, so the fields are counted from its last ")".
    char text[1024];
    if (!TRY(read_proc_file("stat", text))) return std::optional<std::chrono::nanoseconds>();
    const char* name_end = std::strrchr(text, ')');
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!name_end
        || std::sscanf(name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system)
            != 2)
        return fail(fmt::format("/proc/{}/stat holds no processor times", m_state->pid));
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return fail(os_error_text(EINVAL));
    return std::optional<std::chrono::nanoseconds>(
        (user + system) * 1'000'000'000ull / static_cast<unsigned long long>(ticks_per_second));
}

void Child::kill_and_reap()
{
    if (!m_state) return;
    (void)kill();
    close_stdin();
    (void)wait();
    m_state.reset();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

constexpr size_t chunk_size = 64 * 1024;

Result<void> read_loop(
    const Fd& pipe, std::stop_token stop, const std::function<void(std::string_view)>& on_chunk)
{
    if (!pipe) return fail(os_error_text(EBADF));
    // A stop request has to interrupt a blocking read, so the pipe is polled together with an
    // eventfd that the stop callback signals.
    Fd wake;
    if (stop.stop_possible()) {
        wake = Fd(eventfd(0, EFD_CLOEXEC));
        if (!wake) return fail(os_error_text(errno));
    }
    std::stop_callback on_stop(stop, [&wake] {
        const uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    });
    std::string buffer(chunk_size, '\0');
    for (;;) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (poll(fds, wake ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (wake && fds[1].revents != 0) return fail("Reading was stopped.");
        const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(os_error_text(errno));
        }
        if (got == 0) return {};
        on_chunk(std::string_view(buffer.data(), size_t(got)));
    }
}

} // namespace

Result<Captured> read_bounded(const Fd& pipe, size_t cap, std::stop_token stop)
{
    Captured captured;
    TRY(read_loop(pipe, std::move(stop), [&](std::string_view chunk) {
        const size_t room = cap - captured.bytes.size();
        if (chunk.size() > room) captured.truncated = true;
        captured.bytes.append(chunk.substr(0, room));
    }));
    return captured;
}

Result<BoundedReader> BoundedReader::start(Fd pipe, size_t cap)
{
    BoundedReader reader;
    reader.m_result = std::make_unique<Result<Captured>>(fail("The output reader did not finish."));
    Result<Captured>* slot = reader.m_result.get();
    try {
        reader.m_thread = std::jthread([slot, pipe = std::move(pipe), cap](std::stop_token stop) {
            *slot = read_bounded(pipe, cap, std::move(stop));
        });
    } catch (const std::system_error& error) {
        return fail(os_error_text(error.code().value()));
    }
    return reader;
}

Result<Captured> BoundedReader::join()
{
    if (m_thread.joinable()) m_thread.join();
    return std::move(*m_result);
}

// ---------------------------------------------------------------------------------------------
// Whole runs and streamed children

Result<void> spawn_detached(const Options& options)
{
    auto child = TRY(Child::spawn(options));
    // Nobody waits for the child, yet it must not linger as a zombie once it ends: a thread of its
    // own reaps it, and ends with the editor if the child outlives it.
    try {
        std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
    } catch (const std::system_error& error) {
        return fail(os_error_text(error.code().value()));
    }
    return {};
}

Result<Output> run_and_collect(Options options)
{
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Piped;
    options.stderr_mode = Stdio::Piped;
    Child child = TRY(Child::spawn(options));
    auto errors = TRY(BoundedReader::start(child.take_stderr(), SIZE_MAX));
    const Fd out = child.take_stdout();
    auto captured_out = TRY(read_bounded(out, SIZE_MAX));
    auto captured_err = TRY(errors.join());
    const ExitStatus status = TRY(child.wait());
    return Output {status, std::move(captured_out.bytes), std::move(captured_err.bytes)};
}

StreamedChild& StreamedChild::operator=(StreamedChild&& other) noexcept
{
    if (this != &other) {
        if (m_child) m_child->close_stdin();
        m_child = std::move(other.m_child);
    }
    return *this;
}

StreamedChild::~StreamedChild()
{
    if (m_child) m_child->close_stdin();
}

namespace {

// Reads both pipes until their ends, then waits for the child. Once the receiver is gone the
// pipes are still drained, so the child can always finish writing and exit.
void watch_child(Child& child, Fd out, Fd err, tasks::Sender<Event>& events)
{
    bool listening = true;
    auto emit = [&](Event event) {
        if (listening && !events.send(std::move(event))) listening = false;
    };
    std::string buffer(chunk_size, '\0');
    while (out || err) {
        pollfd fds[2];
        Fd* sources[2];
        Event::Kind kinds[2];
        nfds_t count = 0;
        if (out) {
            fds[count] = {out.get(), POLLIN, 0};
            sources[count] = &out;
            kinds[count++] = Event::Kind::Stdout;
        }
        if (err) {
            fds[count] = {err.get(), POLLIN, 0};
            sources[count] = &err;
            kinds[count++] = Event::Kind::Stderr;
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            emit(Event {Event::Kind::Error, os_error_text(errno), std::nullopt});
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                emit(Event {kinds[i], buffer.substr(0, size_t(got)), std::nullopt});
            } else if (got == 0) {
                sources[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                emit(Event {Event::Kind::Error, os_error_text(errno), std::nullopt});
                sources[i]->reset();
            }
        }
    }
    auto status = child.wait();
    if (!status) {
        emit(Event {Event::Kind::Error, status.error(), std::nullopt});
        return;
    }
    emit(Event {Event::Kind::Terminated, {}, *status});
}

// A child with both output pipes, their parent's ends taken out, shared between its handle and
// whoever watches it.
struct PipedChild {
    std::shared_ptr<Child> child;
    Fd out;
    Fd err;
};

Result<PipedChild> spawn_piped(Options options)
{
    options.stdout_mode = Stdio::Piped;
    options.stderr_mode = Stdio::Piped;
    Child spawned = TRY(Child::spawn(options));
    Fd out = spawned.take_stdout();
    Fd err = spawned.take_stderr();
    return PipedChild {std::make_shared<Child>(std::move(spawned)), std::move(out), std::move(err)};
}

} // namespace

Result<Streamed> spawn_streamed(Options options, size_t capacity)
{
    auto [child, out, err] = TRY(spawn_piped(std::move(options)));
    auto [sender, receiver] = tasks::channel<Event>(capacity);
    // child = child, sender = sender: clang 14 (the fuzz build) cannot capture a structured
    // binding by name.
    tasks::blocking().detach(
        [child = child, out = std::move(out), err = std::move(err), sender = sender]() mutable {
            watch_child(*child, std::move(out), std::move(err), sender);
        });
    return Streamed {StreamedChild(std::move(child)), std::move(receiver)};
}

// The one thread that watches every child started by spawn_watched: their output pipes and their
// pidfds in one epoll set. It starts with the first such child and lives as long as the process
// (never destroyed, like the pools), so a child that only waits costs a few descriptors, no thread.
class ChildWatch {
public:
    static ChildWatch& shared()
    {
        static ChildWatch* const watch = new ChildWatch;
        return *watch;
    }

    Result<void> add(std::shared_ptr<Child> child, Fd out, Fd err, EventHandler handler)
    {
        // The watch reads whatever is there and goes back to epoll; the child's ends stay as they
        // were, since O_NONBLOCK belongs to this end's own open file description.
        for (const Fd* pipe : {&out, &err}) {
            const int flags = fcntl(pipe->get(), F_GETFL);
            if (flags < 0 || fcntl(pipe->get(), F_SETFL, flags | O_NONBLOCK) != 0)
                return fail(os_error_text(errno));
        }
        auto watched = std::make_unique<Watched>(
            Watched {std::move(child), std::move(out), std::move(err), std::move(handler)});
        std::lock_guard lock(m_mutex);
        TRY(start_locked());
        m_arrivals.push_back(std::move(watched));
        const uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
        return {};
    }

private:
    struct Watched {
        std::shared_ptr<Child> child;
        Fd out;
        Fd err;
        EventHandler handler;
    };
    // An epoll key is a watched child's number times four plus what became ready; 0 is the wake.
    enum Source : uint64_t { Out = 1, Err = 2, Exit = 3 };
    static constexpr uint64_t wake_key = 0;
    // Chunks read from each pipe of a child that has ended before its Terminated event: what it
    // wrote before it ended is all there; more comes only from what it started.
    static constexpr int max_reads_after_end = 64;

    ChildWatch() = default;

    Result<void> start_locked()
    {
        if (m_started) return {};
        Fd epoll(epoll_create1(EPOLL_CLOEXEC));
        if (!epoll) return fail(os_error_text(errno));
        Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return fail(os_error_text(errno));
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = wake_key;
        if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return fail(os_error_text(errno));
        m_epoll = std::move(epoll);
        m_wake = std::move(wake);
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error& error) {
            m_epoll.reset();
            m_wake.reset();
            return fail(os_error_text(error.code().value()));
        }
        m_started = true;
        return {};
    }

    void run()
    {
        epoll_event ready[64];
        for (;;) {
            const int count = epoll_wait(m_epoll.get(), ready, 64, -1);
            // Only EINTR can happen to a valid epoll set with a valid buffer.
            if (count < 0) continue;
            for (int i = 0; i < count; ++i) {
                const uint64_t key = ready[i].data.u64;
                if (key == wake_key) {
                    take_arrivals();
                    continue;
                }
                // A child that ended earlier in this round has had its keys removed.
                const auto found = m_watched.find(key / 4);
                if (found == m_watched.end()) continue;
                Watched& watched = *found->second;
                switch (Source(key % 4)) {
                case Out:
                    (void)read_chunk(watched, watched.out, Event::Kind::Stdout);
                    break;
                case Err:
                    (void)read_chunk(watched, watched.err, Event::Kind::Stderr);
                    break;
                case Exit:
                    end(watched);
                    m_watched.erase(found);
                    break;
                }
            }
        }
    }

    void take_arrivals()
    {
        uint64_t count = 0;
        (void)!::read(m_wake.get(), &count, sizeof count);
        std::vector<std::unique_ptr<Watched>> arrivals;
        {
            std::lock_guard lock(m_mutex);
            arrivals.swap(m_arrivals);
        }
        for (auto& watched : arrivals) {
            const uint64_t number = m_next_number++;
            auto added = register_all(*watched, number);
            if (!added) {
                // Without its pidfd in the set its end could only be waited for on a thread.
                deliver(*watched, Event {Event::Kind::Error, added.error(), std::nullopt});
                drop_pipe(watched->out);
                drop_pipe(watched->err);
                deliver(*watched, Event {Event::Kind::Terminated, {}, std::nullopt});
                continue;
            }
            m_watched.emplace(number, std::move(watched));
        }
    }

    Result<void> register_all(const Watched& watched, uint64_t number)
    {
        TRY(register_fd(watched.out, number, Out));
        TRY(register_fd(watched.err, number, Err));
        return register_fd(watched.child->m_state->pidfd, number, Exit);
    }

    Result<void> register_fd(const Fd& fd, uint64_t number, Source source)
    {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = number * 4 + source;
        if (epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) return fail(os_error_text(errno));
        return {};
    }

    // One chunk, so that a child that writes without pause cannot starve the others. False when
    // nothing more is to be read now.
    bool read_chunk(Watched& watched, Fd& pipe, Event::Kind kind)
    {
        if (!pipe) return false;
        const ssize_t got = ::read(pipe.get(), m_buffer.data(), m_buffer.size());
        if (got > 0) {
            deliver(watched, Event {kind, m_buffer.substr(0, size_t(got)), std::nullopt});
            return true;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return errno == EINTR;
        if (got < 0) deliver(watched, Event {Event::Kind::Error, os_error_text(errno), std::nullopt});
        drop_pipe(pipe);
        return false;
    }

    void drop_pipe(Fd& pipe)
    {
        if (!pipe) return;
        (void)epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, pipe.get(), nullptr);
        pipe.reset();
    }

    // The child has ended: what it wrote is delivered, then how it ended.
    void end(Watched& watched)
    {
        for (Fd* pipe : {&watched.out, &watched.err}) {
            const Event::Kind kind = pipe == &watched.out ? Event::Kind::Stdout : Event::Kind::Stderr;
            for (int read = 0; read < max_reads_after_end && read_chunk(watched, *pipe, kind); ++read) { }
            drop_pipe(*pipe);
        }
        (void)epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, watched.child->m_state->pidfd.get(), nullptr);
        auto status = watched.child->try_wait();
        if (!status || !*status) {
            const std::string why = status ? "the ended child could not be waited for" : status.error();
            deliver(watched, Event {Event::Kind::Error, why, std::nullopt});
            deliver(watched, Event {Event::Kind::Terminated, {}, std::nullopt});
            return;
        }
        deliver(watched, Event {Event::Kind::Terminated, {}, **status});
    }

    static void deliver(Watched& watched, Event event)
    {
        // Handlers do not throw; should one, the watch goes on for every other child.
        try {
            watched.handler(std::move(event));
        } catch (...) {
        }
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<Watched>> m_arrivals; // guarded by m_mutex
    bool m_started = false; // guarded by m_mutex
    // Set once under m_mutex before the thread starts.
    Fd m_epoll;
    Fd m_wake;
    // The watch thread's own.
    std::unordered_map<uint64_t, std::unique_ptr<Watched>> m_watched;
    uint64_t m_next_number = 1;
    std::string m_buffer = std::string(chunk_size, '\0');
};

Result<StreamedChild> spawn_watched(Options options, EventHandler on_event)
{
    auto piped = TRY(spawn_piped(std::move(options)));
    // A child that cannot be watched is killed and reaped as its last handle goes, here.
    TRY(ChildWatch::shared().add(
        piped.child, std::move(piped.out), std::move(piped.err), std::move(on_event)));
    return StreamedChild(std::move(piped.child));
}

} // namespace process
