// kelo_approve against a real loopback endpoint and against a small misbehaving server.
#include "kelo/runtime/AgentApprovalServer.hpp"
#include "mcp/ApprovalTool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kelo::mcp {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Compared as JSON text (members sorted), so a failure shows both sides readably.
const std::string unavailable = ApprovalTool::deny(ApprovalTool::unavailableMessage).encoded();
const std::string notReceived = ApprovalTool::deny(ApprovalTool::notReceivedMessage).encoded();
const std::string notConfirmed = ApprovalTool::deny(ApprovalTool::notConfirmedMessage).encoded();
const std::string invalid = ApprovalTool::deny(ApprovalTool::invalidMessage).encoded();

/// A listener on 127.0.0.1 that answers every connection with one canned reply after
/// reading the request's head and Content-Length body, and keeps what it read.
class FakeEndpoint {
public:
    explicit FakeEndpoint(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEndpoint() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    FakeEndpoint(const FakeEndpoint&) = delete;
    FakeEndpoint& operator=(const FakeEndpoint&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& path = "/approve") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    [[nodiscard]] std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] int connections() const { return connections_; }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++connections_;
            std::string request = readRequest(fd);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
            }
            ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            char drain[4096];
            while (::recv(fd, drain, sizeof drain, 0) > 0) {
            }
            ::close(fd);
        }
    }

    static std::string readRequest(int fd) {
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string request;
        char chunk[4096];
        for (;;) {
            const std::size_t headEnd = request.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t length = 0;
                if (auto at = request.find("Content-Length: "); at != std::string::npos && at < headEnd) {
                    length = std::stoul(request.substr(at + 16));
                }
                if (request.size() >= headEnd + 4 + length) return request;
            }
            const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
            if (count <= 0) return request;
            request.append(chunk, static_cast<std::size_t>(count));
        }
    }

    std::string reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_ = 0;
};

std::string reply(const std::string& statusLine, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

/// Endpoints run on a thread of their own; the tool runs on the test's thread, as in kelo-mcp.
class ApprovalToolTest : public ::testing::Test {
protected:
    ApprovalToolTest() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}
    ~ApprovalToolTest() override {
        for (auto& endpoint : endpoints_) endpoint->stop();
        work_.reset();
        runner_.join();
    }

    /// A real endpoint whose handler keeps the body and answers `decision`.
    std::string startEndpoint(JSONValue decision, const std::string& path = "/approve") {
        auto endpoint = AgentApprovalServer::make(io_.get_executor(), path, [this, decision](std::string body) {
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(body);
            }
            return answer(decision);
        });
        endpoints_.push_back(endpoint);
        return boost::asio::co_spawn(io_, endpoint->start(), boost::asio::use_future).get();
    }

    static awaitable<JSONValue> answer(JSONValue decision) { co_return decision; }

    /// The tool's value, as JSON text.
    static std::string approve(JSONObject arguments, Environment environment) {
        boost::asio::io_context io;
        auto result = boost::asio::co_spawn(io, ApprovalTool::approve(std::move(arguments), std::move(environment)),
                                            boost::asio::use_future);
        io.run();
        return result.get().encoded();
    }

    static JSONObject arguments() {
        return JSONObject{{"tool_name", "Bash"}, {"input", JSONObject{{"command", "rm -rf build/"}}}};
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread runner_;
    std::vector<std::shared_ptr<AgentApprovalServer>> endpoints_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

// Every environment that does not name a usable endpoint is refused without a connection.
TEST_F(ApprovalToolTest, EnvironmentRefusals) {
    FakeEndpoint fake(reply("200 OK", R"({"behavior":"allow"})"));
    const std::string port = std::to_string(fake.port());
    const Environment cases[] = {
        {},
        {{"KELO_APPROVAL_TOKEN", "t"}},
        {{"KELO_APPROVAL_URL", fake.url()}},
        {{"KELO_APPROVAL_URL", fake.url()}, {"KELO_APPROVAL_TOKEN", ""}},
        {{"KELO_APPROVAL_URL", "not a url"}, {"KELO_APPROVAL_TOKEN", "t"}},
        {{"KELO_APPROVAL_URL", "https://127.0.0.1:" + port + "/approve"}, {"KELO_APPROVAL_TOKEN", "t"}},
        {{"KELO_APPROVAL_URL", "http://localhost:" + port + "/approve"}, {"KELO_APPROVAL_TOKEN", "t"}},
        {{"KELO_APPROVAL_URL", "http://127.0.0.1/approve"}, {"KELO_APPROVAL_TOKEN", "t"}},
        {{"KELO_APPROVAL_URL", fake.url() + "?a=1"}, {"KELO_APPROVAL_TOKEN", "t"}},
        {{"KELO_APPROVAL_URL", fake.url() + "#f"}, {"KELO_APPROVAL_TOKEN", "t"}},
        {{"KELO_APPROVAL_URL", "http://me@127.0.0.1:" + port + "/approve"}, {"KELO_APPROVAL_TOKEN", "t"}},
        {{"KELO_APPROVAL_URL", "http://me:pw@127.0.0.1:" + port + "/approve"}, {"KELO_APPROVAL_TOKEN", "t"}},
    };
    for (const Environment& environment : cases) {
        EXPECT_EQ(approve(arguments(), environment), unavailable);
    }
    EXPECT_EQ(fake.connections(), 0);
}

// The endpoint's decision comes back unchanged, and the arguments reach it whole.
TEST_F(ApprovalToolTest, DecisionFromRealEndpoint) {
    const JSONValue decisions[] = {
        JSONObject{{"behavior", "allow"}},
        JSONObject{{"behavior", "deny"}, {"message", "Not on a Friday."}},
        JSONObject{{"behavior", "allow"}, {"updatedInput", JSONObject{{"command", "ls"}}}},
    };
    JSONObject sent = arguments();
    sent["extra"] = JSONArray{1, "two/three", nullptr};
    for (const JSONValue& decision : decisions) {
        bodies_.clear();
        const std::string url = startEndpoint(decision);
        EXPECT_EQ(approve(sent, {{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", endpoints_.back()->token()}}),
                  decision.encoded());
        std::lock_guard lock(mutex_);
        ASSERT_EQ(bodies_.size(), 1U);
        EXPECT_EQ(JSONValue::parse(bodies_[0]), JSONValue(sent));
    }
}

// Any path on 127.0.0.1 with a port is used as given.
TEST_F(ApprovalToolTest, PathFromTheURL) {
    const std::string url = startEndpoint(JSONObject{{"behavior", "allow"}}, "/runs/7/approve");
    EXPECT_EQ(approve(arguments(), {{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", endpoints_.back()->token()}}),
              R"({"behavior":"allow"})");
}

// A refusal of the endpoint (a wrong token, a body over its limits) cannot confirm approval.
TEST_F(ApprovalToolTest, EndpointRefusals) {
    const std::string url = startEndpoint(JSONObject{{"behavior", "allow"}});
    const std::string token = endpoints_.back()->token();
    EXPECT_EQ(approve(arguments(), {{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", token + "x"}}), notConfirmed);
    for (const std::size_t size : {std::size_t(60'001), std::size_t(70'000), std::size_t(4) << 20}) {
        JSONObject big = arguments();
        big["input"] = std::string(size, 'a');
        EXPECT_EQ(approve(big, {{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", token}}), notConfirmed) << size;
    }
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(bodies_.empty());
}

// A server that answers oddly never yields an approval it did not give.
TEST_F(ApprovalToolTest, MisbehavingServer) {
    FakeEndpoint elsewhere(reply("200 OK", R"({"behavior":"allow"})"));
    struct Case {
        const char* scenario;
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {"redirect", reply("302 Found", "{}", "Location: " + elsewhere.url() + "\r\n"), notConfirmed},
        {"server error", reply("500 Internal Server Error", R"({"behavior":"allow"})"), notConfirmed},
        {"not JSON", reply("200 OK", "allow"), notReceived},
        {"array", reply("200 OK", R"([{"behavior":"allow"}])"), notConfirmed},
        {"ask", reply("200 OK", R"({"behavior":"ask"})"), invalid},
        {"empty object", reply("200 OK", "{}"), invalid},
        {"behavior not a string", reply("200 OK", R"({"behavior":true})"), invalid},
        {"upper-case word", reply("200 OK", R"({"behavior":"Allow"})"), invalid},
        {"closed without a reply", "", notReceived},
        {"extra members kept", reply("200 OK", R"({"error":"x","behavior":"deny"})"), R"({"behavior":"deny","error":"x"})"},
    };
    for (const Case& c : cases) {
        FakeEndpoint fake(c.reply);
        EXPECT_EQ(approve(arguments(), {{"KELO_APPROVAL_URL", fake.url("/a/b")}, {"KELO_APPROVAL_TOKEN", "secret"}}),
                  c.expected)
            << c.scenario;
        EXPECT_EQ(fake.connections(), 1) << c.scenario;
    }
    EXPECT_EQ(elsewhere.connections(), 0);  // the redirect was not followed
}

// The request is one POST with a Content-Length, the token and JSON, no Origin, not chunked.
TEST_F(ApprovalToolTest, RequestForm) {
    FakeEndpoint fake(reply("200 OK", R"({"behavior":"allow"})"));
    (void)approve(arguments(), {{"KELO_APPROVAL_URL", fake.url("/approve")}, {"KELO_APPROVAL_TOKEN", "secret"}});
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1U);
    const std::string& request = requests[0];
    const std::string body = JSONValue(arguments()).encoded();
    EXPECT_TRUE(request.starts_with("POST /approve HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer secret\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(request.find("Origin"), std::string::npos);
    EXPECT_EQ(request.find("Transfer-Encoding"), std::string::npos);
    EXPECT_TRUE(request.ends_with("\r\n\r\n" + body));
}

// Nothing listening on the port: did not receive, quickly.
TEST_F(ApprovalToolTest, NothingListening) {
    std::string url;
    {
        FakeEndpoint gone("");
        url = gone.url();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(approve(arguments(), {{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", "t"}}), notReceived);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kelo::mcp
