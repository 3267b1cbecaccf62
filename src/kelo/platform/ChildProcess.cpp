// Launches a child with posix_spawn and watches it through a pidfd.
#include "kelo/platform/ChildProcess.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace kelo::platform {
namespace {

namespace asio = boost::asio;

std::atomic<ChildProcessFaultHook> faultHook{nullptr};

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

bool passable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// Moves a descriptor above the three standard ones: when this process runs with one of them
// closed, a pipe could otherwise take its number, and the child's set-up would then
// overwrite one pipe end with another (or hand an inherited stream our pipe).
FileDescriptor aboveStandardStreams(FileDescriptor fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) fail(errno, "fcntl");
    return FileDescriptor(moved);
}

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
    Pipe pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
    pipe.read = aboveStandardStreams(std::move(pipe.read));
    pipe.write = aboveStandardStreams(std::move(pipe.write));
    return pipe;
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail(errno, "fcntl");
}

// Releases the spawn attribute objects on every path out of launch().
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        if (const int rc = posix_spawn_file_actions_init(&actions)) fail(rc, "posix_spawn_file_actions_init");
        if (const int rc = posix_spawnattr_init(&attributes)) {
            posix_spawn_file_actions_destroy(&actions);
            fail(rc, "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int rc, const char* what) {
    if (rc != 0) fail(rc, what);
}

// Connects standard stream `target` of the child as asked; `pipe` is the child's end.
void connect(posix_spawn_file_actions_t& actions, ChildStream stream, const std::optional<Pipe>& pipe,
             bool childReads, int target) {
    switch (stream) {
    case ChildStream::pipe:
        check(posix_spawn_file_actions_adddup2(&actions, childReads ? pipe->read.get() : pipe->write.get(), target),
              "posix_spawn_file_actions_adddup2");
        break;
    case ChildStream::null:
        check(posix_spawn_file_actions_addopen(&actions, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0),
              "posix_spawn_file_actions_addopen");
        break;
    case ChildStream::inherit:
        break;
    }
}

std::optional<Pipe> pipeFor(ChildStream stream) {
    if (stream != ChildStream::pipe) return std::nullopt;
    return makePipe();
}

// Waits on a duplicate of the pidfd of its own, so waits on several executors do not share
// one registration with the event loop. The pidfd turns readable once the child has exited,
// reaped or not.
asio::awaitable<int> waitForExit(ChildProcess* child, std::shared_ptr<asio::posix::stream_descriptor> pidfd,
                                 ExitWait wait) {
    for (;;) {
        const auto status = wait == ExitWait::reap ? child->reap() : child->exitStatus();
        if (status) co_return *status;
        co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
}

asio::awaitable<int> exitedAlready(int status) { co_return status; }

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int FileDescriptor::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      ownGroup_(other.ownGroup_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      pidfd_(std::move(other.pidfd_)),
      status_(other.status_),
      reaped_(other.reaped_) {
    other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
    // A child that the system reaped by itself has left nothing to signal or wait for.
    learnExitLocked();
    if (pid_ <= 0 || reaped_) return;
    // Nobody will watch this child any more: stop it rather than leave it running unowned,
    // and reap it so no zombie stays either. SIGKILL ends it promptly. Its group goes with
    // it, also when the child has exited already, as long as the group's id is still its.
    if (groupIsOursLocked()) ::kill(-pid_, SIGKILL);
    sendLocked(SIGKILL);
    reapBlockingLocked();
}

ChildProcess ChildProcess::launch(const ChildProcessRequest& request) {
    if (!passable(request.executable) || !passable(request.directory)) fail(EINVAL, "posix_spawn");
    for (const auto& argument : request.arguments) {
        if (!passable(argument)) fail(EINVAL, "posix_spawn");
    }
    std::vector<std::string> entries;
    entries.reserve(request.environment.size());
    for (const auto& [name, value] : request.environment) {
        if (name.empty() || name.find('=') != std::string::npos || !passable(name) || !passable(value)) {
            fail(EINVAL, "posix_spawn");
        }
        entries.push_back(name + "=" + value);
    }

    // The executable is a file path, resolved against this process's directory (not the
    // child's) when relative, and never searched for along PATH.
    std::string executable = request.executable;
    if (!executable.empty() && executable.front() != '/') {
        std::error_code error;
        const auto base = std::filesystem::current_path(error);
        if (!error) executable = (base / executable).string();
    }

    std::optional<Pipe> input = pipeFor(request.input);
    std::optional<Pipe> output = pipeFor(request.output);
    std::optional<Pipe> errors = pipeFor(request.error);

    SpawnSetup setup;
    auto& actions = setup.actions;
    connect(actions, request.input, input, /*childReads=*/true, STDIN_FILENO);
    connect(actions, request.output, output, /*childReads=*/false, STDOUT_FILENO);
    connect(actions, request.error, errors, /*childReads=*/false, STDERR_FILENO);
    // Descriptors that some other part of this process opened without close-on-exec (a
    // listener, a secret store connection) are no business of the child.
    check(posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1), "posix_spawn_file_actions_addclosefrom_np");
    if (!request.directory.empty()) {
        check(posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str()), "posix_spawn_file_actions_addchdir_np");
    }

    // The child starts with every signal at its default and none blocked, whatever this
    // process ignores (SIGPIPE, typically) or blocks.
    auto& attributes = setup.attributes;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attributes, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&attributes, &none), "posix_spawnattr_setsigmask");
    int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.newProcessGroup) {
        check(posix_spawnattr_setpgroup(&attributes, 0), "posix_spawnattr_setpgroup");
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(posix_spawnattr_setflags(&attributes, static_cast<short>(flags)), "posix_spawnattr_setflags");

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(executable.data());
    std::vector<std::string> arguments = request.arguments;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // From the spawn on, `child` owns the process: a failure below kills and reaps it as the
    // object goes away, and the pipe ends close with their owners.
    ChildProcess child;
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data())) {
        fail(rc, "posix_spawn");
    }
    child.pid_ = pid;
    child.ownGroup_ = request.newProcessGroup;

    // The child owns its ends now; only the parent's stay open here.
    if (input) input->read.reset();
    if (output) output->write.reset();
    if (errors) errors->write.reset();

    // The pid stays ours until it is reaped, so a pidfd opened after the spawn names this
    // child even when it has already exited; unless this process ignores SIGCHLD, when the
    // system may have reaped a quick child already. That child has exited with its status
    // lost, and its pid is no longer ours to signal or wait for.
    childProcessFaultPoint("pidfd_open");
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0 && errno != ESRCH) fail(errno, "pidfd_open");
    if (pidfd >= 0) child.pidfd_.reset(static_cast<int>(pidfd));  // close-on-exec by the kernel's rule
    // A pidfd that waitid does not take as our child's names whoever got the freed pid.
    siginfo_t info{};
    if (pidfd < 0 || (child.waitLocked(info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)) {
        child.pidfd_.reset();
        child.status_ = SIGKILL;
        child.reaped_ = true;
    }

    childProcessFaultPoint("fcntl");
    if (input) {
        setNonBlocking(input->write.get());
        child.input_ = std::move(input->write);
    }
    if (output) {
        setNonBlocking(output->read.get());
        child.output_ = std::move(output->read);
    }
    if (errors) {
        setNonBlocking(errors->read.get());
        child.error_ = std::move(errors->read);
    }
    return child;
}

int ChildProcess::waitLocked(siginfo_t& info, int options) {
    // By the pidfd where there is one: a pid alone might name another child of this process
    // once the system has reaped this one by itself (SIGCHLD ignored).
    if (pidfd_.valid()) return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, options);
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, options);
}

void ChildProcess::reapBlockingLocked() {
    siginfo_t info{};
    for (;;) {
        // The pidfd shares its flags with the copies that exit waits hand to the event loop,
        // which make it non-blocking; a blocking waitid on it would then give EAGAIN while the
        // child is still dying. Readable means exited, whatever the flags.
        if (pidfd_.valid()) {
            pollfd exited{pidfd_.get(), POLLIN, 0};
            if (::poll(&exited, 1, -1) < 0 && errno == EINTR) continue;
        }
        info = {};
        if (waitLocked(info, WEXITED) == 0) {
            if (info.si_pid != 0) break;
        } else if (errno != EINTR && errno != EAGAIN) {
            break;  // ECHILD: reaped already, by the system or by someone else
        }
    }
    reaped_ = true;
}

void ChildProcess::learnExitLocked() {
    if (status_ || reaped_ || pid_ <= 0) return;
    siginfo_t info{};
    if (waitLocked(info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // ECHILD: the system reaped it at its exit (this process ignores SIGCHLD), or
        // something else in this process did. Its ids are free, its status is lost: it ends
        // as a killed child would.
        if (errno == ECHILD) {
            status_ = SIGKILL;
            reaped_ = true;
        }
        return;
    }
    if (info.si_pid != 0) status_ = info.si_status;  // exit code for CLD_EXITED, signal number otherwise
}

bool ChildProcess::groupIsOursLocked() {
    if (pid_ <= 0 || !ownGroup_) return false;
    // Running, or a zombie that nobody but us reaps: either way the id is still the child's.
    // A child that the system reaped by itself left nothing to keep the id.
    learnExitLocked();
    return !reaped_;
}

bool ChildProcess::sendLocked(int number) {
    if (pidfd_.valid()) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0) == 0;
    return ::kill(pid_, number) == 0;
}

bool ChildProcess::signal(int number) {
    std::lock_guard lock(mutex_);
    learnExitLocked();
    if (pid_ <= 0 || status_) return false;
    return sendLocked(number);
}

bool ChildProcess::signalGroup(int number) {
    std::lock_guard lock(mutex_);
    if (!groupIsOursLocked()) return false;
    return ::kill(-pid_, number) == 0;
}

std::optional<int> ChildProcess::reap() {
    std::lock_guard lock(mutex_);
    if (reaped_ || pid_ <= 0) return status_;
    siginfo_t info{};
    if (waitLocked(info, WEXITED | WNOHANG) != 0) {
        if (errno == ECHILD) {
            if (!status_) status_ = SIGKILL;
            reaped_ = true;
        }
        return reaped_ ? status_ : std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;  // still running
    status_ = info.si_status;
    reaped_ = true;
    return status_;
}

std::optional<int> ChildProcess::exitStatus() {
    std::lock_guard lock(mutex_);
    learnExitLocked();
    return status_;
}

bool ChildProcess::running() {
    std::lock_guard lock(mutex_);
    learnExitLocked();
    return pid_ > 0 && !status_;
}

asio::awaitable<int> ChildProcess::asyncWaitExit(asio::any_io_executor executor, ExitWait wait) {
    {
        std::lock_guard lock(mutex_);
        // Reaped by the system before its pidfd could be opened: nothing left to wait for.
        if (reaped_ && status_) return exitedAlready(*status_);
    }
    if (!pidfd_.valid()) fail(EBADF, "asyncWaitExit");
    FileDescriptor copy(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) fail(errno, "fcntl");
    auto pidfd = std::make_shared<asio::posix::stream_descriptor>(std::move(executor));
    childProcessFaultPoint("exit wait");
    boost::system::error_code error;
    pidfd->assign(copy.get(), error);  // on failure the copy is still ours to close
    if (error) throw std::system_error(error, "asyncWaitExit");
    copy.release();
    return waitForExit(this, std::move(pidfd), wait);
}

void setChildProcessFaultHook(ChildProcessFaultHook hook) noexcept { faultHook.store(hook); }

void childProcessFaultPoint(std::string_view step) {
    if (const auto hook = faultHook.load(std::memory_order_relaxed)) hook(step);
}

long writeWithoutSIGPIPE(int fd, const char* bytes, std::size_t size, int& error) noexcept {
    // SIGPIPE for a write is directed at the writing thread: block it here, and take back
    // the one our write raised (unless one was already pending before).
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    const ssize_t written = ::write(fd, bytes, size);
    error = written < 0 ? errno : 0;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec zero{};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

}  // namespace kelo::platform
