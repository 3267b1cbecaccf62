// The process channel on an io_context run by four threads: its handlers, its owner's strand,
// the consumer and the release each on a thread of their own.
#include "kelo/runtime/AgentProcessChannel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Output = platform::AsyncStream<AgentProcessOutput>;

// What a consumer saw: the lines in order, then the exit status if one came.
struct Reading {
    std::vector<std::string> lines;
    std::optional<int> status;
    std::exception_ptr failure;
};

class AgentProcessChannelThreaded : public ::testing::Test {
protected:
    AgentProcessChannelThreaded() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { context.run(); });
    }

    ~AgentProcessChannelThreaded() override {
        work.reset();
        for (auto& thread : threads) thread.join();
    }

    std::unique_ptr<AgentProcessChannel> script(const std::string& text) {
        // A short grace: a stopped child is reaped only once its group has had it.
        return std::make_unique<AgentProcessChannel>(strand, "/bin/sh", std::vector<std::string>{"-c", text}, "/",
                                                     Environment{{"PATH", "/usr/bin:/bin"}}, 300ms);
    }

    // Starts the channel on its strand, as its owner would.
    void start(AgentProcessChannel& channel) {
        std::promise<void> started;
        asio::post(strand, [&] {
            try {
                channel.start();
                started.set_value();
            } catch (...) {
                started.set_exception(std::current_exception());
            }
        });
        started.get_future().get();
    }

    // Reads `output` to its end on the io_context (not on the channel's strand); `progress`
    // counts the lines as they come.
    std::future<Reading> consume(Output output, std::atomic<int>* progress = nullptr) {
        auto reading = std::make_shared<std::promise<Reading>>();
        auto result = reading->get_future();
        asio::co_spawn(
            context,
            [stream = std::move(output), progress]() mutable -> asio::awaitable<Reading> {
                Reading seen;
                while (auto item = co_await stream.next()) {
                    if (item->kind == AgentProcessOutput::Case::exited) {
                        seen.status = item->status;
                    } else {
                        seen.lines.push_back(std::move(item->bytes));
                        if (progress) progress->fetch_add(1);
                    }
                }
                co_return seen;
            },
            [reading](std::exception_ptr error, Reading seen) {
                seen.failure = error;
                reading->set_value(std::move(seen));
            });
        return result;
    }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(context);
    std::vector<std::thread> threads;
};

// Many lines out and many messages in, with handlers spread over four threads and another
// thread asking whether the child runs: every line arrives once and in order, every message
// whole and in the order it was sent, then exactly one exit.
TEST_F(AgentProcessChannelThreaded, ManyLinesAndSends) {
    constexpr int lineCount = 20000;
    auto counting = script("seq 1 " + std::to_string(lineCount));
    auto counted = consume(counting->output());
    start(*counting);

    constexpr int messageCount = 500;
    auto echo = script("exec cat");
    auto echoed = consume(echo->output());
    start(*echo);
    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    std::promise<void> allSent;
    for (int i = 0; i < messageCount; ++i) {
        asio::co_spawn(strand, echo->send(RuntimeJSON::Object{{"n", i}, {"pad", std::string(1000, 'p')}}),
                       [&](std::exception_ptr error) {
                           if (error) failed.fetch_add(1);
                           if (sent.fetch_add(1) + 1 == messageCount) allSent.set_value();
                       });
    }
    while (sent.load() < messageCount && echo->running()) std::this_thread::sleep_for(1ms);  // from another thread
    ASSERT_EQ(allSent.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(failed.load(), 0);
    asio::post(strand, [&] { echo->closeInput(); });

    ASSERT_EQ(counted.wait_for(20s), std::future_status::ready);
    const Reading lines = counted.get();
    EXPECT_FALSE(lines.failure);
    ASSERT_EQ(lines.lines.size(), static_cast<std::size_t>(lineCount));
    for (int i = 0; i < lineCount; ++i) ASSERT_EQ(lines.lines[i], std::to_string(i + 1)) << i;
    EXPECT_EQ(lines.status, 0);

    ASSERT_EQ(echoed.wait_for(20s), std::future_status::ready);
    const Reading messages = echoed.get();
    EXPECT_FALSE(messages.failure);
    ASSERT_EQ(messages.lines.size(), static_cast<std::size_t>(messageCount));
    for (int i = 0; i < messageCount; ++i) {
        ASSERT_EQ(messages.lines[i].substr(0, 5 + std::to_string(i).size() + 1), "{\"n\":" + std::to_string(i) + ",")
            << i;
    }
    EXPECT_EQ(messages.status, 0);
}

// The consumer holds the stream, the owner holds the channel: releasing the channel on one
// thread while the consumer reads on another ends the stream cleanly after what was
// buffered, and the child is terminated and reaped.
TEST_F(AgentProcessChannelThreaded, ReleasedWhileConsumerReads) {
    for (int round = 0; round < 10; ++round) {
        auto channel = script("echo $$; while :; do echo line; done");
        std::atomic<int> progress{0};
        auto reading = consume(channel->output(), &progress);
        start(*channel);
        while (progress.load() < 100 + round * 50) std::this_thread::yield();
        channel.reset();

        ASSERT_EQ(reading.wait_for(20s), std::future_status::ready) << round;
        const Reading seen = reading.get();
        EXPECT_FALSE(seen.failure) << round;
        EXPECT_FALSE(seen.status) << round;  // released first: no exit element
        ASSERT_FALSE(seen.lines.empty());
        const pid_t pid = std::stoi(seen.lines.front());
        for (std::size_t i = 1; i < seen.lines.size(); ++i) ASSERT_EQ(seen.lines[i], "line") << round;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(::kill(pid, 0) != 0 && errno == ESRCH) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "child " << pid << " not reaped";
    }
}

// Interrupts, terminations, exit waits and releases from other threads while the child
// runs: the stream still ends with exactly one exit element or, once released, without.
TEST_F(AgentProcessChannelThreaded, SignalsAndExitWaitFromOtherThreads) {
    for (int round = 0; round < 10; ++round) {
        auto channel = script("trap 'exit 7' INT; echo ready; while :; do echo tick; sleep 0.001; done");
        std::atomic<int> progress{0};
        auto reading = consume(channel->output(), &progress);
        start(*channel);
        while (progress.load() < 1) std::this_thread::yield();

        std::promise<std::optional<bool>> waited;
        asio::co_spawn(strand, channel->waitForExit(20s), [&](std::exception_ptr error, bool exited) {
            waited.set_value(error ? std::nullopt : std::optional<bool>(exited));
        });
        std::thread interrupter([&] { channel->interrupt(); });
        std::thread asker([&] {
            for (int i = 0; i < 100; ++i) (void)channel->running();
        });
        interrupter.join();
        asker.join();
        auto waitedFuture = waited.get_future();
        ASSERT_EQ(waitedFuture.wait_for(20s), std::future_status::ready) << round;
        EXPECT_EQ(waitedFuture.get(), true) << round;
        channel->terminate();  // gone already: nothing happens
        ASSERT_EQ(reading.wait_for(20s), std::future_status::ready) << round;
        const Reading seen = reading.get();
        EXPECT_FALSE(seen.failure) << round;
        EXPECT_EQ(seen.status, 7) << round;
        EXPECT_FALSE(channel->running()) << round;
    }
}

}  // namespace
}  // namespace kelo
