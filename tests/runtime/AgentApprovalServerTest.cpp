// The loopback request endpoint over real sockets on 127.0.0.1.
#include "kelo/runtime/AgentApprovalServer.hpp"
#include "kelo/runtime/AgentRuntimeError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr const char* rejection = R"({"behavior":"deny","error":"Request rejected"})";

/// A blocking client socket on 127.0.0.1 with a receive timeout.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::chrono::seconds receiveTimeout = 10s) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{static_cast<time_t>(receiveTimeout.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    /// Everything until the server closes (or the timeout passes).
    std::string receiveAll() {
        std::string received;
        char chunk[4096];
        for (;;) {
            const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
            if (count <= 0) {
                closedByPeer_ = count == 0 || errno == ECONNRESET;
                break;
            }
            received.append(chunk, static_cast<std::size_t>(count));
        }
        return received;
    }

    /// After receiveAll(): whether the server closed the connection (rather than the
    /// receive timeout passing).
    [[nodiscard]] bool closedByPeer() const { return closedByPeer_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
};

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

int statusOf(const std::string& reply) {
    if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(reply.substr(9, 3));
}

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

/// Runs the endpoint's io_context on a thread of its own, as the desktop side would.
class AgentApprovalServerTest : public ::testing::Test {
protected:
    AgentApprovalServerTest() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}

    ~AgentApprovalServerTest() override {
        for (auto& server : servers_) server->stop();
        work_.reset();
        runner_.join();
    }

    /// Starts an endpoint and returns its port.
    std::uint16_t start(const std::shared_ptr<AgentApprovalServer>& server) {
        servers_.push_back(server);
        const std::string url = boost::asio::co_spawn(io_, server->start(), boost::asio::use_future).get();
        const std::string prefix = "http://127.0.0.1:";
        EXPECT_TRUE(url.starts_with(prefix));
        EXPECT_TRUE(url.ends_with(server->path()));
        return static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
    }

    /// An endpoint on "/approve" that answers with the body it received, as {"body": ...}.
    std::uint16_t startEcho(AgentApprovalServerSettings settings = {}) {
        echo_ = AgentApprovalServer::make(
            io_.get_executor(), "/approve",
            [](std::string body) -> awaitable<JSONValue> { co_return JSONObject{{"body", std::move(body)}}; },
            settings);
        return start(echo_);
    }

    std::string request(std::string_view head, std::string_view body) const {
        return "POST /approve HTTP/1.1\r\nAuthorization: Bearer " + echo_->token() + "\r\n" + std::string(head) +
               "\r\n" + std::string(body);
    }

    static std::string exchange(std::uint16_t port, std::string_view bytes, bool finishSending = false) {
        RawClient client(port);
        client.send(bytes);
        if (finishSending) client.finishSending();
        return client.receiveAll();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread runner_;
    std::vector<std::shared_ptr<AgentApprovalServer>> servers_;
    std::shared_ptr<AgentApprovalServer> echo_;
};

// Each request form gets its status; the rules apply in their order.
TEST_F(AgentApprovalServerTest, RequestTable) {
    const std::uint16_t port = startEcho();
    const std::string token = echo_->token();
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    const std::string body60000(60'000, 'x');
    // Pads the head so that head and body together make `total` bytes.
    auto sized = [&](std::size_t total) {
        std::string head = "POST /approve HTTP/1.1\r\n" + auth + "Content-Length: 60000\r\nX-Pad: ";
        const std::size_t fixed = head.size() + 4 + body60000.size();
        head.append(total - fixed, 'p');
        return head + "\r\n\r\n" + body60000;
    };
    struct Case {
        const char* scenario;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"well formed", request("Content-Length: 2\r\n", "{}"), 200},
        {"GET", "GET /approve HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 405},
        {"HTTP/1.0", "POST /approve HTTP/1.0\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 405},
        {"lower-case method", "post /approve HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 405},
        {"slash after the path", "POST /approve/ HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 405},
        {"two spaces", "POST  /approve HTTP/1.1\r\n" + auth + "Content-Length: 2\r\n\r\n{}", 405},
        {"405 before header faults", "GET /approve HTTP/1.1\r\nno colon\r\n\r\n{}", 405},
        {"line without colon, no token", "POST /approve HTTP/1.1\r\nno colon\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"no Authorization", "POST /approve HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 401},
        {"Authorization twice", request(auth + "Content-Length: 2\r\n", "{}"), 400},
        {"Authorization in two cases",
         request("authorization: Bearer " + token + "\r\nContent-Length: 2\r\n", "{}"), 400},
        {"AUTHORIZATION once", "POST /approve HTTP/1.1\r\nAUTHORIZATION: Bearer " + token +
                                   "\r\nContent-Length: 2\r\n\r\n{}", 200},
        {"lower-case bearer", "POST /approve HTTP/1.1\r\nAuthorization: bearer " + token +
                                  "\r\nContent-Length: 2\r\n\r\n{}", 401},
        {"wrong token", "POST /approve HTTP/1.1\r\nAuthorization: Bearer " + token.substr(1) +
                            "X\r\nContent-Length: 2\r\n\r\n{}", 401},
        {"token prefix only", "POST /approve HTTP/1.1\r\nAuthorization: Bearer " + token.substr(0, 36) +
                                  "\r\nContent-Length: 2\r\n\r\n{}", 401},
        {"value trimmed of spaces and tabs", "POST /approve HTTP/1.1\r\nAuthorization: \t Bearer " + token +
                                                 " \t\r\nContent-Length:\t2 \r\n\r\n{}", 200},
        {"Origin", request("Origin: http://example.com\r\nContent-Length: 2\r\n", "{}"), 401},
        {"empty Origin", request("Origin:\r\nContent-Length: 2\r\n", "{}"), 401},
        {"Transfer-Encoding", request("Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "{}"), 400},
        {"other headers ignored", request("Content-Type: application/json\r\nX-Any: 1\r\nContent-Length: 2\r\n", "{}"),
         200},
        {"Content-Length 60000", request("Content-Length: 60000\r\n", body60000), 200},
        {"Content-Length 60001", request("Content-Length: 60001\r\n", body60000 + "x"), 400},
        {"Content-Length 0", request("Content-Length: 0\r\n", ""), 400},
        {"Content-Length -5", request("Content-Length: -5\r\n", "{}"), 400},
        {"Content-Length empty", request("Content-Length:\r\n", "{}"), 400},
        {"Content-Length 12abc", request("Content-Length: 12abc\r\n", "{}"), 400},
        {"Content-Length inner space", request("Content-Length: 1 2\r\n", "{}"), 400},
        {"Content-Length beyond 64 bits", request("Content-Length: 99999999999999999999\r\n", "{}"), 400},
        {"Content-Length +2", request("Content-Length: +2\r\n", "{}"), 200},
        {"Content-Length missing", request("", "{}"), 400},
        {"body longer", request("Content-Length: 2\r\n", "{}x"), 400},
        {"head not UTF-8", request("X-Name: \xff\xfe\r\nContent-Length: 2\r\n", "{}"), 400},
        {"65,536 bytes buffered", sized(65'536), 200},
        {"65,537 bytes buffered", sized(65'537), 413},
    };
    for (const Case& c : cases) {
        const std::string reply = exchange(port, c.bytes);
        EXPECT_EQ(statusOf(reply), c.status) << c.scenario << "\n" << reply;
        if (c.status != 200) {
            EXPECT_EQ(bodyOf(reply), rejection) << c.scenario;
        }
    }
}

// The replies are byte-exact, head and body, and the body reaches the handler whole.
TEST_F(AgentApprovalServerTest, ReplyBytes) {
    const std::uint16_t port = startEcho();
    EXPECT_EQ(exchange(port, request("Content-Length: 11\r\n", R"({"a":"b/c"})")),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n"
              R"({"body":"{\"a\":\"b\/c\"}"})");
    EXPECT_EQ(exchange(port, "POST /approve HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"),
              std::string("HTTP/1.1 401 Rejected\r\nContent-Type: application/json\r\nContent-Length: 46\r\n"
                          "Cache-Control: no-store\r\nConnection: close\r\n\r\n") +
                  rejection);
}

// A request that arrives one byte per read is answered as if it came in one piece.
TEST_F(AgentApprovalServerTest, OneBytePerRead) {
    const std::uint16_t port = startEcho();
    const std::string bytes = request("Content-Length: 7\r\n", R"({"k":1})");
    RawClient client(port);
    for (char byte : bytes) {
        client.send(std::string_view(&byte, 1));
        std::this_thread::sleep_for(1ms);
    }
    const std::string reply = client.receiveAll();
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyOf(reply), R"({"body":"{\"k\":1}"})");
}

// A peer that ends its side before a whole request gets a 400 attempt.
TEST_F(AgentApprovalServerTest, PeerEndsEarly) {
    const std::uint16_t port = startEcho();
    EXPECT_EQ(statusOf(exchange(port, "", /*finishSending=*/true)), 400);
    EXPECT_EQ(statusOf(exchange(port, request("Content-Length: 5\r\n", "{}"), /*finishSending=*/true)), 400);
    EXPECT_EQ(statusOf(exchange(port, "POST /approve HTTP/1.1\r\n", /*finishSending=*/true)), 400);
}

// A refused peer that is still sending gets its reply rather than a reset.
TEST_F(AgentApprovalServerTest, RefusalReachesAPeerStillSending) {
    const std::uint16_t port = startEcho();
    const std::string flood(1 << 20, 'x');
    const std::pair<std::string, int> cases[] = {
        {request("Content-Length: 70000\r\n", flood), 400},
        {"POST /approve HTTP/1.1\r\nX-Endless: " + flood, 413},
    };
    for (const auto& [bytes, status] : cases) {
        RawClient client(port);
        std::thread sender([&client, &payload = bytes] { client.send(payload); });
        const std::string reply = client.receiveAll();
        sender.join();
        EXPECT_EQ(statusOf(reply), status) << reply;
        EXPECT_EQ(bodyOf(reply), rejection);
    }
}

// The 33rd simultaneous connection is closed without a byte; the 32 others are served.
TEST_F(AgentApprovalServerTest, ThirtyThirdConnectionClosed) {
    const std::uint16_t port = startEcho();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<RawClient>(port));
    RawClient extra(port);
    EXPECT_EQ(extra.receiveAll(), "");
    for (auto& client : clients) {
        client->send(request("Content-Length: 2\r\n", "{}"));
        EXPECT_EQ(statusOf(client->receiveAll()), 200);
    }
    EXPECT_EQ(statusOf(exchange(port, request("Content-Length: 2\r\n", "{}"))), 200);
}

// A refused connection gives its slot back once its reply is out, even while it is still
// drained: 32 refused peers that keep their sockets open do not fill the endpoint.
TEST_F(AgentApprovalServerTest, RefusedConnectionsGiveTheirSlotsBack) {
    const std::uint16_t port = startEcho();
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 32; ++i) {
        refused.push_back(std::make_unique<RawClient>(port));
        refused.back()->send("POST /approve HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_EQ(statusOf(refused.back()->receiveAll()), 401);
    }
    EXPECT_EQ(statusOf(exchange(port, request("Content-Length: 2\r\n", "{}"))), 200);
}

// 32 idle connections keep the endpoint full until their deadline and no longer.
TEST_F(AgentApprovalServerTest, IdleConnectionsHoldUntilDeadline) {
    const auto deadline = 600ms;
    const std::uint16_t port = startEcho({.approveDeadline = deadline, .otherDeadline = 10s});
    const auto opened = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<RawClient>(port));
    EXPECT_EQ(exchange(port, request("Content-Length: 2\r\n", "{}")), "");
    for (auto& client : idle) EXPECT_EQ(client->receiveAll(), "");  // closed without a reply
    EXPECT_GE(std::chrono::steady_clock::now() - opened, deadline - 50ms);
    EXPECT_EQ(statusOf(exchange(port, request("Content-Length: 2\r\n", "{}"))), 200);
}

// The deadline closes a connection whose handler still runs; the late result is dropped.
TEST_F(AgentApprovalServerTest, DeadlineWhileHandlerRuns) {
    std::atomic<int> finished = 0;
    auto server = AgentApprovalServer::make(
        io_.get_executor(), "/slack/search",
        [&](std::string) -> awaitable<JSONValue> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1500ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            ++finished;
            co_return JSONObject{{"results", JSONArray{}}};
        },
        {.approveDeadline = 10s, .otherDeadline = 100ms});
    const std::uint16_t port = start(server);
    const std::string bytes = "POST /slack/search HTTP/1.1\r\nAuthorization: Bearer " + server->token() +
                              "\r\nContent-Length: 2\r\n\r\n{}";
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(port, bytes), "");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms);  // closed at the deadline, not after the handler
    while (finished == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // the dropped reply has been processed
    EXPECT_EQ(statusOf(exchange(port, "GET / HTTP/1.1\r\n\r\n")), 405);
}

// The approval endpoint's replies are the 20- and 19-byte behavior objects.
TEST_F(AgentApprovalServerTest, ApproveReplies) {
    for (const bool allow : {true, false}) {
        auto server = AgentApprovalServer::makeApprove(
            io_.get_executor(), [allow](std::string body) -> awaitable<bool> {
                EXPECT_EQ(body, R"({"tool_name":"Bash"})");
                co_return allow;
            });
        EXPECT_EQ(server->path(), "/approve");
        const std::uint16_t port = start(server);
        const std::string reply = exchange(port, "POST /approve HTTP/1.1\r\nAuthorization: Bearer " + server->token() +
                                                     "\r\nContent-Length: 20\r\n\r\n{\"tool_name\":\"Bash\"}");
        const std::string expected = allow ? R"({"behavior":"allow"})" : R"({"behavior":"deny"})";
        EXPECT_EQ(expected.size(), allow ? 20U : 19U);
        EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
        EXPECT_EQ(bodyOf(reply), expected);
    }
}

// A result that cannot be written as JSON gives 200 with "{}". A handler that fails, in
// its coroutine or before it returns one, gets its connection closed at once without a
// reply (not at the deadline).
TEST_F(AgentApprovalServerTest, UnwritableResultAndFailingHandler) {
    auto nonFinite = AgentApprovalServer::make(io_.get_executor(), "/approve", [](std::string) -> awaitable<JSONValue> {
        co_return JSONObject{{"n", std::nan("")}};
    });
    auto failing = AgentApprovalServer::make(io_.get_executor(), "/approve", [](std::string) -> awaitable<JSONValue> {
        throw std::runtime_error("handler failed");
        co_return JSONValue();
    });
    auto failingAtOnce = AgentApprovalServer::make(io_.get_executor(), "/approve",
                                                   [](std::string) -> awaitable<JSONValue> {
                                                       throw std::runtime_error("no coroutine made");
                                                   });
    for (const auto& server : {nonFinite, failing, failingAtOnce}) {
        const std::uint16_t port = start(server);
        RawClient client(port, /*receiveTimeout=*/5s);
        client.send("POST /approve HTTP/1.1\r\nAuthorization: Bearer " + server->token() +
                    "\r\nContent-Length: 2\r\n\r\n{}");
        const std::string reply = client.receiveAll();
        EXPECT_TRUE(client.closedByPeer());
        if (server == nonFinite) {
            EXPECT_EQ(statusOf(reply), 200);
            EXPECT_NE(reply.find("\r\nContent-Length: 2\r\n"), std::string::npos);
            EXPECT_EQ(bodyOf(reply), "{}");
        } else {
            EXPECT_EQ(reply, "");
        }
    }
}

// A failure while reading a request closes that connection at once and frees its slot:
// 32 connections that fail keep no later request waiting for their deadlines.
TEST_F(AgentApprovalServerTest, ReadFailureFreesTheSlot) {
    std::atomic<int> failures = 0;
    AgentApprovalServerSettings settings;
    settings.injectFault = [&failures](std::string_view point) {
        if (point == "read" && failures++ < 32) throw std::runtime_error("read failed");
    };
    const std::uint16_t port = startEcho(std::move(settings));
    std::vector<std::unique_ptr<RawClient>> failed;
    for (int i = 0; i < 32; ++i) {
        failed.push_back(std::make_unique<RawClient>(port, /*receiveTimeout=*/5s));
        failed.back()->send(request("Content-Length: 2\r\n", "{}"));
    }
    for (auto& client : failed) {
        EXPECT_EQ(client->receiveAll(), "");
        ASSERT_TRUE(client->closedByPeer()) << "held until the deadline";
    }
    EXPECT_EQ(statusOf(exchange(port, request("Content-Length: 2\r\n", "{}"))), 200);
}

// A failure in the accept loop closes the connection being set up and the endpoint keeps
// accepting.
TEST_F(AgentApprovalServerTest, AcceptFailureKeepsAccepting) {
    std::atomic<int> failures = 0;
    AgentApprovalServerSettings settings;
    settings.injectFault = [&failures](std::string_view point) {
        if (point == "accept" && failures++ < 2) throw std::runtime_error("accept failed");
    };
    const std::uint16_t port = startEcho(std::move(settings));
    for (int i = 0; i < 2; ++i) {
        RawClient failed(port, /*receiveTimeout=*/5s);
        EXPECT_EQ(failed.receiveAll(), "");
        EXPECT_TRUE(failed.closedByPeer());
    }
    RawClient served(port, /*receiveTimeout=*/5s);
    served.send(request("Content-Length: 2\r\n", "{}"));
    EXPECT_EQ(statusOf(served.receiveAll()), 200);
}

// Two endpoints listen on different ports with different tokens; each refuses the other's.
TEST_F(AgentApprovalServerTest, TwoEndpointsSideBySide) {
    const std::uint16_t first = startEcho();
    const std::string firstToken = echo_->token();
    const std::uint16_t second = startEcho();
    EXPECT_NE(first, second);
    EXPECT_NE(firstToken, echo_->token());
    EXPECT_EQ(firstToken.size(), 72U);
    EXPECT_EQ(statusOf(exchange(second, request("Content-Length: 2\r\n", "{}"))), 200);
    EXPECT_EQ(statusOf(exchange(first, request("Content-Length: 2\r\n", "{}"))), 401);
}

// stop() closes the listener and the open connections; later connections are refused.
TEST_F(AgentApprovalServerTest, StopClosesEverything) {
    const std::uint16_t port = startEcho();
    RawClient open(port);
    ASSERT_TRUE(open.connected());
    std::this_thread::sleep_for(50ms);  // accepted
    echo_->stop();
    echo_->stop();
    EXPECT_EQ(open.receiveAll(), "");
    RawClient late(port);
    EXPECT_FALSE(late.connected() && !late.receiveAll().empty());
}

// stop() while start() still waits makes start() fail with connectionClosed.
TEST_F(AgentApprovalServerTest, StopWhileStarting) {
    boost::asio::io_context io;
    auto server = AgentApprovalServer::makeApprove(io.get_executor(),
                                                   [](std::string) -> awaitable<bool> { co_return true; });
    auto url = boost::asio::co_spawn(io, server->start(), boost::asio::use_future);
    io.run_one();  // start() is under way: the listener is made but not yet ready
    server->stop();
    server->stop();
    io.run();
    try {
        (void)url.get();
        ADD_FAILURE() << "start() returned";
    } catch (const AgentRuntimeError& error) {
        EXPECT_EQ(error, AgentRuntimeError::connectionClosed());
    }
}

/// The descriptor of this process's socket listening on 127.0.0.1:`port`, or -1.
int listeningDescriptor(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t addressSize = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

// When the listening socket itself breaks (accept fails with EINVAL once it no longer
// listens), the endpoint closes it rather than retrying forever, and later clients are
// refused at once.
TEST_F(AgentApprovalServerTest, BrokenListenerEndsListening) {
    const std::uint16_t port = startEcho();
    const int listener = listeningDescriptor(port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (::fcntl(listener, F_GETFD) != -1 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(::fcntl(listener, F_GETFD), -1) << "the broken listener is still open";
    RawClient late(port, /*receiveTimeout=*/5s);
    EXPECT_FALSE(late.connected());
}

// A path that cannot be part of a URL makes start() fail with connectionClosed, and the
// failed start leaves no socket listening on a port that nobody learns.
TEST_F(AgentApprovalServerTest, PathThatIsNoURL) {
    boost::asio::io_context io;
    auto server = AgentApprovalServer::make(io.get_executor(), "/a b",
                                            [](std::string) -> awaitable<JSONValue> { co_return JSONValue(); });
    const std::size_t descriptorsBefore = openDescriptorCount();  // the io_context's own are made by now
    auto url = boost::asio::co_spawn(io, server->start(), boost::asio::use_future);
    io.run_for(1s);
    EXPECT_THROW((void)url.get(), AgentRuntimeError);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    server->stop();
    io.restart();
    io.run();
}

}  // namespace
}  // namespace kelo
