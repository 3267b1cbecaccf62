// Child-process plumbing for the end-to-end tests.
#include "support/TestSupport.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kelo::test {
namespace {

void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

KeloMCPProcess::KeloMCPProcess(const EnvironmentMap& environment) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = KELO_MCP_PATH;
    char* argv[] = {path.data(), nullptr};
    const int status = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (status != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(status));
    input_ = in[1];
    outputFd_ = out[0];
    errorFd_ = err[0];
    ::fcntl(outputFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errorFd_, F_SETFL, O_NONBLOCK);
}

KeloMCPProcess::~KeloMCPProcess() {
    closeInput();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outputFd_ >= 0) ::close(outputFd_);
    if (errorFd_ >= 0) ::close(errorFd_);
}

bool KeloMCPProcess::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{outputFd_, POLLIN, 0}, {errorFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (ready <= 0) return false;
    bool any = false;
    char buffer[65536];
    for (int k = 0; k < 2; ++k) {
        int& fd = k == 0 ? outputFd_ : errorFd_;
        if (fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            (k == 0 ? output_ : errors_).append(buffer, static_cast<std::size_t>(count));
            any = true;
        } else if (count == 0) {
            ::close(fd);
            fd = -1;
            any = true;
        }
    }
    return any;
}

void KeloMCPProcess::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // Keep draining the child's output so that a large input cannot deadlock.
        pollfd fds[3] = {{input_, POLLOUT, 0}, {outputFd_, POLLIN, 0}, {errorFd_, POLLIN, 0}};
        if (::poll(fds, 3, 30000) <= 0) throw std::runtime_error("child stopped reading");
        if (fds[1].revents || fds[2].revents) pump(std::chrono::milliseconds(0));
        if (fds[0].revents & (POLLERR | POLLHUP)) throw std::runtime_error("child closed its input");
        if (!(fds[0].revents & POLLOUT)) continue;
        const ssize_t count = ::write(input_, text.data() + done, text.size() - done);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::runtime_error("write to child failed");
        }
        done += static_cast<std::size_t>(count);
    }
}

void KeloMCPProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

std::optional<std::string> KeloMCPProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto end = output_.find('\n'); end != std::string::npos) {
            std::string line = output_.substr(0, end);
            output_.erase(0, end + 1);
            return line;
        }
        if (outputFd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pump(left);
    }
}

int KeloMCPProcess::wait() {
    closeInput();
    while (outputFd_ >= 0 || errorFd_ >= 0) pump(std::chrono::seconds(30));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProcessResult runKeloMCP(const std::string& input, const EnvironmentMap& environment) {
    KeloMCPProcess process(environment);
    process.write(input);
    ProcessResult result;
    result.exitStatus = process.wait();
    result.output = process.pendingOutput();
    result.errors = process.errors();
    return result;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace kelo::test
