// RelayClient on an io_context run by 4 threads: calls from many coroutines, token changes
// between them, and the session invalidated while calls run (run under ThreadSanitizer in CI).
#include "kelo/relay/RelayClient.hpp"

#include "fakes/FakeRelay.hpp"
#include "support/AsyncTestSupport.hpp"
#include "kelo/models/RelayTask.hpp"
#include "kelo/platform/EphemeralNetworkSession.hpp"
#include "kelo/platform/HTTPSession.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

using boost::asio::awaitable;
using test::FakeRelay;
using test::FakeResponse;
using test::RecordedRequest;
using namespace std::chrono_literals;

constexpr int threadCount = 4;
constexpr int coroutineCount = 6;
constexpr int callsEach = 20;

FakeResponse taskAnswer(const std::string& id, const std::string& status) {
    return FakeResponse::json(R"({"task":)" + FakeRelay::taskJSON(id, status) + "}");
}

/// Reads and reports progress on task `id` in turn, and counts the answers about that task.
awaitable<void> callInTurn(std::shared_ptr<RelayClient> client, std::string id, std::atomic<int>& matched) {
    for (int index = 0; index < callsEach; ++index) {
        auto call = index % 2 == 0 ? client->task(id) : client->progress(id, "claim", "step", false);
        const RelayTask task = co_await std::move(call);
        if (task.id == id) ++matched;
    }
}

/// Sets the tokens "token-1" to "token-<callsEach>", one after another.
awaitable<void> changeTokens(std::shared_ptr<RelayClient> client) {
    for (int index = 1; index <= callsEach; ++index) {
        auto setting = client->setAccessToken("token-" + std::to_string(index));
        co_await std::move(setting);
    }
}

/// Reads the task "slow" until a call fails.
awaitable<void> callUntilFailure(std::shared_ptr<RelayClient> client) {
    for (;;) {
        auto call = client->task("slow");
        co_await std::move(call);
    }
}

class RelayClientThreaded : public ::testing::Test {
protected:
    RelayClientThreaded() {
        for (int caller = 0; caller < coroutineCount; ++caller) {
            const std::string id = "t" + std::to_string(caller);
            relay.respond("GET", "/v1/tasks/" + id, taskAnswer(id, "running"));
            relay.respond("POST", "/v1/tasks/" + id + "/progress", taskAnswer(id, "running"));
        }
    }

    std::shared_ptr<RelayClient> makeClient(std::shared_ptr<platform::HTTPSession> session = nullptr) {
        return RelayClient::make(io.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(), "token-0",
                                 std::move(session));
    }

    FakeRelay relay;
    boost::asio::io_context io{threadCount};
};

// Coroutines on four threads call one client at once while another changes its token: every
// call gets its own task back, every request carries one whole token that was set, and the
// calls share kept-alive connections.
TEST_F(RelayClientThreaded, CallsFromManyCoroutines) {
    const auto client = makeClient();
    test::Failures failures;
    std::atomic<int> matched{0};
    for (int caller = 0; caller < coroutineCount; ++caller) {
        boost::asio::co_spawn(io, callInTurn(client, "t" + std::to_string(caller), matched), failures.handler());
    }
    boost::asio::co_spawn(io, changeTokens(client), failures.handler());
    test::runOnThreads(io, threadCount);
    EXPECT_EQ(failures.texts(), std::vector<std::string>{});
    EXPECT_EQ(matched.load(), coroutineCount * callsEach);
    std::set<std::string> tokens;
    for (int index = 0; index <= callsEach; ++index) tokens.insert("Bearer token-" + std::to_string(index));
    const auto requests = relay.requests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(coroutineCount * callsEach));
    for (const RecordedRequest& request : requests)
        EXPECT_EQ(tokens.count(request.header("Authorization").value_or("")), 1u) << request.target;
    EXPECT_LE(relay.connectionCount(), static_cast<std::size_t>(coroutineCount));
}

// The caller's session invalidated from a thread of its own while calls run: every call ends
// with operation_aborted and nothing hangs; the client itself goes once the calls are done.
TEST_F(RelayClientThreaded, SessionInvalidatedWhileCallsRun) {
    FakeResponse slow = taskAnswer("slow", "running");
    slow.delay = 20ms;
    relay.respond("GET", "/v1/tasks/slow", slow);
    const auto session = platform::EphemeralNetworkSession::make(io.get_executor());
    auto client = makeClient(session);
    const std::weak_ptr<RelayClient> watched = client;
    std::atomic<int> aborted{0};
    std::atomic<int> otherwise{0};
    for (int caller = 0; caller < coroutineCount; ++caller) {
        boost::asio::co_spawn(io, callUntilFailure(client), [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& thrown) {
                ++(thrown.code() == boost::asio::error::operation_aborted ? aborted : otherwise);
            } catch (...) {
                ++otherwise;
            }
        });
    }
    client.reset();
    std::thread invalidator([&] {
        EXPECT_TRUE(relay.waitForRequests(3 * coroutineCount));
        session->invalidate();
    });
    test::runOnThreads(io, threadCount);
    invalidator.join();
    EXPECT_EQ(aborted.load(), coroutineCount);
    EXPECT_EQ(otherwise.load(), 0);
    EXPECT_TRUE(watched.expired());
}

// Callers, each on a strand of its own, race calls against timeouts of about the answer's
// time, so that a cancellation crosses onto the client's strand and the session's as the
// answer comes in. Every round ends once and nothing touches freed memory (run under
// AddressSanitizer); the client still answers afterwards.
TEST_F(RelayClientThreaded, CallsRacedAgainstTimeouts) {
    constexpr int rounds = 150;
    FakeResponse quick = taskAnswer("quick", "running");
    quick.delay = 1ms;
    relay.respond("GET", "/v1/tasks/quick", quick);
    const auto client = makeClient();
    test::Failures failures;
    std::atomic<int> answered{0};
    std::atomic<int> timedOut{0};
    for (int caller = 0; caller < coroutineCount; ++caller) {
        auto body = [&, client, caller]() -> awaitable<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            for (int round = 0; round < rounds; ++round) {
                auto call = client->task("quick");
                boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor,
                                                std::chrono::microseconds(500 + (round * 97 + caller * 31) % 1500));
                auto expiry = limit.async_wait(boost::asio::use_awaitable);
                auto race = std::move(call) || std::move(expiry);
                const auto winner = co_await std::move(race);
                ++(winner.index() == 0 ? answered : timedOut);
            }
        };
        boost::asio::co_spawn(boost::asio::make_strand(io), std::move(body), failures.handler());
    }
    test::runOnThreads(io, threadCount);
    EXPECT_EQ(failures.texts(), std::vector<std::string>{});
    EXPECT_EQ(answered + timedOut, coroutineCount * rounds);
    const RelayTask task = test::runToEnd(io, client->task("t0"));
    EXPECT_EQ(task.id, "t0");
}

}  // namespace
}  // namespace kelo
