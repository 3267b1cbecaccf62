// kelo_wait's clock, in process with shortened durations: the clamp, the default, cancellation.
#include "mcp/RelayTools.hpp"

#include "fakes/FakeRelay.hpp"
#include "kelo/relay/RelayClient.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace kelo::mcp {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;

class RelayToolsWaitTest : public ::testing::Test {
protected:
    RelayToolsWaitTest() {
        relay.addTask("t1", {{0ms, FakeRelay::taskJSON("t1", "running")}});
        settings.defaultWait = 400ms;
        settings.longestWait = 600ms;
        settings.shortestPoll = 50ms;
        settings.longestPoll = 200ms;
    }

    /// Runs kelo_wait to its end; returns its value and how long it took.
    std::pair<JSONValue, std::chrono::steady_clock::duration> wait(JSONObject arguments) {
        std::optional<JSONValue> value;
        std::exception_ptr failure;
        const auto start = std::chrono::steady_clock::now();
        boost::asio::co_spawn(io, RelayTools::call("kelo_wait", std::move(arguments), client, {}, settings),
                              [&](std::exception_ptr error, JSONValue result) {
                                  failure = error;
                                  value = std::move(result);
                              });
        io.run();
        if (failure) std::rethrow_exception(failure);
        return {*value, std::chrono::steady_clock::now() - start};
    }

    boost::asio::io_context io;
    FakeRelay relay;
    std::shared_ptr<RelayClient> client =
        RelayClient::make(io.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(), "token");
    RelayToolSettings settings;
};

// A timeout above the longest wait waits only the longest wait, polling at the longest interval.
TEST_F(RelayToolsWaitTest, LongTimeoutIsClamped) {
    const auto [value, elapsed] = wait(JSONObject{{"task_id", "t1"}, {"timeout_seconds", 100}});
    EXPECT_EQ(*value.member("pending"), JSONValue(true));
    EXPECT_GE(elapsed, 550ms);  // the deadline is on the wall clock: allow for it to run apart
    EXPECT_LT(elapsed, 1500ms);
    // One read at the start, then about one every 200 ms.
    EXPECT_GE(relay.requests().size(), 3u);
    EXPECT_LE(relay.requests().size(), 5u);
}

// A timeout that is not a number gives the default wait.
TEST_F(RelayToolsWaitTest, TimeoutOfAnotherTypeUsesDefault) {
    const auto [value, elapsed] = wait(JSONObject{{"task_id", "t1"}, {"timeout_seconds", "10"}});
    EXPECT_EQ(*value.member("pending"), JSONValue(true));
    EXPECT_GE(elapsed, 350ms);
    EXPECT_LT(elapsed, 1500ms);
}

// The last sleep is cut to the time left, but never below the shortest poll.
TEST_F(RelayToolsWaitTest, LastSleepEndsAtTheDeadline) {
    const auto [value, elapsed] = wait(JSONObject{{"task_id", "t1"}, {"timeout_seconds", 0.25}});
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 1000ms);
    EXPECT_GE(relay.requests().size(), 2u);
    EXPECT_LE(relay.requests().size(), 3u);
}

// Cancelling the running call ends the wait with the platform's cancellation error.
TEST_F(RelayToolsWaitTest, CancelledWaitFails) {
    boost::asio::cancellation_signal signal;
    std::exception_ptr failure;
    bool finished = false;
    boost::asio::co_spawn(
        io, RelayTools::call("kelo_wait", JSONObject{{"task_id", "t1"}, {"timeout_seconds", 30}}, client, {}, settings),
        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, JSONValue) {
            failure = error;
            finished = true;
        }));
    boost::asio::steady_timer timer(io, 300ms);
    timer.async_wait([&](boost::system::error_code) { signal.emit(boost::asio::cancellation_type::all); });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_TRUE(finished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
}

}  // namespace
}  // namespace kelo::mcp
