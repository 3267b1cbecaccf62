// The loopback endpoint when the process runs out of file descriptors: the endpoint runs
// in a forked child whose descriptor limit is used up, so the limit never touches the test
// program itself.
#include "kelo/runtime/AgentApprovalServer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

namespace kelo {
namespace {

/// Reads until `fd` ends or `timeoutMs` passes without a byte.
std::string readAll(int fd, int timeoutMs) {
    std::string received;
    char chunk[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) <= 0) break;
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) break;
        received.append(chunk, static_cast<std::size_t>(count));
    }
    return received;
}

/// The child: starts an endpoint, writes its port and a line feed to `report`, uses up its
/// descriptors, frees them when a byte arrives on `control`, and stops the endpoint when
/// `control` ends. Never returns.
///
/// Everything runs on this one thread, in an order fixed in advance: UndefinedBehaviorSanitizer
/// checks a type it has not cached by probing memory through a pipe, which cannot be made
/// while no descriptor is left, and then reports the check as failed. So whatever may check
/// types (making the timer service, releasing a future's result) happens before the
/// descriptors run out, never late on another thread.
[[noreturn]] void runEndpointChild(int control, int report) {
    namespace asio = boost::asio;
    int status = 0;
    try {
        asio::io_context io;
        auto server = AgentApprovalServer::makeApprove(io.get_executor(),
                                                       [](std::string) -> asio::awaitable<bool> { co_return true; });
        std::string url;
        asio::co_spawn(io, server->start(), [&url](std::exception_ptr failure, std::string started) {
            if (failure) std::rethrow_exception(failure);
            url = std::move(started);
        });
        while (url.empty() && io.run_one()) {
        }
        if (url.empty()) ::_exit(5);
        const std::string port = url.substr(std::string("http://127.0.0.1:").size()) + "\n";

        // The timer service, made here rather than by the endpoint's first retry pause.
        bool warmed = false;
        asio::steady_timer warm(io, std::chrono::milliseconds(1));
        warm.async_wait([&warmed](boost::system::error_code) { warmed = true; });
        while (!warmed && io.run_one()) {
        }

        // A low limit keeps the filling quick; a fresh test program holds a few dozen at most.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> fillers;
        asio::posix::stream_descriptor commands(io, control);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                char byte = 0;
                auto first = commands.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
                auto [error, count] = co_await std::move(first);
                if (!error && count == 1) {
                    for (int fd : fillers) ::close(fd);
                    ::setrlimit(RLIMIT_NOFILE, &limit);
                    while (!error) {
                        auto next = commands.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
                        std::tie(error, count) = co_await std::move(next);
                    }
                }
                server->stop();
            },
            asio::detached);
        io.poll();

        rlimit low = limit;
        low.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        if (errno != EMFILE) status = 3;
        if (::write(report, port.data(), port.size()) != static_cast<ssize_t>(port.size())) status = 4;
        io.run();
    } catch (...) {
        status = 2;
    }
    ::_exit(status);
}

// While no descriptor is left, a waiting connection is not accepted and not lost; the
// endpoint keeps retrying and serves it once descriptors are free again.
TEST(AgentApprovalServerDescriptorTest, ExhaustedDescriptorsAreRetried) {
    // A child that died early shows as its exit status below, not as SIGPIPE here.
    struct IgnoreBrokenPipes {
        IgnoreBrokenPipes() {
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, &saved);
        }
        ~IgnoreBrokenPipes() { ::sigaction(SIGPIPE, &saved, nullptr); }
        struct sigaction ignore {};
        struct sigaction saved {};
    } ignoreBrokenPipes;
    int control[2];
    int report[2];
    ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(control[1]);
        ::close(report[0]);
        runEndpointChild(control[0], report[1]);
    }
    ::close(control[0]);
    ::close(report[1]);

    std::string portLine;
    for (char byte = 0; portLine.find('\n') == std::string::npos;) {
        pollfd ready{report[0], POLLIN, 0};
        if (::poll(&ready, 1, 10'000) <= 0 || ::read(report[0], &byte, 1) != 1) break;
        portLine += byte;
    }
    ::close(report[0]);

    std::string reply;
    std::string early = "none";
    if (!portLine.empty()) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(portLine)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the handshake into the backlog; the child cannot accept it.
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request = "POST /approve HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
        EXPECT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        early = readAll(client, /*timeoutMs=*/300);  // several failed accepts meanwhile
        EXPECT_EQ(::write(control[1], "r", 1), 1);
        reply = readAll(client, /*timeoutMs=*/10'000);
        ::close(client);
    }
    ::close(control[1]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    ASSERT_FALSE(portLine.empty()) << "the child reported no port";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(early, "") << "answered although no descriptor was left";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Rejected\r\n")) << reply;
}

}  // namespace
}  // namespace kelo
