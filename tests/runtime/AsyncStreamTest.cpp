// AsyncStream and OneShot: ordering, termination, errors, cancellation and other threads.
#include "kelo/platform/AsyncStream.hpp"
#include "kelo/platform/OneShot.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelo::platform {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;

/// Runs `coroutine` on a fresh io_context to its end and rethrows what it threw.
template <class F>
void runCoroutine(F coroutine) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    io.run();
    ASSERT_TRUE(done);
    if (failure) std::rethrow_exception(failure);
}

// Elements come out in order, buffered ones first, then the end.
TEST(AsyncStreamTest, DeliversInOrderThenEnds) {
    auto [stream, continuation] = AsyncStream<int>::make();
    std::vector<StreamTermination> reasons;
    continuation.onTermination([&](StreamTermination reason) { reasons.push_back(reason); });
    EXPECT_TRUE(continuation.yield(1));
    EXPECT_TRUE(continuation.yield(2));
    runCoroutine([&]() -> awaitable<void> {
        EXPECT_EQ(co_await stream.next(), 1);
        EXPECT_EQ(co_await stream.next(), 2);
        continuation.yield(3);
        continuation.finish();
        EXPECT_FALSE(continuation.yield(4));
        EXPECT_EQ(co_await stream.next(), 3);
        EXPECT_EQ(co_await stream.next(), std::nullopt);
        EXPECT_EQ(co_await stream.next(), std::nullopt);
    });
    EXPECT_EQ(reasons, std::vector{StreamTermination::finished});
}

// A finish error comes after the buffered elements, once.
TEST(AsyncStreamTest, FinishErrorAfterBufferedElements) {
    auto [stream, continuation] = AsyncStream<std::string>::make();
    continuation.yield("a");
    continuation.finish(std::make_exception_ptr(std::runtime_error("exit 3")));
    runCoroutine([&]() -> awaitable<void> {
        EXPECT_EQ(co_await stream.next(), "a");
        bool threw = false;
        try {
            (void)co_await stream.next();
        } catch (const std::runtime_error& error) {
            threw = std::string(error.what()) == "exit 3";
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(co_await stream.next(), std::nullopt);
    });
}

// Dropping the consumer terminates the stream as cancelled; the producer learns it.
TEST(AsyncStreamTest, DroppingTheConsumerCancels) {
    std::optional<AsyncStream<int>::Continuation> continuation;
    std::vector<StreamTermination> reasons;
    {
        auto made = AsyncStream<int>::make();
        continuation.emplace(made.second);
        continuation->onTermination([&](StreamTermination reason) { reasons.push_back(reason); });
        continuation->yield(1);
    }
    EXPECT_EQ(reasons, std::vector{StreamTermination::cancelled});
    EXPECT_TRUE(continuation->isTerminated());
    EXPECT_FALSE(continuation->yield(2));
}

// Dropping every copy of the producer finishes the stream, so the consumer does not hang.
TEST(AsyncStreamTest, DroppingTheProducerFinishes) {
    auto made = AsyncStream<int>::make();
    AsyncStream<int> stream = std::move(made.first);
    {
        auto continuation = std::move(made.second);
        auto copy = continuation;
        copy.yield(5);
    }
    runCoroutine([&]() -> awaitable<void> {
        EXPECT_EQ(co_await stream.next(), 5);
        EXPECT_EQ(co_await stream.next(), std::nullopt);
    });
}

// A consumer waiting on a strand is woken by a plain thread, and run() waits for it.
TEST(AsyncStreamTest, ProducerOnAnotherThread) {
    auto [stream, continuation] = AsyncStream<int>::make();
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    long sum = 0;
    int count = 0;
    boost::asio::co_spawn(
        strand,
        [&]() -> awaitable<void> {
            while (auto element = co_await stream.next()) {
                EXPECT_TRUE(strand.running_in_this_thread());
                sum += *element;
                ++count;
            }
        },
        [](std::exception_ptr error) { ASSERT_FALSE(error); });
    std::thread producer([continuation] {
        std::this_thread::sleep_for(20ms);
        for (int i = 1; i <= 10000; ++i) continuation.yield(i);
        continuation.finish();
    });
    io.run();  // returns only once the consumer has seen the end
    producer.join();
    EXPECT_EQ(count, 10000);
    EXPECT_EQ(sum, 10000L * 10001 / 2);
}

// A next() that loses a race against a timer terminates the stream as cancelled.
TEST(AsyncStreamTest, CancelledNextTerminates) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [stream, continuation] = AsyncStream<int>::make();
    std::vector<StreamTermination> reasons;
    continuation.onTermination([&](StreamTermination reason) { reasons.push_back(reason); });
    runCoroutine([&]() -> awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 10ms);
        auto winner = co_await (stream.next() || timer.async_wait(use_awaitable));
        EXPECT_EQ(winner.index(), 1U);
    });
    EXPECT_EQ(reasons, std::vector{StreamTermination::cancelled});
    EXPECT_FALSE(continuation.yield(1));
}

// A cancellation that arrives after an element has already woken the consumer, but before
// it runs, still ends the wait as cancelled: the element is not handed to a consumer that
// has stopped while the stream goes on without it.
TEST(AsyncStreamTest, CancellationRacingAWakeUp) {
    boost::asio::io_context io;
    auto [stream, continuation] = AsyncStream<int>::make();
    std::vector<StreamTermination> reasons;
    continuation.onTermination([&](StreamTermination reason) { reasons.push_back(reason); });
    boost::asio::cancellation_signal signal;
    std::optional<int> received;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(
        io, [&]() -> awaitable<void> { received = co_await stream.next(); },
        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
            failure = error;
            done = true;
        }));
    io.poll();  // the consumer now waits
    boost::asio::post(io, [&] {
        continuation.yield(1);  // the wake-up is posted...
        signal.emit(boost::asio::cancellation_type::terminal);  // ...and the cancellation comes before it runs
    });
    io.run();
    ASSERT_TRUE(done);
    EXPECT_EQ(received, std::nullopt);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
    EXPECT_EQ(reasons, std::vector{StreamTermination::cancelled});
    EXPECT_FALSE(continuation.yield(2));
}

// A second coroutine waiting on the same one-shot while another waits is a misuse that
// fails in that coroutine; it never escapes the io_context, and the first waiter goes on.
TEST(AsyncStreamTest, SecondWaiterFailsInItsOwnCoroutine) {
    boost::asio::io_context io;
    OneShot<int> shot;
    std::vector<std::string> outcomes;
    for (int i = 0; i < 2; ++i) {
        boost::asio::co_spawn(
            io, [shot, &outcomes]() -> awaitable<void> { outcomes.push_back(std::to_string(co_await shot.value())); },
            [&](std::exception_ptr error) {
                if (!error) return;
                try {
                    std::rethrow_exception(error);
                } catch (const std::logic_error&) {
                    outcomes.emplace_back("misuse");
                }
            });
    }
    EXPECT_NO_THROW(io.poll());
    shot.resume(3);
    EXPECT_NO_THROW(io.run());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"misuse", "3"}));
}

// The first outcome wins; later ones are dropped, and every reader sees the same.
TEST(AsyncStreamTest, OneShotResumesOnce) {
    OneShot<std::string> shot;
    EXPECT_FALSE(shot.isResolved());
    std::thread resumer([shot] {
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(shot.resume("first"));
    });
    runCoroutine([&]() -> awaitable<void> {
        EXPECT_EQ(co_await shot.value(), "first");
        EXPECT_FALSE(shot.resume("second"));
        EXPECT_FALSE(shot.fail(std::make_exception_ptr(std::runtime_error("late"))));
        EXPECT_EQ(co_await shot.value(), "first");
    });
    resumer.join();
}

// A failed one-shot throws its error; a cancelled wait leaves it usable.
TEST(AsyncStreamTest, OneShotFailureAndCancellation) {
    using namespace boost::asio::experimental::awaitable_operators;
    OneShot<void> shot;
    runCoroutine([&]() -> awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 10ms);
        auto winner = co_await (shot.value() || timer.async_wait(use_awaitable));
        EXPECT_EQ(winner.index(), 1U);
        shot.fail(std::make_exception_ptr(std::logic_error("no")));
        EXPECT_THROW(co_await shot.value(), std::logic_error);
    });
}

}  // namespace
}  // namespace kelo::platform
