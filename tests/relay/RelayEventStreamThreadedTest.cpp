// RelayClient::events on one io_context run by four threads: the stream task, its pings,
// the client's strand and the consumer all land on different threads.
#include "kelo/relay/RelayClient.hpp"

#include "fakes/FakeRelay.hpp"
#include "kelo/models/RelayEvent.hpp"
#include "kelo/platform/AsyncStream.hpp"
#include "kelo/platform/OneShot.hpp"
#include "kelo/relay/RelayError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using boost::asio::awaitable;
using std::chrono::milliseconds;
using test::FakeRelay;
using test::FakeResponse;

/// The events `first` to `last` (none when `last` < `first`) as one answer of "/v1/events".
std::string batchJSON(std::int64_t first, std::int64_t last, std::int64_t cursor) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
    return FakeRelay::eventBatchJSON(ids, std::to_string(cursor));
}

/// What the consumer saw, published when it stopped.
struct Outcome {
    std::vector<std::int64_t> ids;
    std::exception_ptr error;
    bool ended = false;
};

/// Takes events until one with `lastID` (then drops the stream) or the end; after the
/// first event it waits for `gate`, when given. `taken`, when given, counts the events taken.
awaitable<void> consume(platform::AsyncStream<RelayEvent> stream, std::int64_t lastID,
                        std::shared_ptr<std::promise<Outcome>> done,
                        std::optional<platform::OneShot<void>> gate = std::nullopt,
                        std::shared_ptr<std::atomic<std::size_t>> taken = nullptr) {
    Outcome outcome;
    for (;;) {
        std::optional<RelayEvent> next;
        try {
            auto waiting = stream.next();
            next = co_await std::move(waiting);
        } catch (...) {
            outcome.error = std::current_exception();
            break;
        }
        if (!next) {
            outcome.ended = true;
            break;
        }
        outcome.ids.push_back(next->id);
        if (taken) ++*taken;
        if (gate && outcome.ids.size() == 1) {
            auto waiting = gate->value();
            co_await std::move(waiting);
        }
        if (next->id >= lastID) break;
    }
    stream.cancel();
    done->set_value(std::move(outcome));
}

class RelayEventStreamThreaded : public ::testing::Test {
protected:
    RelayEventStreamThreaded() {
        settings.retryDelay = milliseconds(10);
        // Pings race the receive loop on the same socket. Two intervals without a byte count
        // as a silent relay: long enough for a loaded machine to answer a ping in.
        settings.pingInterval = milliseconds(200);
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }

    ~RelayEventStreamThreaded() override {
        client.reset();
        work.reset();
        // A failed test may leave its stream retrying for ever: stop the io_context after a
        // while rather than hang until the test runner's timeout.
        std::atomic<bool> joined{false};
        std::thread watchdog([this, &joined] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!joined && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
            if (!joined) io.stop();
        });
        for (auto& thread : threads) thread.join();
        joined = true;
        watchdog.join();
    }

    /// Starts a consumer on the io_context; its outcome arrives through the future.
    std::future<Outcome> startConsumer(std::int64_t lastID, std::optional<platform::OneShot<void>> gate = std::nullopt,
                                       std::shared_ptr<std::atomic<std::size_t>> taken = nullptr) {
        auto done = std::make_shared<std::promise<Outcome>>();
        auto future = done->get_future();
        boost::asio::co_spawn(io, consume(client->events(0, settings), lastID, done, std::move(gate), std::move(taken)),
                              [](std::exception_ptr) {});
        return future;
    }

    /// Waits until `value()` has not changed for half a second (20 seconds at most).
    static std::size_t waitUntilSettled(const std::function<std::size_t()>& value) {
        std::size_t last = value();
        auto changed = std::chrono::steady_clock::now();
        const auto deadline = changed + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() - changed < milliseconds(500) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
            if (const std::size_t now = value(); now != last) {
                last = now;
                changed = std::chrono::steady_clock::now();
            }
        }
        return last;
    }

    FakeRelay relay;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    RelayClient::EventStreamSettings settings;
    std::shared_ptr<RelayClient> client =
        RelayClient::make(io.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(), "token-1");
};

// Events from two sockets and a catch-up in between, with repeats on every side, reach the
// consumer once each and in order.
TEST_F(RelayEventStreamThreaded, EventsAcrossAReconnectArriveOnceInOrder) {
    std::atomic<int> catchUps{0};
    relay.handle("GET", "/v1/events", [&](const test::RecordedRequest&) {
        return FakeResponse::json(++catchUps == 1 ? batchJSON(1, 0, 0) : batchJSON(450, 600, 600));
    });
    auto outcome = startConsumer(1000);
    ASSERT_TRUE(relay.waitUntil([&] { return relay.webSocketCount() == 1; }));
    relay.pushGenerated(500, [](std::size_t i) { return FakeRelay::eventJSON(static_cast<std::int64_t>(i) + 1); });
    ASSERT_TRUE(relay.waitUntil([&] { return relay.pushedCount() >= 500; }));
    relay.closeWebSockets(1000);
    ASSERT_TRUE(relay.waitUntil([&] { return relay.webSocketCount() == 2; }));
    relay.pushGenerated(800, [](std::size_t i) { return FakeRelay::eventJSON(static_cast<std::int64_t>(i) + 201); });
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Outcome seen = outcome.get();
    ASSERT_EQ(seen.ids.size(), 1000U);
    for (std::size_t i = 0; i < seen.ids.size(); ++i) ASSERT_EQ(seen.ids[i], static_cast<std::int64_t>(i) + 1);
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; }));
}

// The consumer stopping in the middle of a flood: the socket closes with 1001, the task ends
// and lets go of the client.
TEST_F(RelayEventStreamThreaded, ConsumerStoppingDuringAFlood) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON(1, 0, 0)));
    auto outcome = startConsumer(100);
    ASSERT_TRUE(relay.waitUntil([&] { return relay.webSocketCount() == 1; }));
    relay.pushGenerated(100000, [](std::size_t i) { return FakeRelay::eventJSON(static_cast<std::int64_t>(i) + 1); });
    std::weak_ptr<RelayClient> weak = client;
    client.reset();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(outcome.get().ids.size(), 100U);
    EXPECT_TRUE(relay.waitUntil([&] { return weak.expired(); })) << "the stream kept its client";
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; }));
    const auto codes = relay.webSocketCloseCodes();
    EXPECT_EQ(codes, std::vector<std::uint16_t>{1001});
}

// Clearing the token from another coroutine while events flow ends the stream with signedOut
// once the socket goes.
TEST_F(RelayEventStreamThreaded, TokenClearedWhileEventsFlow) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON(1, 0, 0)));
    auto outcome = startConsumer(1000000);
    ASSERT_TRUE(relay.waitUntil([&] { return relay.webSocketCount() == 1; }));
    relay.pushGenerated(300, [](std::size_t i) { return FakeRelay::eventJSON(static_cast<std::int64_t>(i) + 1); });
    std::promise<void> cleared;
    boost::asio::co_spawn(io, client->setAccessToken(std::nullopt), [&](std::exception_ptr) { cleared.set_value(); });
    cleared.get_future().wait();
    ASSERT_TRUE(relay.waitUntil([&] { return relay.pushedCount() >= 300; }));
    relay.closeWebSockets(1000);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Outcome seen = outcome.get();
    EXPECT_EQ(seen.ids.size(), 300U);
    ASSERT_TRUE(seen.error);
    try {
        std::rethrow_exception(seen.error);
    } catch (const RelayError& error) {
        EXPECT_EQ(error, RelayError::signedOut());
    } catch (...) {
        ADD_FAILURE() << "not a RelayError";
    }
}

// A consumer stuck after its first event holds a flooding relay back; reading on, it gets
// every event once and in order.
TEST_F(RelayEventStreamThreaded, SlowConsumerHoldsTheRelayBack) {
    constexpr std::size_t flood = 20000;
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON(1, 0, 0)));
    platform::OneShot<void> gate;
    auto outcome = startConsumer(flood, gate);
    ASSERT_TRUE(relay.waitUntil([&] { return relay.webSocketCount() == 1; }));
    relay.pushGenerated(flood, [](std::size_t i) {
        return FakeRelay::eventJSON(static_cast<std::int64_t>(i) + 1, std::string(2000, 'x'));
    });
    EXPECT_LT(waitUntilSettled([&] { return relay.pushedCount(); }), flood / 2) << "the relay was not held back";
    gate.resume();
    // 40 MB through the sanitizers on a loaded machine can take a while; a pass ends sooner.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const Outcome seen = outcome.get();
    ASSERT_EQ(seen.ids.size(), flood);
    for (std::size_t i = 0; i < flood; ++i) ASSERT_EQ(seen.ids[i], static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(relay.webSocketCount(), 1U);
}

// A relay gone silent behind a stalled proxy is noticed after two ping intervals; the
// stream catches up and reconnects.
TEST_F(RelayEventStreamThreaded, SilentRelayIsNoticed) {
    test::FakeProxy proxy(relay.port());
    client = RelayClient::make(io.get_executor(), boost::urls::parse_uri(proxy.baseURL()).value(), "token-1");
    std::atomic<int> catchUps{0};
    relay.handle("GET", "/v1/events", [&](const test::RecordedRequest&) {
        // The next socket brings what the muted one lost; the consumer stops while the
        // stream receives, not while it connects.
        const bool first = ++catchUps == 1;
        if (!first) relay.greetWebSockets({{FakeRelay::eventJSON(12), false}});
        // A connection kept for reuse would be muted with the socket.
        FakeResponse response = FakeResponse::json(first ? batchJSON(1, 0, 10) : batchJSON(11, 11, 11));
        response.close = true;
        return response;
    });
    relay.greetWebSockets({{FakeRelay::eventJSON(11), false}});
    auto taken = std::make_shared<std::atomic<std::size_t>>(0);
    auto outcome = startConsumer(12, std::nullopt, taken);
    // Muted once the consumer has the first event: the relay's greeting may still sit in the
    // proxy before that, with the socket's opening unfinished (bounded only by its 60 s).
    ASSERT_TRUE(relay.waitUntil([&] { return taken->load() == 1; }));
    proxy.muteOpenConnections();
    relay.push({FakeRelay::eventJSON(12), false});
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "catch-ups " << catchUps.load() << ", sockets " << relay.webSocketCount() << ", pushed " << relay.pushedCount();
    EXPECT_EQ(outcome.get().ids, (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(catchUps.load(), 2);
}

// Consumers, each on a strand of its own, stop their streams a moment after opening them, while
// the stream catches up or connects: the cancellation crosses onto the client's strand as the
// catch-up or the socket's opening completes there. Every stream ends and lets go of the
// client, and nothing touches freed memory (run under AddressSanitizer).
TEST_F(RelayEventStreamThreaded, ConsumersStoppingWhileTheStreamCatchesUpOrConnects) {
    constexpr int consumers = 4;
    constexpr int rounds = 150;
    FakeResponse batch = FakeResponse::json(batchJSON(1, 2, 2));
    batch.delay = milliseconds(1);
    relay.respond("GET", "/v1/events", batch);
    std::atomic<int> stopped{0};
    std::vector<std::future<void>> done;
    for (int consumer = 0; consumer < consumers; ++consumer) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        auto body = [this, consumer, &stopped]() -> awaitable<void> {
            for (int round = 0; round < rounds; ++round) {
                auto stream = client->events(0, settings);
                if (round % 2 == 0) {
                    // Stopped on the first event: the stream is about to open its socket.
                    auto taking = stream.next();
                    co_await std::move(taking);
                } else {
                    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                                    std::chrono::microseconds((round * 389 + consumer * 97) % 2500));
                    auto waiting = pause.async_wait(boost::asio::use_awaitable);
                    co_await std::move(waiting);
                }
                stream.cancel();
                ++stopped;
            }
        };
        boost::asio::co_spawn(boost::asio::make_strand(io), std::move(body), [finished](std::exception_ptr) {
            finished->set_value();
        });
    }
    for (auto& future : done) ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(stopped.load(), consumers * rounds);
    std::weak_ptr<RelayClient> weak = client;
    client.reset();
    EXPECT_TRUE(relay.waitUntil([&] { return weak.expired(); })) << "a stream kept its client";
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; }));
}

// Consumers on strands of an io_context of their own (four threads) open streams and stop them
// at random points: at once, after a random pause, after the first event, or never. Opened from
// another io_context, a stream's task first runs a moment later on the client's threads, where
// it may find its consumer gone or its client let go (half the rounds drop a client of their
// own right after opening) and end before it has waited for anything: co_spawn then resumes the
// spawned work once more, after a queued cancel() may have let the task go. Streams also end by
// themselves: the relay closes every socket after opening it and answers every third catch-up
// with 401. Every stream ends, every client is let go, and nothing touches freed memory (run
// under AddressSanitizer).
TEST_F(RelayEventStreamThreaded, ConsumersStoppingAtRandomWhileStreamsEndByThemselves) {
    constexpr int consumers = 4;
    constexpr int rounds = 250;
    std::atomic<int> catchUps{0};
    relay.handle("GET", "/v1/events", [&](const test::RecordedRequest& request) {
        if (++catchUps % 3 == 0) return FakeResponse::json(R"({"error":{"message":"expired"}})", 401);
        // One new event after the cursor the stream asked from.
        const std::string query = request.query();
        const std::int64_t after = std::stoll(query.substr(query.find('=') + 1));
        return FakeResponse::json(batchJSON(after + 1, after + 1, after + 1));
    });
    relay.greetWebSockets({}, 1000);
    enum class Stop { atOnce, afterAPause, afterTheFirstEvent, never };
    std::mutex mutex;
    std::vector<std::weak_ptr<RelayClient>> dropped;
    std::atomic<int> endedBySignIn{0};
    boost::asio::io_context elsewhere;
    std::vector<std::future<void>> done;
    for (int consumer = 0; consumer < consumers; ++consumer) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        auto body = [&, consumer]() -> awaitable<void> {
            std::minstd_rand random(static_cast<std::uint32_t>(consumer) + 1);
            for (int round = 0; round < rounds; ++round) {
                const auto stop = static_cast<Stop>(random() % 4);
                const auto pause = std::chrono::microseconds(random() % 2000);
                const bool ownClient = random() % 2 == 0;
                std::shared_ptr<RelayClient> source = client;
                if (ownClient) {
                    source = RelayClient::make(io.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(),
                                               "token-1");
                    std::lock_guard lock(mutex);
                    dropped.push_back(source);
                }
                auto stream = source->events(0, settings);
                if (ownClient) source.reset();
                if (stop == Stop::afterAPause) {
                    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
                    auto waiting = timer.async_wait(boost::asio::use_awaitable);
                    co_await std::move(waiting);
                } else if (stop != Stop::atOnce) {
                    std::int64_t last = 0;
                    for (;;) {
                        std::optional<RelayEvent> event;
                        try {
                            auto taking = stream.next();
                            event = co_await std::move(taking);
                        } catch (const RelayError& error) {
                            EXPECT_EQ(error.status(), 401);
                            ++endedBySignIn;
                            break;
                        }
                        // Only a stream whose client went before its task ran ends quietly.
                        if (!event) {
                            EXPECT_TRUE(ownClient) << "the stream ended without an error";
                            break;
                        }
                        EXPECT_GT(event->id, last);
                        last = event->id;
                        if (stop == Stop::afterTheFirstEvent) break;
                    }
                }
                stream.cancel();
            }
        };
        boost::asio::co_spawn(boost::asio::make_strand(elsewhere), std::move(body),
                              [finished](std::exception_ptr failure) {
                                  EXPECT_FALSE(failure);
                                  finished->set_value();
                              });
    }
    std::vector<std::thread> consumerThreads;
    for (int i = 0; i < 4; ++i) consumerThreads.emplace_back([&elsewhere] { elsewhere.run(); });
    bool finishedAll = true;
    for (auto& future : done) {
        finishedAll = finishedAll && future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    if (!finishedAll) elsewhere.stop();
    for (auto& thread : consumerThreads) thread.join();
    ASSERT_TRUE(finishedAll) << "a consumer did not finish";
    EXPECT_GT(endedBySignIn.load(), 0);
    dropped.push_back(client);
    client.reset();
    EXPECT_TRUE(relay.waitUntil([&] {
        return std::all_of(dropped.begin(), dropped.end(), [](const auto& weak) { return weak.expired(); });
    })) << "a stream kept its client";
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; }));
}

// Destroying the io_context while the stream waits on its socket frees the stream task,
// its socket and its client.
TEST_F(RelayEventStreamThreaded, TeardownWhileReceivingFreesEverything) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON(1, 0, 10)));
    relay.greetWebSockets({{FakeRelay::eventJSON(11), false}});
    std::weak_ptr<RelayClient> weak;
    {
        boost::asio::io_context local;
        auto guard = boost::asio::make_work_guard(local);
        std::vector<std::thread> pool;
        for (int i = 0; i < 4; ++i) pool.emplace_back([&local] { local.run(); });
        auto owned = RelayClient::make(local.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(), "token-1");
        weak = owned;
        auto done = std::make_shared<std::promise<Outcome>>();
        boost::asio::co_spawn(local, consume(owned->events(0, settings), 12, done), [](std::exception_ptr) {});
        // No ASSERT before the threads are joined.
        EXPECT_TRUE(relay.waitUntil([&] { return relay.pushedCount() == 1; }));
        std::this_thread::sleep_for(milliseconds(100));
        // The running stream holds the client from here on.
        owned.reset();
        local.stop();
        for (auto& thread : pool) thread.join();
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired()) << "the stream task outlived its io_context";
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; })) << "the socket was not closed";
}

}  // namespace
}  // namespace kelo
