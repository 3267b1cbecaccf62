// spawnCancellable: the signal cancels the task, and lives as long as the spawned work, also
// when the caller has let it go; on four threads, emits racing the work's completion.
#include "kelo/platform/SpawnCancellable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;
using namespace std::chrono_literals;

TEST(SpawnCancellable, CancellingAndTheSignalsLifetime) {
    asio::io_context io;
    const Strand strand = asio::make_strand(io);

    // An emit on the strand ends the task's wait.
    std::optional<boost::system::error_code> waited;
    const auto signal = platform::spawnCancellable(strand, [&]() -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        waited = error;
    });
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });

    // A signal that the caller let go at once lives while the work runs, and goes after it.
    std::weak_ptr<asio::cancellation_signal> watched;
    watched = platform::spawnCancellable(strand, [&]() -> awaitable<void> {
        for (int step = 0; step < 3; ++step) {
            auto yielding = asio::post(strand, asio::use_awaitable);
            co_await std::move(yielding);
            EXPECT_FALSE(watched.expired()) << "the work outlived its signal";
        }
    });

    // Bounded: a task that the emit missed would wait for an hour.
    io.run_for(1min);
    ASSERT_TRUE(waited) << "the emit did not reach the task";
    EXPECT_EQ(*waited, asio::error::operation_aborted);
    EXPECT_TRUE(watched.expired()) << "the signal outlived the work";
    EXPECT_EQ(signal.use_count(), 1) << "the signal outlived the work";
}

// Tasks spawned from outside the io_context's threads, on strands of an io_context run by four
// threads, race an emit that holds the last reference to their signal. Half of them end before
// they suspend, so that co_spawn resumes them once more before their completion handler; the
// others wait a moment, so that the emit lands while they wait or as they complete. Every task
// ends once, and nothing touches freed memory (run under AddressSanitizer and ThreadSanitizer).
TEST(SpawnCancellableThreaded, EmitsRacingCompletions) {
    constexpr int tasks = 4000;
    asio::io_context io(4);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    std::atomic<int> ended{0};
    for (int task = 0; task < tasks; ++task) {
        const Strand strand = asio::make_strand(io);
        auto signal = platform::spawnCancellable(strand, [&ended, task]() -> awaitable<void> {
            if (task % 2 == 1) {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(task % 50));
                const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)error;
            }
            ++ended;
        });
        asio::post(strand, [signal = std::move(signal)] { signal->emit(asio::cancellation_type::terminal); });
    }
    work.reset();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ended.load(), tasks);
}

}  // namespace
}  // namespace kelo
