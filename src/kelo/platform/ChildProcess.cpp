// Launches a child with posix_spawn and watches it through a pidfd.
#include "kelo/platform/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace kelo::platform {
namespace {

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

bool passable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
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
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      pidfd_(std::move(other.pidfd_)),
      status_(other.status_) {
    other.pid_ = -1;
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

    Pipe input = makePipe();
    Pipe output = makePipe();
    Pipe errors = makePipe();

    SpawnSetup setup;
    auto& actions = setup.actions;
    check(posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO), "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO), "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_adddup2(&actions, errors.write.get(), STDERR_FILENO), "posix_spawn_file_actions_adddup2");
    // Descriptors that some other part of this process opened without close-on-exec (a
    // listener, a secret store connection) are no business of the agent program.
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
    check(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK), "posix_spawnattr_setflags");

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

    ChildProcess child;
    if (const int rc = ::posix_spawn(&child.pid_, executable.c_str(), &actions, &attributes, argv.data(), envp.data())) {
        fail(rc, "posix_spawn");
    }

    // The child owns its ends now; only the parent's stay open here.
    input.read.reset();
    output.write.reset();
    errors.write.reset();

    // The pid stays ours until we reap it, so a pidfd opened after the spawn still names
    // this child even when it has already exited.
    const long pidfd = ::syscall(SYS_pidfd_open, child.pid_, 0);
    if (pidfd < 0) {
        const int error = errno;
        ::kill(child.pid_, SIGKILL);
        ::waitpid(child.pid_, nullptr, 0);
        fail(error, "pidfd_open");
    }
    child.pidfd_.reset(static_cast<int>(pidfd));  // close-on-exec by the kernel's rule

    setNonBlocking(input.write.get());
    setNonBlocking(output.read.get());
    setNonBlocking(errors.read.get());
    child.input_ = std::move(input.write);
    child.output_ = std::move(output.read);
    child.error_ = std::move(errors.read);
    return child;
}

bool ChildProcess::signal(int number) {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 || status_) return false;
    return ::kill(pid_, number) == 0;
}

std::optional<int> ChildProcess::reap() {
    std::lock_guard lock(mutex_);
    if (status_ || pid_ <= 0) return status_;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
        // ECHILD: something else in this process reaped it (or ignores SIGCHLD). It is
        // gone either way; its status is lost.
        if (errno == ECHILD) status_ = -1;
        return status_;
    }
    if (info.si_pid == 0) return std::nullopt;  // still running
    status_ = info.si_status;  // exit code for CLD_EXITED, signal number otherwise
    return status_;
}

bool ChildProcess::running() {
    std::lock_guard lock(mutex_);
    return pid_ > 0 && !status_;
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
