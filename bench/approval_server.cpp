// The loopback endpoint's throughput and memory: 32 concurrent clients on 127.0.0.1, each
// connecting, posting a small approval request and reading the reply, against one
// endpoint whose io_context runs on one thread. Prints requests per second and the peak
// memory after 10,000 requests and at the end (1,000,000 requests; --quick: 100,000).
#include "kelo/runtime/AgentApprovalServer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int clientCount = 32;

long peakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Progress {
    std::atomic<long> started = 0;
    std::atomic<long> done = 0;
    std::atomic<long> failed = 0;
    long total = 0;
    std::atomic<long> peakAtTenThousand = 0;
};

asio::awaitable<void> client(tcp::endpoint server, std::string request, Progress& progress) {
    const auto executor = co_await asio::this_coro::executor;
    std::string reply;
    while (progress.started++ < progress.total) {
        tcp::socket socket(executor);
        auto connecting = socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
        auto [connectError] = co_await std::move(connecting);
        bool ok = !connectError;
        if (ok) {
            auto writing = asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
            auto [writeError, written] = co_await std::move(writing);
            reply.clear();
            auto reading = asio::async_read(socket, asio::dynamic_buffer(reply), asio::as_tuple(asio::use_awaitable));
            auto [readError, read] = co_await std::move(reading);
            (void)written;
            (void)read;
            ok = !writeError && reply.starts_with("HTTP/1.1 200 OK");
        }
        if (!ok) ++progress.failed;
        if (++progress.done == 10'000) progress.peakAtTenThousand = peakKiB();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;

    asio::io_context serverContext(1);
    auto server = kelo::AgentApprovalServer::makeApprove(
        serverContext.get_executor(), [](std::string) -> asio::awaitable<bool> { co_return true; });
    auto starting = asio::co_spawn(serverContext, server->start(), asio::use_future);
    // The endpoint's thread reports the CPU time it used, so the figure per core does not
    // depend on how busy the machine is.
    std::atomic<double> serverCPUSeconds = 0;
    std::thread serverThread([&] {
        auto work = asio::make_work_guard(serverContext);
        serverContext.run();
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        serverCPUSeconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    });
    const std::string url = starting.get();
    const auto port = static_cast<unsigned short>(std::stoi(url.substr(std::strlen("http://127.0.0.1:"))));

    const std::string body = R"({"tool_name":"Bash","input":{"command":"ls -la"}})";
    const std::string request = "POST /approve HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server->token() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;

    Progress progress;
    progress.total = quick ? 100'000 : 1'000'000;
    // The clients get threads of their own so that the endpoint's one thread is what is measured.
    constexpr int clientThreads = 3;
    asio::io_context clientContext(clientThreads);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    for (int i = 0; i < clientCount; ++i) {
        asio::co_spawn(clientContext, client(endpoint, request, progress), [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
    }
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 1; i < clientThreads; ++i) clients.emplace_back([&] { clientContext.run(); });
    clientContext.run();
    for (auto& thread : clients) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    server->stop();
    serverContext.stop();
    serverThread.join();

    std::printf("approval endpoint, %d concurrent clients on loopback: %ld requests in %.2f s = %.0f requests/s "
                "(target >= 20000), %ld failed\n",
                clientCount, progress.done.load(), seconds, static_cast<double>(progress.done) / seconds,
                progress.failed.load());
    std::printf("endpoint thread: %.2f CPU s = %.0f requests per CPU second on its one core\n",
                serverCPUSeconds.load(), static_cast<double>(progress.done) / serverCPUSeconds.load());
    std::printf("peak RSS after 10,000 requests: %.2f MiB; after %ld requests: %.2f MiB (target: flat)\n",
                progress.peakAtTenThousand / 1024.0, progress.done.load(), peakKiB() / 1024.0);
    return progress.failed == 0 ? 0 : 1;
}
