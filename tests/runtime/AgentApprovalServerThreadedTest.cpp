// The loopback endpoint on an io_context run by four threads: its strand must keep the
// connections' state consistent while handlers run and complete on any thread and stop()
// comes from others. CI runs this suite under ThreadSanitizer.
#include "kelo/runtime/AgentApprovalServer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr int threadCount = 4;
constexpr int clientCount = 32;

/// One blocking request on 127.0.0.1: what came back, and whether the server closed the
/// connection (rather than the receive timeout passing).
struct Exchange {
    bool connected = false;
    bool closedByPeer = false;
    std::string reply;
};

Exchange roundTrip(std::uint16_t port, const std::string& bytes) {
    Exchange result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result.connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (result.connected) {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        char chunk[4096];
        for (;;) {
            const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
            if (count <= 0) {
                result.closedByPeer = count == 0 || errno == ECONNRESET;
                break;
            }
            result.reply.append(chunk, static_cast<std::size_t>(count));
        }
    }
    ::close(fd);
    return result;
}

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

/// Runs `work(client)` on `clientCount` threads at once and waits for all of them.
template <typename Work>
void onClientThreads(Work work) {
    std::vector<std::thread> clients;
    for (int client = 0; client < clientCount; ++client) clients.emplace_back([&work, client] { work(client); });
    for (auto& thread : clients) thread.join();
}

class AgentApprovalServerThreaded : public ::testing::Test {
protected:
    AgentApprovalServerThreaded() : io_(threadCount), work_(io_.get_executor()) {
        for (int i = 0; i < threadCount; ++i) runners_.emplace_back([this] { io_.run(); });
    }

    ~AgentApprovalServerThreaded() override {
        if (server_) server_->stop();
        work_.reset();
        for (auto& runner : runners_) runner.join();
    }

    /// Starts an endpoint on "/approve" and returns its port.
    std::uint16_t start(AgentApprovalServer::Handler handler, AgentApprovalServerSettings settings = {}) {
        server_ = AgentApprovalServer::make(io_.get_executor(), "/approve", std::move(handler), std::move(settings));
        const std::string url = boost::asio::co_spawn(io_, server_->start(), boost::asio::use_future).get();
        return static_cast<std::uint16_t>(std::stoi(url.substr(std::string("http://127.0.0.1:").size())));
    }

    std::string request(const std::string& body, const std::string& token) const {
        return "POST /approve HTTP/1.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string request(const std::string& body) const { return request(body, server_->token()); }

    /// A handler that answers {"body": body} after a short wait on a timer, so that it
    /// resumes and completes on whichever thread runs the timer's completion.
    static AgentApprovalServer::Handler echoAfterTimer() {
        return [](std::string body) -> awaitable<JSONValue> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            std::chrono::microseconds(body.size() * 37 % 2000));
            auto waiting = timer.async_wait(boost::asio::use_awaitable);
            co_await std::move(waiting);
            co_return JSONObject{{"body", std::move(body)}};
        };
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> runners_;
    std::shared_ptr<AgentApprovalServer> server_;
};

// 32 clients at once, several rounds each, accepted and refused requests mixed: every
// request gets its own answer, whichever threads ran its reading, handler and reply.
TEST_F(AgentApprovalServerThreaded, ConcurrentClients) {
    const std::uint16_t port = start(echoAfterTimer());
    std::atomic<int> wrong = 0;
    onClientThreads([&](int client) {
        for (int round = 0; round < 6; ++round) {
            const std::string body = R"({"client":)" + std::to_string(client) + R"(,"round":)" +
                                     std::to_string(round) + "}";
            const bool refused = (client + round) % 4 == 0;
            const Exchange result = roundTrip(port, refused ? request(body, "wrong") : request(body));
            const std::string expected = refused ? R"({"behavior":"deny","error":"Request rejected"})"
                                                 : JSONValue(JSONObject{{"body", body}}).encoded();
            const std::string status = refused ? "HTTP/1.1 401 Rejected\r\n" : "HTTP/1.1 200 OK\r\n";
            if (!result.closedByPeer || !result.reply.starts_with(status) || bodyOf(result.reply) != expected) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong, 0);
}

// stop(), called from several threads at once while 32 handlers are still running, closes
// every connection without a reply; the handlers then complete on other threads and their
// replies are dropped; nothing is accepted any more.
TEST_F(AgentApprovalServerThreaded, StopWhileRequestsInFlight) {
    std::atomic<int> started = 0;
    std::atomic<int> finished = 0;
    std::atomic<bool> released = false;
    const std::uint16_t port = start([&](std::string body) -> awaitable<JSONValue> {
        ++started;
        const auto executor = co_await boost::asio::this_coro::executor;
        while (!released) {
            boost::asio::steady_timer poll(executor, 1ms);
            auto waiting = poll.async_wait(boost::asio::use_awaitable);
            co_await std::move(waiting);
        }
        ++finished;
        co_return JSONObject{{"body", std::move(body)}};
    });
    std::vector<Exchange> results(clientCount);
    std::thread clients([&] { onClientThreads([&](int client) { results[client] = roundTrip(port, request("{}")); }); });
    while (started < clientCount) std::this_thread::sleep_for(1ms);

    std::vector<std::thread> stoppers;
    for (int i = 0; i < threadCount; ++i) stoppers.emplace_back([this] { server_->stop(); });
    for (auto& stopper : stoppers) stopper.join();
    clients.join();
    for (const Exchange& result : results) {
        EXPECT_TRUE(result.closedByPeer);
        EXPECT_EQ(result.reply, "");
    }

    released = true;
    while (finished < clientCount) std::this_thread::sleep_for(1ms);
    const Exchange late = roundTrip(port, request("{}"));
    EXPECT_TRUE(!late.connected || (late.closedByPeer && late.reply.empty()));
}

// Connections that fail while being read, idle ones closed at their deadline and served
// ones, all at once: every slot comes back, and 32 requests afterwards are all served.
TEST_F(AgentApprovalServerThreaded, FailuresAndDeadlinesFreeTheSlots) {
    AgentApprovalServerSettings settings;
    settings.approveDeadline = 1s;
    std::atomic<bool> failing = true;
    std::atomic<int> reads = 0;
    settings.injectFault = [&failing, &reads](std::string_view point) {
        if (point == "read" && failing && reads++ % 3 == 0) throw std::runtime_error("read failed");
    };
    const std::uint16_t port = start(echoAfterTimer(), std::move(settings));
    std::atomic<int> wrong = 0;
    std::atomic<int> dropped = 0;
    onClientThreads([&](int client) {
        if (client % 4 == 0) {
            // Sends nothing: closed at the deadline without a reply.
            const Exchange idle = roundTrip(port, std::string());
            if (!idle.closedByPeer || !idle.reply.empty()) ++wrong;
            return;
        }
        for (int round = 0; round < 4; ++round) {
            const Exchange result = roundTrip(port, request("{}"));
            if (result.reply.empty()) ++dropped;  // its read failed
            if (!result.closedByPeer || (!result.reply.empty() && !result.reply.starts_with("HTTP/1.1 200 OK\r\n"))) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(dropped, 0);

    failing = false;
    std::atomic<int> served = 0;
    onClientThreads([&](int) {
        if (roundTrip(port, request("{}")).reply.starts_with("HTTP/1.1 200 OK\r\n")) ++served;
    });
    EXPECT_EQ(served, clientCount);
}

}  // namespace
}  // namespace kelo
