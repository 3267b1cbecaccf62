// awaitOn: a coroutine awaited on another executor, its result, its failure and the caller's
// cancellation brought across; on four threads, cancellations racing the work's completion.
#include "kelo/platform/AwaitOn.hpp"

#include "support/AsyncTestSupport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

/// Waits `delay` on the work's executor and gives `value`.
awaitable<int> delayed(int value, std::chrono::microseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    co_return value;
}

TEST(AwaitOn, ResultFailureAndExecutors) {
    asio::io_context io;
    const Strand caller = asio::make_strand(io);
    const Strand target = asio::make_strand(io);
    std::exception_ptr failure;
    asio::co_spawn(caller, [&]() -> awaitable<void> {
        auto answering = platform::awaitOn(target, [&]() -> awaitable<std::string> {
            EXPECT_TRUE(target.running_in_this_thread());
            co_return "answer";
        });
        EXPECT_EQ(co_await std::move(answering), "answer");
        EXPECT_TRUE(caller.running_in_this_thread()) << "the caller resumed off its own executor";

        auto failing = platform::awaitOn(target, []() -> awaitable<void> {
            throw std::runtime_error("failed on the target");
            co_return;
        });
        try {
            co_await std::move(failing);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "failed on the target");
        }
        EXPECT_TRUE(caller.running_in_this_thread());
    }, [&](std::exception_ptr error) { failure = error; });
    io.run();
    EXPECT_FALSE(failure);
}

// The function object, and what it captures, lives until the work has ended: the work may use
// its captures after its first suspension.
TEST(AwaitOn, CapturesLiveUntilTheWorkEnds) {
    asio::io_context io;
    const Strand target = asio::make_strand(io);
    auto captured = std::make_shared<int>(7);
    const std::weak_ptr<int> watched = captured;
    test::runBody(io, [&, owned = std::move(captured)]() mutable -> awaitable<void> {
        auto working = platform::awaitOn(target, [value = std::move(owned)]() -> awaitable<int> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
            auto waiting = timer.async_wait(asio::use_awaitable);
            co_await std::move(waiting);
            co_return *value;
        });
        EXPECT_EQ(co_await std::move(working), 7);
    });
    EXPECT_TRUE(watched.expired());
}

// Cancelling the caller (here: a timeout raced against the work) cancels the work on its own
// executor, and the caller goes on only once the work has ended.
TEST(AwaitOn, CancellingTheCallerCancelsTheWork) {
    asio::io_context io;
    const Strand target = asio::make_strand(io);
    std::vector<std::string> order;
    test::runBody(io, [&]() -> awaitable<void> {
        auto working = platform::awaitOn(target, [&]() -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
            const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            order.push_back(error == asio::error::operation_aborted ? "work cancelled" : "work ran out");
        });
        asio::steady_timer limit(co_await asio::this_coro::executor, 10ms);
        auto expiry = limit.async_wait(asio::use_awaitable);
        auto race = std::move(working) || std::move(expiry);
        const auto winner = co_await std::move(race);
        order.push_back(winner.index() == 1 ? "timeout" : "work");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"work cancelled", "timeout"}));
}

// Callers on strands of an io_context run by four threads race work on other strands against
// timers of about the same length, so cancellations arrive as the work completes. Every round
// ends once, and nothing touches freed memory (run under AddressSanitizer and ThreadSanitizer).
TEST(AwaitOnThreaded, CancellationsRacingCompletions) {
    constexpr int callers = 8;
    constexpr int rounds = 1500;
    asio::io_context io(4);
    std::atomic<int> completed{0};
    std::atomic<int> timedOut{0};
    test::Failures failures;
    for (int caller = 0; caller < callers; ++caller) {
        const Strand own = asio::make_strand(io);
        const Strand target = asio::make_strand(io);
        auto body = [&, target, caller]() -> awaitable<void> {
            for (int round = 0; round < rounds; ++round) {
                const auto length = std::chrono::microseconds((round * 7 + caller * 13) % 40);
                auto working = platform::awaitOn(target, [round, length] { return delayed(round, length); });
                asio::steady_timer limit(co_await asio::this_coro::executor,
                                         std::chrono::microseconds((round * 11 + caller) % 40));
                auto expiry = limit.async_wait(asio::use_awaitable);
                auto race = std::move(working) || std::move(expiry);
                const auto winner = co_await std::move(race);
                if (winner.index() == 0) {
                    EXPECT_EQ(std::get<0>(winner), round);
                    ++completed;
                } else {
                    ++timedOut;
                }
            }
        };
        asio::co_spawn(own, std::move(body), failures.handler());
    }
    test::runOnThreads(io, 4);
    EXPECT_EQ(failures.texts(), std::vector<std::string>{});
    EXPECT_EQ(completed + timedOut, callers * rounds);
}

}  // namespace
}  // namespace kelo
