// RelayClient::events against the fake relay's catch-up endpoint and event WebSocket.
#include "kelo/relay/RelayClient.hpp"

#include "fakes/FakeRelay.hpp"
#include "fakes/TestCertificateAuthority.hpp"
#include "kelo/models/RelayEvent.hpp"
#include "kelo/models/RelayEventBatch.hpp"
#include "kelo/platform/AsyncStream.hpp"
#include "kelo/platform/EphemeralNetworkSession.hpp"
#include "kelo/platform/OneShot.hpp"
#include "kelo/platform/WebSocketSession.hpp"
#include "kelo/relay/RelayError.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelo {
namespace {

using boost::asio::awaitable;
using std::chrono::milliseconds;
using test::FakeRelay;
using test::FakeResponse;
using test::FakeWebSocketMessage;

constexpr auto batchJSON = &FakeRelay::eventBatchJSON;


FakeWebSocketMessage text(std::string data) { return {std::move(data), false}; }
FakeWebSocketMessage event(std::int64_t id) { return text(FakeRelay::eventJSON(id)); }

/// An event of about 2 KiB, as a relay sends for a task with a long prompt.
std::string largeEventJSON(std::size_t index) {
    return FakeRelay::eventJSON(static_cast<std::int64_t>(index) + 1, std::string(2000, 'x'));
}

/// What a consumer saw.
struct Outcome {
    std::vector<std::int64_t> ids;
    /// The stream ended without error.
    bool ended = false;
    std::exception_ptr error;
    /// The consumer has stopped (and dropped the stream).
    bool done = false;
};

/// Called after each event with its id; may await (logout, a pause).
using OnEvent = std::function<awaitable<void>(std::int64_t)>;

/// Takes events until `count` arrived (then drops the stream), the stream ended or failed.
awaitable<void> consume(platform::AsyncStream<RelayEvent> stream, std::size_t count, std::shared_ptr<Outcome> out,
                        OnEvent onEvent) {
    for (;;) {
        std::optional<RelayEvent> next;
        try {
            auto waiting = stream.next();
            next = co_await std::move(waiting);
        } catch (...) {
            out->error = std::current_exception();
            break;
        }
        if (!next) {
            out->ended = true;
            break;
        }
        out->ids.push_back(next->id);
        if (onEvent) {
            auto reacting = onEvent(next->id);
            co_await std::move(reacting);
        }
        if (out->ids.size() >= count) break;
    }
    out->done = true;
}

/// The failure a stream ended with, as a RelayError.
std::optional<RelayError> relayError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const RelayError& relay) {
        return relay;
    } catch (...) {
    }
    return std::nullopt;
}

class RelayEventStreamTest : public ::testing::Test {
protected:
    RelayEventStreamTest() {
        settings.retryDelay = milliseconds(100);
        settings.pingInterval = std::chrono::seconds(25);
    }

    std::shared_ptr<RelayClient> makeClient(const std::string& base, std::optional<std::string> token = "token-1",
                                            std::shared_ptr<platform::HTTPSession> session = nullptr) {
        return RelayClient::make(io.get_executor(), boost::urls::parse_uri(base).value(), std::move(token),
                                 std::move(session));
    }

    /// Streams from `after` on until `count` events came, the stream ended, or 10 seconds
    /// passed; then lets the stream wind down.
    Outcome run(std::int64_t after, std::size_t count, OnEvent onEvent = {}) {
        auto out = std::make_shared<Outcome>();
        boost::asio::co_spawn(io, consume(client->events(after, settings), count, out, std::move(onEvent)),
                              [](std::exception_ptr error) {
                                  if (error) std::rethrow_exception(error);
                              });
        runUntil([&] { return out->done; });
        EXPECT_TRUE(out->done) << "the consumer did not finish";
        settle();
        return *out;
    }

    /// Runs the io_context until `condition` holds or 10 seconds passed.
    void runUntil(const std::function<bool()>& condition, milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        io.restart();
        while (!condition() && std::chrono::steady_clock::now() < deadline) io.run_for(milliseconds(5));
    }

    /// Runs what is left (the stream's teardown, the closing handshake) to its end.
    void settle() {
        io.restart();
        io.run_for(std::chrono::seconds(5));
        EXPECT_TRUE(io.stopped()) << "work left on the io_context after the stream ended";
    }

    /// Runs the io_context until `value()` has not changed for half a second (10 seconds at
    /// most); gives its last value.
    std::size_t runUntilSettled(const std::function<std::size_t()>& value) {
        std::size_t last = value();
        auto changed = std::chrono::steady_clock::now();
        runUntil([&] {
            const std::size_t now = value();
            if (now != last) {
                last = now;
                changed = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - changed > milliseconds(500);
        });
        return last;
    }

    /// The catch-up requests (not the WebSocket openings), in order.
    std::vector<test::RecordedRequest> catchUps() const {
        std::vector<test::RecordedRequest> found;
        for (auto& request : relay.requests())
            if (request.path() == "/v1/events" && !request.header("Upgrade")) found.push_back(request);
        return found;
    }

    std::vector<test::RecordedRequest> openings() const {
        std::vector<test::RecordedRequest> found;
        for (auto& request : relay.requests())
            if (request.header("Upgrade")) found.push_back(request);
        return found;
    }

    FakeRelay relay;
    boost::asio::io_context io;
    RelayClient::EventStreamSettings settings;
    std::shared_ptr<RelayClient> client = makeClient(relay.baseURL());
};

// The catch-up asks for max(after, 0), yields only events above the start, and the socket
// opens at the larger of the last yielded id (or the start) and the batch's cursor.
TEST_F(RelayEventStreamTest, CatchUpCursorRules) {
    struct Case {
        std::int64_t after;
        std::vector<std::int64_t> batch;
        std::string cursor;
        std::vector<std::int64_t> yielded;
        std::string socketQuery;
    };
    const std::vector<Case> cases = {
        {0, {-1, 0, 1, 2}, "2", {1, 2}, "after=2"},
        {-5, {-7, -5, -4, -2}, "-10", {-4, -2}, "after=-2"},
        {-5, {}, "-10", {}, "after=-5"},
        {-5, {}, "0", {}, "after=0"},
        {17, {3, 17, 18}, "4", {18}, "after=18"},
        {0, {3, 4, 5}, "9", {3, 4, 5}, "after=9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("after " + std::to_string(c.after) + ", batch cursor " + c.cursor);
        FakeRelay fresh;
        client = makeClient(fresh.baseURL());
        fresh.respond("GET", "/v1/events", FakeResponse::json(batchJSON(c.batch, c.cursor)));
        // A marker far above everything, so the consumer knows the socket is open.
        fresh.greetWebSockets({event(1000)});
        const Outcome outcome = run(c.after, c.yielded.size() + 1);
        std::vector<std::int64_t> expected = c.yielded;
        expected.push_back(1000);
        EXPECT_EQ(outcome.ids, expected);
        const auto requests = fresh.requests();
        ASSERT_GE(requests.size(), 2U);
        EXPECT_EQ(requests[0].target, "/v1/events?after=" + std::to_string(std::max<std::int64_t>(c.after, 0)));
        EXPECT_EQ(requests[1].target, "/v1/events?" + c.socketQuery);
        EXPECT_TRUE(requests[1].header("Upgrade"));
    }
}

// Socket events at or below the cursor are skipped, newer ones yielded, whatever order they come in.
TEST_F(RelayEventStreamTest, SocketEventsOlderThanTheCursorAreSkipped) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({3, 4, 5}, "9")));
    relay.greetWebSockets({event(7), event(9), event(10), event(8), event(10), event(12)});
    const Outcome outcome = run(0, 5);
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{3, 4, 5, 10, 12}));
}

// The "connected" notice raises the cursor by its cursor truncated toward zero; anything
// else in its place changes nothing; a newer event is an event even when its type says
// "connected".
TEST_F(RelayEventStreamTest, ConnectedNoticeRaisesTheCursor) {
    struct Case {
        std::string notice;
        std::vector<std::int64_t> yielded;
    };
    const std::vector<Case> cases = {
        {FakeRelay::connectedNotice("12"), {13, 14}},
        {FakeRelay::connectedNotice("11.9"), {12, 13, 14}},
        {FakeRelay::connectedNotice("12.0"), {13, 14}},
        {FakeRelay::connectedNotice("5"), {11, 12, 13, 14}},
        {FakeRelay::connectedNotice(R"("12")"), {11, 12, 13, 14}},
        {FakeRelay::connectedNotice("1e400"), {11, 12, 13, 14}},
        {FakeRelay::connectedNotice("9223372036854775808"), {11, 12, 13, 14}},
        {FakeRelay::connectedNotice("1e19"), {11, 12, 13, 14}},
        {FakeRelay::connectedNotice("null"), {11, 12, 13, 14}},
        {R"({"type":"Connected","cursor":12})", {11, 12, 13, 14}},
        {R"({"type":"connected"})", {11, 12, 13, 14}},
        {R"([{"type":"connected","cursor":12}])", {11, 12, 13, 14}},
        {R"({"id":11,"type":"connected","cursor":13})", {11, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        FakeRelay fresh;
        client = makeClient(fresh.baseURL());
        fresh.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "10")));
        fresh.greetWebSockets({text(c.notice), event(11), event(12), event(13), event(14)});
        const Outcome outcome = run(0, c.yielded.size());
        EXPECT_EQ(outcome.ids, c.yielded);
    }
}

// A connected notice whose cursor is beyond every event makes the socket's events old.
TEST_F(RelayEventStreamTest, ConnectedNoticeWithAHugeCursorSkipsEverythingBelowIt) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "10")));
    relay.greetWebSockets({text(FakeRelay::connectedNotice("-9223372036854775808")),
                           text(FakeRelay::connectedNotice("9.2e18")), event(11), event(9200000000000000001)});
    const Outcome outcome = run(0, 1);
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{9200000000000000001}));
}

// Messages that are not JSON, text or binary, are skipped; binary JSON carries events too.
TEST_F(RelayEventStreamTest, NonJSONMessagesAreSkipped) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "10")));
    relay.greetWebSockets({text("pong"), {std::string("\x00\x01\xff garbage", 11), true}, text("{\"id\":"),
                           {FakeRelay::eventJSON(11), true}, text(""), event(12)});
    const Outcome outcome = run(0, 2);
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{11, 12}));
}

// When the relay ends the socket (closing handshake or a dropped connection), the next
// catch-up comes a retry delay later with the cursor reached, and nothing is yielded twice.
TEST_F(RelayEventStreamTest, RelayEndingTheSocketLeadsToCatchUpAfterTheDelay) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "closed");
        FakeRelay fresh;
        client = makeClient(fresh.baseURL());
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> catchUpTimes;
        fresh.handle("GET", "/v1/events", [&](const test::RecordedRequest&) {
            std::lock_guard lock(mutex);
            catchUpTimes.push_back(std::chrono::steady_clock::now());
            if (catchUpTimes.size() == 1) return FakeResponse::json(batchJSON({}, "10"));
            // The second socket starts over with events the consumer has seen.
            fresh.greetWebSockets({event(11), event(12), event(13)});
            return FakeResponse::json(batchJSON({10, 11, 12}, "12"));
        });
        fresh.greetWebSockets({event(11)});
        std::chrono::steady_clock::time_point ended;
        const Outcome outcome = run(0, 3, [&](std::int64_t id) -> awaitable<void> {
            if (id == 11) {
                ended = std::chrono::steady_clock::now();
                drop ? fresh.dropWebSockets() : fresh.closeWebSockets(1000);
            }
            co_return;
        });
        EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{11, 12, 13}));
        std::vector<std::string> targets;
        for (const auto& request : fresh.requests()) targets.push_back(request.target);
        EXPECT_EQ(targets, (std::vector<std::string>{"/v1/events?after=0", "/v1/events?after=10",
                                                     "/v1/events?after=11", "/v1/events?after=12"}));
        std::lock_guard lock(mutex);
        ASSERT_EQ(catchUpTimes.size(), 2U);
        EXPECT_GE(catchUpTimes[1] - ended, settings.retryDelay);
    }
}

// Signing out while the socket is open: the socket keeps delivering until it ends, then
// the next catch-up fails without a request and the stream ends with signedOut.
TEST_F(RelayEventStreamTest, LogoutEndsTheStreamWithSignedOut) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "10")));
    relay.respond("POST", "/auth/logout", FakeResponse::json("{}"));
    relay.greetWebSockets({event(11)});
    const Outcome outcome = run(0, 10, [&](std::int64_t id) -> awaitable<void> {
        if (id == 11) {
            auto signingOut = client->logout();
            co_await std::move(signingOut);
            relay.push(event(12));
        } else if (id == 12) {
            relay.closeWebSockets(1000);
        }
    });
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{11, 12}));
    EXPECT_FALSE(outcome.ended);
    const auto error = relayError(outcome.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, RelayError::signedOut());
    EXPECT_EQ(catchUps().size(), 1U);
}

// A client without a token ends the stream with signedOut before sending anything.
TEST_F(RelayEventStreamTest, NoTokenEndsTheStreamAtOnce) {
    client = makeClient(relay.baseURL(), std::nullopt);
    const Outcome outcome = run(0, 1);
    ASSERT_TRUE(relayError(outcome.error));
    EXPECT_EQ(*relayError(outcome.error), RelayError::signedOut());
    EXPECT_TRUE(relay.requests().empty());
}

// Sign-in failures of the catch-up end the stream with that error; other failures are retried.
TEST_F(RelayEventStreamTest, CatchUpFailuresEndOrRetry) {
    struct Case {
        FakeResponse failure;
        std::optional<RelayError> ending;
    };
    const std::vector<Case> cases = {
        {FakeResponse::json(R"({"error":{"message":"expired"}})", 401), RelayError::server(401, "expired")},
        {FakeResponse::json(R"({"error":{"code":"membership_revoked"}})", 403), RelayError::membershipRevoked()},
        {FakeResponse::json(R"({"message":"busy"})", 500), std::nullopt},
        {FakeResponse::json(R"({"error":{"code":"other"}})", 403), std::nullopt},
        {FakeResponse::json(R"({"events":[{"id":"1"}],"cursor":0})"), std::nullopt},
        {FakeResponse::dropped(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.status);
        FakeRelay fresh;
        client = makeClient(fresh.baseURL());
        fresh.enqueue("GET", "/v1/events", c.failure);
        fresh.respond("GET", "/v1/events", FakeResponse::json(batchJSON({4}, "4")));
        const Outcome outcome = run(0, 1);
        if (c.ending) {
            EXPECT_TRUE(outcome.ids.empty());
            ASSERT_TRUE(relayError(outcome.error));
            EXPECT_EQ(*relayError(outcome.error), *c.ending);
        } else {
            EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{4}));
            EXPECT_FALSE(outcome.error);
        }
    }
}

// A refused WebSocket opening is retried after the delay, catching up first.
TEST_F(RelayEventStreamTest, RefusedSocketIsRetried) {
    std::mutex mutex;
    int catchUpCount = 0;
    relay.handle("GET", "/v1/events", [&](const test::RecordedRequest&) {
        std::lock_guard lock(mutex);
        if (++catchUpCount == 3) relay.refuseWebSockets(std::nullopt);
        return FakeResponse::json(batchJSON({}, "3"));
    });
    relay.refuseWebSockets(FakeResponse::json(R"({"message":"no"})", 401));
    relay.greetWebSockets({event(4)});
    const Outcome outcome = run(0, 1);
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(catchUps().size(), 3U);
    EXPECT_EQ(openings().size(), 3U);
    EXPECT_EQ(relay.webSocketCount(), 1U);
}

// A consumer that stops after the events it wanted closes the socket with going-away.
TEST_F(RelayEventStreamTest, ConsumerDroppingTheStreamClosesWithGoingAway) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({1}, "1")));
    relay.greetWebSockets({event(2), event(3)});
    const Outcome outcome = run(0, 2);
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{1, 2}));
    // The relay notes the close on its own thread, maybe after our side is done.
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; }));
    EXPECT_EQ(relay.webSocketCloseCodes(), std::vector<std::uint16_t>{1001});
    EXPECT_EQ(catchUps().size(), 1U);
}

// The consumer dropping its stream mid-way: 1001, pings stop, client released, stream task gone.
TEST_F(RelayEventStreamTest, ConsumerStopping) {
    settings.pingInterval = milliseconds(20);
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "10")));
    relay.greetWebSockets({event(11)});
    std::weak_ptr<RelayClient> weak = client;
    auto stream = client->events(0, settings);
    runUntil([&] { return relay.webSocketCount() == 1; });
    client.reset();
    // Wait for a few pings on the open socket.
    runUntil([&] { return relay.webSocketMessages().size() >= 3; });
    const auto messages = relay.webSocketMessages();
    ASSERT_GE(messages.size(), 3U);
    for (const auto& message : messages) EXPECT_EQ(message, text("ping"));
    EXPECT_FALSE(weak.expired()) << "a running stream keeps its client";
    stream.cancel();
    runUntil([&] { return !relay.webSocketCloseCodes().empty(); });
    EXPECT_EQ(relay.webSocketCloseCodes(), std::vector<std::uint16_t>{1001});
    settle();
    EXPECT_TRUE(weak.expired()) << "the ended stream released its client";
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; }));
}

// A client already gone when the stream starts ends the stream without error and sends nothing.
TEST_F(RelayEventStreamTest, ClientGoneBeforeTheStreamStarts) {
    auto stream = client->events(0, settings);
    client.reset();
    auto out = std::make_shared<Outcome>();
    boost::asio::co_spawn(io, consume(std::move(stream), 1, out, {}), [](std::exception_ptr) {});
    runUntil([&] { return out->done; });
    EXPECT_TRUE(out->ended);
    EXPECT_FALSE(out->error);
    EXPECT_TRUE(relay.requests().empty());
}

// An unreachable relay is retried every delay, without end, yielding nothing.
TEST_F(RelayEventStreamTest, UnreachableRelayIsRetriedWithoutEnd) {
    std::string deadBase;
    {
        FakeRelay gone;
        deadBase = gone.baseURL();
    }
    // A relay that drops every connection counts the attempts; a closed port has none to count.
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "dropping" : "closed port");
        FakeRelay dropping;
        dropping.respond("GET", "/v1/events", FakeResponse::dropped());
        client = makeClient(listening ? dropping.baseURL() : deadBase);
        settings.retryDelay = milliseconds(20);
        auto out = std::make_shared<Outcome>();
        boost::asio::cancellation_signal stop;
        boost::asio::co_spawn(io, consume(client->events(0, settings), 1, out, {}),
                              boost::asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
        runUntil([&] { return out->done || (listening && dropping.requests().size() >= 6); },
                 milliseconds(listening ? 10000 : 400));
        EXPECT_FALSE(out->done);
        EXPECT_TRUE(out->ids.empty());
        if (listening) {
            EXPECT_GE(dropping.requests().size(), 6U);
        }
        // Still retrying: the stream ends only when its consumer stops.
        stop.emit(boost::asio::cancellation_type::terminal);
        runUntil([&] { return out->done; });
        EXPECT_TRUE(out->error) << "the consumer's own cancellation";
        settle();
    }
}

// The socket's address: base path kept, "v1/events" appended, the "after" query, the
// bearer token and nothing of ours but the user agent.
TEST_F(RelayEventStreamTest, SocketRequestCarriesTheBearerTokenUnderTheBasePath) {
    client = makeClient(relay.baseURL() + "/prefix");
    relay.respond("GET", "/prefix/v1/events", FakeResponse::json(batchJSON({}, "41")));
    relay.greetWebSockets({event(42)});
    const Outcome outcome = run(7, 1);
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{42}));
    const auto opened = openings();
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].target, "/prefix/v1/events?after=41");
    EXPECT_EQ(opened[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(opened[0].headerCount("Authorization"), 1U);
    EXPECT_EQ(opened[0].header("User-Agent"), "KeloCore");
    EXPECT_FALSE(opened[0].header("Cookie"));
    EXPECT_EQ(relay.requests()[0].target, "/prefix/v1/events?after=7");
}

// An "https" relay gets "wss", verified with SNI against what the client's session trusts
// (here a private authority): the socket trusts exactly what the catch-up trusts.
TEST_F(RelayEventStreamTest, SecureRelayUsesVerifiedTLS) {
    test::TestCertificateAuthority authority;
    const auto issued = authority.issue({"localhost"});
    FakeRelay secure(issued.certificateFile, issued.keyFile);
    platform::HTTPSessionOptions trust{authority.certificateFile()};
    client = makeClient(secure.baseURL("localhost"), "token-1", platform::EphemeralNetworkSession::make(io.get_executor(), trust));
    secure.respond("GET", "/v1/events", FakeResponse::json(batchJSON({1}, "1")));
    secure.greetWebSockets({event(2)});
    const Outcome outcome = run(0, 2);
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(secure.webSocketCount(), 1U);
    const auto names = secure.serverNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "localhost"), 2);
    const auto requests = secure.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& request) { return !request.header("Upgrade"); }),
              1)
        << "the socket failed and the stream fell back to catching up";
}

// A consumer that stops reading holds the relay back through TCP: the stream stops taking
// messages from the socket once the consumer is a few hundred events behind, so the relay
// cannot push its flood. Once the consumer reads on, every event arrives, once and in order.
TEST_F(RelayEventStreamTest, SlowConsumerHoldsTheRelayBack) {
    constexpr std::size_t flood = 20000;
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "0")));
    platform::OneShot<void> gate;
    auto out = std::make_shared<Outcome>();
    boost::asio::co_spawn(io,
                          consume(client->events(0, settings), flood, out,
                                  [gate](std::int64_t id) -> awaitable<void> {
                                      if (id == 1) co_await gate.value();
                                  }),
                          [](std::exception_ptr error) {
                              if (error) std::rethrow_exception(error);
                          });
    runUntil([&] { return relay.webSocketCount() == 1; });
    relay.pushGenerated(flood, largeEventJSON);
    const std::size_t pushed = runUntilSettled([&] { return relay.pushedCount(); });
    // What TCP's buffers take on loopback, and the socket's and the stream's read-ahead.
    EXPECT_LT(pushed, flood / 2) << "the relay was not held back";
    EXPECT_EQ(out->ids.size(), 1U);
    gate.resume();
    // 40 MB through the sanitizers on a loaded machine can take a while; a pass ends sooner.
    runUntil([&] { return out->done; }, std::chrono::seconds(120));
    ASSERT_EQ(out->ids.size(), flood);
    for (std::size_t i = 0; i < flood; ++i) ASSERT_EQ(out->ids[i], static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(relay.webSocketCount(), 1U) << "nothing failed on the way";
    settle();
}

// A consumer that stops while the stream waits for it to catch up ends the stream at once:
// the socket is closed with going-away and the client let go.
TEST_F(RelayEventStreamTest, ConsumerStoppingWhileTheStreamWaitsForIt) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "0")));
    platform::OneShot<void> gate;
    auto out = std::make_shared<Outcome>();
    boost::asio::cancellation_signal stop;
    bool stopped = false;
    boost::asio::co_spawn(io,
                          consume(client->events(0, settings), 1000000, out,
                                  [gate](std::int64_t id) -> awaitable<void> {
                                      if (id == 1) co_await gate.value();
                                  }),
                          boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { stopped = true; }));
    runUntil([&] { return relay.webSocketCount() == 1; });
    relay.pushGenerated(20000, largeEventJSON);
    runUntilSettled([&] { return relay.pushedCount(); });
    std::weak_ptr<RelayClient> weak = client;
    client.reset();
    const auto stopping = std::chrono::steady_clock::now();
    stop.emit(boost::asio::cancellation_type::terminal);
    runUntil([&] { return stopped && !relay.webSocketCloseCodes().empty(); });
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_EQ(relay.webSocketCloseCodes(), std::vector<std::uint16_t>{1001});
    settle();
    EXPECT_TRUE(weak.expired()) << "the ended stream released its client";
}

// The catch-up's batch goes to the consumer under the same bound: while the consumer is
// stuck far behind, the stream does not go on to open the socket.
TEST_F(RelayEventStreamTest, CatchUpBatchWaitsForASlowConsumer) {
    std::vector<std::int64_t> batch;
    for (std::int64_t id = 1; id <= 2000; ++id) batch.push_back(id);
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON(batch, "2000")));
    relay.greetWebSockets({event(2001)});
    platform::OneShot<void> gate;
    auto out = std::make_shared<Outcome>();
    boost::asio::co_spawn(io,
                          consume(client->events(0, settings), 2001, out,
                                  [gate](std::int64_t id) -> awaitable<void> {
                                      if (id == 1) co_await gate.value();
                                  }),
                          [](std::exception_ptr error) {
                              if (error) std::rethrow_exception(error);
                          });
    runUntil([] { return false; }, milliseconds(300));
    EXPECT_EQ(catchUps().size(), 1U);
    EXPECT_TRUE(openings().empty()) << "the batch was handed over without waiting for the consumer";
    gate.resume();
    runUntil([&] { return out->done; });
    ASSERT_EQ(out->ids.size(), 2001U);
    for (std::size_t i = 0; i < out->ids.size(); ++i) ASSERT_EQ(out->ids[i], static_cast<std::int64_t>(i) + 1);
    settle();
}

// A relay that keeps the connection open but sends nothing (a stalled proxy in between)
// is noticed after two ping intervals of silence: the stream catches up and reconnects.
TEST_F(RelayEventStreamTest, SilentRelayIsNoticed) {
    test::FakeProxy proxy(relay.port());
    client = makeClient(proxy.baseURL());
    settings.pingInterval = milliseconds(100);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> catchUpTimes;
    relay.handle("GET", "/v1/events", [&](const test::RecordedRequest&) {
        std::lock_guard lock(mutex);
        catchUpTimes.push_back(std::chrono::steady_clock::now());
        // The next socket brings what the muted one lost; the consumer stops while the
        // stream receives, not while it connects.
        if (catchUpTimes.size() == 2) relay.greetWebSockets({event(12)});
        // A connection kept for reuse would be muted with the socket.
        FakeResponse response = FakeResponse::json(batchJSON({}, catchUpTimes.size() == 1 ? "10" : "11"));
        response.close = true;
        return response;
    });
    relay.greetWebSockets({event(11)});
    std::chrono::steady_clock::time_point muted;
    const Outcome outcome = run(0, 2, [&](std::int64_t id) -> awaitable<void> {
        if (id == 11) {
            proxy.muteOpenConnections();
            muted = std::chrono::steady_clock::now();
            relay.push(event(12));
        }
        co_return;
    });
    EXPECT_EQ(outcome.ids, (std::vector<std::int64_t>{11, 12}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(catchUpTimes.size(), 2U);
    // Two ping intervals of silence, then the retry delay.
    EXPECT_GE(catchUpTimes[1] - muted, 2 * settings.pingInterval + settings.retryDelay - milliseconds(100));
}

// A relay that is quiet but alive (it answers the socket's pings) keeps its socket for many
// ping intervals.
TEST_F(RelayEventStreamTest, QuietRelayKeepsItsSocket) {
    settings.pingInterval = milliseconds(150);
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "10")));
    relay.greetWebSockets({event(11)});
    auto out = std::make_shared<Outcome>();
    boost::asio::co_spawn(io, consume(client->events(0, settings), 2, out, {}), [](std::exception_ptr) {});
    runUntil([&] { return !out->ids.empty(); });
    runUntil([] { return false; }, milliseconds(1000));
    relay.push(event(12));
    runUntil([&] { return out->done; });
    EXPECT_EQ(out->ids, (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(relay.webSocketCount(), 1U);
    EXPECT_EQ(catchUps().size(), 1U);
    settle();
}

// Destroying the io_context while the stream waits on its socket (and its consumer on the
// stream) frees the stream task, its socket and its client.
TEST_F(RelayEventStreamTest, TeardownWhileReceivingFreesEverything) {
    relay.respond("GET", "/v1/events", FakeResponse::json(batchJSON({}, "10")));
    relay.greetWebSockets({event(11)});
    std::weak_ptr<RelayClient> weak;
    {
        boost::asio::io_context local;
        auto owned = RelayClient::make(local.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(), "token-1");
        weak = owned;
        auto out = std::make_shared<Outcome>();
        boost::asio::co_spawn(local, consume(owned->events(0, settings), 2, out, {}), [](std::exception_ptr) {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out->ids.empty() && std::chrono::steady_clock::now() < deadline) local.run_for(milliseconds(5));
        ASSERT_EQ(out->ids, std::vector<std::int64_t>{11});
        local.run_for(milliseconds(50));
        // The running stream holds the client from here on.
        owned.reset();
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired()) << "the stream task outlived its io_context";
    EXPECT_TRUE(relay.waitUntil([&] { return relay.openWebSocketCount() == 0; })) << "the socket was not closed";
}

// A certificate that does not name the relay's host is refused: nothing is delivered.
TEST_F(RelayEventStreamTest, SocketToAnUnverifiedHostIsRefused) {
    test::TestCertificateAuthority authority;
    const auto issued = authority.issue({"other.example"});
    FakeRelay secure(issued.certificateFile, issued.keyFile);
    auto sockets = platform::WebSocketSession::make(io.get_executor(), {authority.certificateFile()});
    auto socket = sockets->task({"wss://localhost:" + std::to_string(secure.port()) + "/v1/events?after=1", {}});
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [socket]() -> awaitable<void> {
            auto receiving = socket->receive();
            co_await std::move(receiving);
        },
        [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
    runUntil([&] { return done; });
    EXPECT_TRUE(failure);
    EXPECT_EQ(secure.webSocketCount(), 0U);
}

}  // namespace
}  // namespace kelo
