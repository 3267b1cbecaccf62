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
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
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

// A default-constructed stream is an ended one, so a coroutine making a stream can be
// spawned with use_future (whose failure path needs a default value).
TEST(AsyncStreamTest, DefaultConstructedStreamIsEnded) {
    AsyncStream<int> placeholder;
    placeholder.cancel();
    runCoroutine([&]() -> awaitable<void> {
        EXPECT_EQ(co_await placeholder.next(), std::nullopt);
        EXPECT_EQ(co_await placeholder.next(), std::nullopt);
    });

    boost::asio::io_context io;
    auto made = boost::asio::co_spawn(
        io,
        []() -> awaitable<AsyncStream<int>> {
            auto [stream, continuation] = AsyncStream<int>::make();
            continuation.yield(7);
            co_return std::move(stream);
        },
        boost::asio::use_future);
    io.run();
    AsyncStream<int> stream = made.get();
    runCoroutine([&]() -> awaitable<void> {
        EXPECT_EQ(co_await stream.next(), 7);
        EXPECT_EQ(co_await stream.next(), std::nullopt);
    });
}

/// Ten elements of cost 10 buffered, then drained(limit).
struct DrainCase {
    StreamBacklog limit;
    /// How many elements the consumer takes before the producer goes on.
    std::size_t takenBeforeRelease;
};

// drained() holds the producer until the consumer has brought the backlog down to the
// limit, in count and in cost; the elements all arrive, in order, none dropped.
TEST(AsyncStreamTest, DrainedHoldsTheProducerUntilTheConsumerCatchesUp) {
    const std::vector<DrainCase> cases = {
        {{5, 1000}, 5},   // by count: 10 buffered, down to 5
        {{100, 30}, 7},   // by cost: 100 buffered, down to 30
        {{10, 100}, 0},   // already within: at once
        {{0, 0}, 10},     // everything taken
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit.count) + " / " + std::to_string(c.limit.cost));
        boost::asio::io_context io;
        auto made = AsyncStream<int>::make();
        AsyncStream<int>& stream = made.first;
        const AsyncStream<int>::Continuation producer = made.second;
        std::size_t takenWhenReleased = 0;
        std::size_t taken = 0;
        bool released = false;
        boost::asio::co_spawn(
            io,
            [&, producer]() -> awaitable<void> {
                for (int i = 0; i < 10; ++i) producer.yield(i, 10);
                EXPECT_EQ(producer.backlog().count, 10U);
                EXPECT_EQ(producer.backlog().cost, 100U);
                co_await producer.drained(c.limit);
                released = true;
                takenWhenReleased = taken;
                producer.yield(10, 10);
                producer.finish();
            },
            [](std::exception_ptr error) { EXPECT_FALSE(error); });
        boost::asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
                int expected = 0;
                while (auto element = co_await stream.next()) {
                    EXPECT_EQ(*element, expected++);
                    ++taken;
                    // Give the producer every chance to go on too early.
                    pause.expires_after(1ms);
                    co_await pause.async_wait(use_awaitable);
                }
                EXPECT_EQ(expected, 11);
            },
            [](std::exception_ptr error) { EXPECT_FALSE(error); });
        io.run();
        EXPECT_TRUE(released);
        EXPECT_EQ(takenWhenReleased, c.takenBeforeRelease);
    }
}

// A producer waiting in drained() is let go when the consumer stops, and ends at once when
// its own coroutine is cancelled.
TEST(AsyncStreamTest, DrainedEndsWhenEitherSideStops) {
    for (const bool consumerStops : {true, false}) {
        SCOPED_TRACE(consumerStops ? "consumer stops" : "producer cancelled");
        boost::asio::io_context io;
        auto made = AsyncStream<int>::make();
        std::optional<AsyncStream<int>> stream(std::move(made.first));
        const auto continuation = made.second;
        boost::asio::cancellation_signal signal;
        std::exception_ptr failure;
        bool done = false;
        boost::asio::co_spawn(
            io,
            [continuation]() -> awaitable<void> {
                continuation.yield(1, 0);
                co_await continuation.drained({0, 0});
            },
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
                failure = error;
                done = true;
            }));
        io.poll();
        EXPECT_FALSE(done);
        if (consumerStops) {
            stream.reset();
        } else {
            signal.emit(boost::asio::cancellation_type::terminal);
        }
        io.run();
        ASSERT_TRUE(done);
        EXPECT_EQ(failure != nullptr, !consumerStops);
        // The producer may wait again after a cancelled wait.
        if (!consumerStops) {
            stream->cancel();
            runCoroutine([&]() -> awaitable<void> { co_await continuation.drained({0, 0}); });
        }
    }
}

// Destroying the io_context while a coroutine waits frees the coroutine and what it holds,
// also when it holds the only reference to what it waits on.
TEST(AsyncStreamTest, TeardownFreesWaitingCoroutines) {
    using Wait = std::function<awaitable<void>()>;
    const std::vector<std::pair<std::string, std::function<Wait()>>> cases = {
        {"stream next", [] {
             auto made = std::make_shared<std::pair<AsyncStream<int>, AsyncStream<int>::Continuation>>(
                 AsyncStream<int>::make());
             return Wait([made]() -> awaitable<void> { (void)co_await made->first.next(); });
         }},
        {"one-shot value", [] {
             OneShot<int> shot;
             return Wait([shot]() -> awaitable<void> { (void)co_await shot.value(); });
         }},
        {"producer drained", [] {
             auto made = std::make_shared<std::pair<AsyncStream<int>, AsyncStream<int>::Continuation>>(
                 AsyncStream<int>::make());
             made->second.yield(1);
             return Wait([made]() -> awaitable<void> { co_await made->second.drained({0, 0}); });
         }},
    };
    for (const auto& [name, makeWait] : cases) {
        SCOPED_TRACE(name);
        auto sentinel = std::make_shared<int>(0);
        std::weak_ptr<int> watched = sentinel;
        {
            auto io = std::make_unique<boost::asio::io_context>();
            boost::asio::co_spawn(
                *io,
                [sentinel = std::move(sentinel), wait = makeWait()]() -> awaitable<void> { co_await wait(); },
                [](std::exception_ptr) {});
            io->poll();
            EXPECT_FALSE(watched.expired());
        }
        EXPECT_TRUE(watched.expired()) << "the waiting coroutine outlived its io_context";
    }
}

}  // namespace
}  // namespace kelo::platform
