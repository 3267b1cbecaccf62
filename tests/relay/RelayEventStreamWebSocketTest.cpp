// The WebSocket client under the event stream, against the fake relay and bare listeners.
#include "kelo/platform/WebSocketSession.hpp"

#include "fakes/FakeRelay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelo::platform {
namespace {

using boost::asio::awaitable;
using std::chrono::milliseconds;
using test::FakeRelay;
using test::FakeResponse;

class WebSocketFixture : public ::testing::Test {
protected:
    /// Runs `body` on the io_context to its end (10 seconds at most); gives its failure.
    std::exception_ptr run(std::function<awaitable<void>()> body) {
        std::exception_ptr failure;
        bool done = false;
        boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        io.restart();
        while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(milliseconds(5));
        EXPECT_TRUE(done);
        return failure;
    }

    /// The error code a failure carries; a default code for any other failure.
    static boost::system::error_code codeOf(const std::exception_ptr& failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const boost::system::system_error& error) {
            return error.code();
        } catch (...) {
        }
        return {};
    }

    std::string url(const std::string& target = "/v1/events?after=1") const {
        return "ws://127.0.0.1:" + std::to_string(relay.port()) + target;
    }

    FakeRelay relay;
    boost::asio::io_context io;
    std::shared_ptr<WebSocketSession> sockets = WebSocketSession::make(io.get_executor());
};

using RelayEventStreamWebSocketTest = WebSocketFixture;

// Messages both ways keep their kind; the peer's close ends receive() with "closed" after
// what it sent before.
TEST_F(RelayEventStreamWebSocketTest, MessagesBothWaysThenThePeersClose) {
    relay.greetWebSockets({{"first", false}, {std::string("\x00\x01", 2), true}});
    auto socket = sockets->task({url(), {{"Authorization", "Bearer t"}}});
    std::vector<WebSocketMessage> received;
    const auto failure = run([&]() -> awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto receiving = socket->receive();
            received.push_back(co_await std::move(receiving));
        }
        auto sending = socket->send("ping");
        co_await std::move(sending);
        relay.closeWebSockets(4000);
        auto last = socket->receive();
        co_await std::move(last);
    });
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].data, "first");
    EXPECT_FALSE(received[0].binary);
    EXPECT_EQ(received[1].data, std::string("\x00\x01", 2));
    EXPECT_TRUE(received[1].binary);
    EXPECT_EQ(codeOf(failure), boost::beast::websocket::error::closed);
    EXPECT_TRUE(relay.waitUntil([&] { return !relay.webSocketMessages().empty(); }));
    EXPECT_EQ(relay.webSocketMessages(), (std::vector<test::FakeWebSocketMessage>{{"ping", false}}));
    EXPECT_EQ(sockets->openedCount(), 1U);
}

// An opening answered with anything but 101 fails every receive() and send(); nothing is followed.
TEST_F(RelayEventStreamWebSocketTest, RefusedOpeningFails) {
    for (const int status : {401, 302, 200}) {
        SCOPED_TRACE(status);
        FakeResponse refusal = FakeResponse::json("{}", status);
        refusal.headers.emplace_back("Location", url("/elsewhere"));
        relay.refuseWebSockets(refusal);
        auto socket = sockets->task({url(), {}});
        EXPECT_TRUE(run([&]() -> awaitable<void> {
            auto receiving = socket->receive();
            co_await std::move(receiving);
        }));
        EXPECT_TRUE(run([&]() -> awaitable<void> {
            auto sending = socket->send("ping");
            co_await std::move(sending);
        }));
    }
    for (const auto& request : relay.requests()) EXPECT_EQ(request.path(), "/v1/events");
    EXPECT_EQ(relay.webSocketCount(), 0U);
}

// A peer that accepts the connection but never answers the opening: the opening times out,
// or a cancel() ends it at once with operation_aborted.
TEST_F(RelayEventStreamWebSocketTest, SilentPeerTimesOutOrIsCancelled) {
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string silentURL = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/events";
    auto timingOut = sockets->task({silentURL, {}, milliseconds(100)});
    EXPECT_EQ(codeOf(run([&]() -> awaitable<void> {
                  auto receiving = timingOut->receive();
                  co_await std::move(receiving);
              })),
              boost::asio::error::timed_out);

    auto cancelled = sockets->task({silentURL, {}, std::chrono::seconds(60)});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf(run([&]() -> awaitable<void> {
                  cancelled->cancel(1001);
                  auto receiving = cancelled->receive();
                  co_await std::move(receiving);
              })),
              boost::asio::error::operation_aborted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// cancel() on an open connection: a pending receive() fails at once, the peer gets the code.
TEST_F(RelayEventStreamWebSocketTest, CancelClosesWithTheCodeAndFailsThePendingReceive) {
    auto socket = sockets->task({url(), {}});
    const auto failure = run([&]() -> awaitable<void> {
        auto sending = socket->send("hello");
        co_await std::move(sending);
        socket->cancel(1001);
        auto receiving = socket->receive();
        co_await std::move(receiving);
    });
    EXPECT_EQ(codeOf(failure), boost::asio::error::operation_aborted);
    // The closing handshake goes on after receive() has given up.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; }));
    EXPECT_EQ(relay.webSocketCloseCodes(), std::vector<std::uint16_t>{1001});
}

// URLs other than ws and wss, and headers that would break the opening, are refused at once.
TEST_F(RelayEventStreamWebSocketTest, UnsendableRequestsAreRefused) {
    EXPECT_THROW(sockets->task({"http://127.0.0.1:1/v1/events", {}}), std::invalid_argument);
    EXPECT_THROW(sockets->task({"ws://user@127.0.0.1:1/v1/events", {}}), std::invalid_argument);
    EXPECT_THROW(sockets->task({url(), {{"Authorization", "Bearer a\r\nX-Injected: 1"}}}), std::invalid_argument);
    EXPECT_THROW(sockets->task({url(), {{"Bad Name", "x"}}}), std::invalid_argument);
    EXPECT_THROW(sockets->task({url(), {{"Sec-WebSocket-Key", "x"}}}), std::invalid_argument);
    EXPECT_TRUE(relay.requests().empty());
}

// A receive() that loses a race and is cancelled leaves no trace: the message that comes
// next goes to the next receive().
TEST_F(RelayEventStreamWebSocketTest, CancelledReceiveLeavesTheNextMessageToTheNextReceive) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto socket = sockets->task({url(), {}});
    std::string received;
    const auto failure = run([&]() -> awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, milliseconds(200));
        auto raced = co_await (socket->receive() || timer.async_wait(boost::asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1U) << "nothing was sent yet";
        relay.push({"late", false});
        // The message arrives while no receive() waits.
        timer.expires_after(milliseconds(200));
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto receiving = socket->receive();
        received = (co_await std::move(receiving)).data;
    });
    EXPECT_FALSE(failure);
    EXPECT_EQ(received, "late");
    socket->cancel(1001);
}

// An open connection on which nothing arrives for the idle limit fails with timed_out; a
// quiet peer that answers the pings keeps it.
TEST_F(RelayEventStreamWebSocketTest, IdleLimitEndsASilentConnection) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "quiet but alive");
        test::FakeProxy proxy(relay.port());
        relay.greetWebSockets({{"hello", false}});
        WebSocketRequest request{"ws://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/events", {}};
        request.idleTimeout = milliseconds(200);
        auto socket = sockets->task(request);
        std::chrono::steady_clock::time_point muted;
        std::size_t winner = 2;
        const auto failure = run([&]() -> awaitable<void> {
            auto greeting = socket->receive();
            co_await std::move(greeting);
            if (silent) proxy.muteOpenConnections();
            muted = std::chrono::steady_clock::now();
            if (silent) {
                auto receiving = socket->receive();
                co_await std::move(receiving);
            } else {
                // The receive stays pending; the timer wins once it has waited many limits.
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, milliseconds(1500));
                winner = (co_await (socket->receive() || timer.async_wait(boost::asio::use_awaitable))).index();
            }
        });
        const auto waited = std::chrono::steady_clock::now() - muted;
        if (silent) {
            EXPECT_EQ(codeOf(failure), boost::asio::error::timed_out);
            EXPECT_GE(waited, milliseconds(150));
        } else {
            EXPECT_FALSE(failure);
            EXPECT_EQ(winner, 1U);
        }
        socket->cancel(1001);
        io.restart();
        io.run_for(milliseconds(300));
    }
}

// Pausing the read-ahead because nothing is taken is not the peer's silence: messages
// left unread for several idle limits are all still there.
TEST_F(RelayEventStreamWebSocketTest, UnreadMessagesAreNotSilence) {
    constexpr std::size_t count = 1000;
    std::vector<test::FakeWebSocketMessage> greeting;
    for (std::size_t i = 0; i < count; ++i) greeting.push_back({std::to_string(i), false});
    relay.greetWebSockets(greeting);
    WebSocketRequest request{url(), {}};
    request.idleTimeout = milliseconds(100);
    auto socket = sockets->task(request);
    const auto failure = run([&]() -> awaitable<void> {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, milliseconds(600));
        co_await pause.async_wait(boost::asio::use_awaitable);
        for (std::size_t i = 0; i < count; ++i) {
            auto receiving = socket->receive();
            EXPECT_EQ((co_await std::move(receiving)).data, std::to_string(i));
        }
    });
    EXPECT_FALSE(failure);
    socket->cancel(1001);
}

}  // namespace
}  // namespace kelo::platform
