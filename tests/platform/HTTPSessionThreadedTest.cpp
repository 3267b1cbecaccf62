// HTTPSession on an io_context run by 4 threads: overlapping requests, keep-alive reuse and
// invalidate() from another thread (run under ThreadSanitizer in CI).
#include "kelo/platform/HTTPSession.hpp"

#include "fakes/FakeRelay.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using kelo::platform::HTTPRequest;
using kelo::platform::HTTPResponse;
using kelo::platform::HTTPSession;
using kelo::test::FakeRelay;
using kelo::test::FakeResponse;
using kelo::test::RecordedRequest;
using namespace std::chrono_literals;

constexpr int threadCount = 4;
/// At most as many as the session keeps idle per endpoint, so no connection is ever closed
/// for want of room and each coroutine's requests can reuse one.
constexpr int coroutineCount = 6;
constexpr int requestsEach = 25;

/// Echoes the request's method and target, so that each caller can tell its own answer.
FakeResponse echo(const RecordedRequest& request) {
    return FakeResponse::json("\"" + request.method + " " + request.target + " " + request.body + "\"");
}

/// Sends `requestsEach` requests one after another, GET and POST in turn, and counts the
/// answers that are this caller's own.
asio::awaitable<void> sendInTurn(std::shared_ptr<HTTPSession> session, std::string base, int caller,
                                 std::atomic<int>& matched) {
    for (int index = 0; index < requestsEach; ++index) {
        HTTPRequest request;
        request.method = index % 2 == 0 ? "GET" : "POST";
        const std::string target = "/echo?caller=" + std::to_string(caller) + "&index=" + std::to_string(index);
        request.url = base + target;
        if (request.method == "POST") request.body = std::to_string(caller * 1000 + index);
        const std::string expected = "\"" + request.method + " " + target + " " + request.body.value_or("") + "\"";
        auto sending = session->send(request);
        const HTTPResponse response = co_await std::move(sending);
        if (response.status == 200 && response.body == expected) ++matched;
    }
}

/// Sends to `url` until the session refuses.
asio::awaitable<void> sendUntilRefused(std::shared_ptr<HTTPSession> session, std::string url) {
    for (;;) {
        HTTPRequest request;
        request.url = url;
        auto sending = session->send(request);
        co_await std::move(sending);
    }
}

class HTTPSessionThreaded : public ::testing::Test {
protected:
    HTTPSessionThreaded() {
        relay.handle("GET", "/echo", echo);
        relay.handle("POST", "/echo", echo);
    }

    FakeRelay relay;
    asio::io_context io{threadCount};
    std::shared_ptr<HTTPSession> session = HTTPSession::make(io.get_executor());
};

// Coroutines on four threads send requests that overlap; each gets its own answer, and the
// connections are reused rather than made anew for every request.
TEST_F(HTTPSessionThreaded, OverlappingRequestsGetTheirOwnAnswers) {
    std::atomic<int> matched{0};
    kelo::test::Failures failures;
    for (int caller = 0; caller < coroutineCount; ++caller) {
        asio::co_spawn(io, sendInTurn(session, relay.baseURL(), caller, matched), failures.handler());
    }
    kelo::test::runOnThreads(io, threadCount);
    EXPECT_EQ(failures.texts(), std::vector<std::string>{});
    EXPECT_EQ(matched.load(), coroutineCount * requestsEach);
    EXPECT_EQ(relay.requests().size(), static_cast<std::size_t>(coroutineCount * requestsEach));
    EXPECT_LE(relay.connectionCount(), static_cast<std::size_t>(coroutineCount));
}

// invalidate() from a thread of its own, while requests are on the wire and others are
// starting, ends every one of them with operation_aborted, and nothing hangs.
TEST_F(HTTPSessionThreaded, InvalidateWhileRequestsRun) {
    FakeResponse slow = FakeResponse::json("{}");
    slow.delay = 20ms;
    relay.respond("GET", "/slow", slow);
    std::atomic<int> aborted{0};
    std::atomic<int> otherwise{0};
    for (int caller = 0; caller < coroutineCount; ++caller) {
        asio::co_spawn(io, sendUntilRefused(session, relay.baseURL() + "/slow"), [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& thrown) {
                ++(thrown.code() == asio::error::operation_aborted ? aborted : otherwise);
            } catch (...) {
                ++otherwise;
            }
        });
    }
    std::thread invalidator([&] {
        EXPECT_TRUE(relay.waitForRequests(3 * coroutineCount));
        session->invalidate();
    });
    kelo::test::runOnThreads(io, threadCount);
    invalidator.join();
    EXPECT_EQ(aborted.load(), coroutineCount);
    EXPECT_EQ(otherwise.load(), 0);
}

}  // namespace
