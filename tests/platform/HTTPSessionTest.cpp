// HTTPSession over plain HTTP against the fake relay: the wire, timeouts, reuse, limits.
#include "kelo/platform/HTTPSession.hpp"

#include "fakes/FakeRelay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using kelo::platform::HTTPBodyTooLargeError;
using kelo::platform::HTTPRequest;
using kelo::platform::HTTPResponse;
using kelo::platform::HTTPSession;
using kelo::test::FakeHeaders;
using kelo::test::FakeRelay;
using kelo::test::FakeResponse;
using namespace std::chrono_literals;

class HTTPSessionTest : public ::testing::Test {
protected:
    HTTPRequest get(const std::string& path) {
        HTTPRequest request;
        request.url = relay.baseURL() + path;
        return request;
    }

    /// Runs one request to its end on the test's io_context.
    HTTPResponse send(HTTPRequest request) {
        auto answer = asio::co_spawn(io, session->send(std::move(request)), asio::use_future);
        io.restart();
        io.run();
        return answer.get();
    }

    /// The error code that a request fails with.
    boost::system::error_code failure(HTTPRequest request) {
        try {
            send(std::move(request));
        } catch (const boost::system::system_error& error) {
            return error.code();
        }
        ADD_FAILURE() << "the request succeeded";
        return {};
    }

    FakeRelay relay;
    asio::io_context io;
    std::shared_ptr<HTTPSession> session = HTTPSession::make(io.get_executor());
};

// A GET reaches the relay with its target and query, and the whole answer comes back.
TEST_F(HTTPSessionTest, RoundTripsRequestAndAnswer) {
    relay.respond("GET", "/v1/people", FakeResponse::json(R"({"people":[]})"));
    auto response = send(get("/v1/people?q=ann%20b"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"people":[]})");
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("CONTENT-LENGTH"), "13");
    EXPECT_EQ(response.header("X-Missing"), std::nullopt);
    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/people?q=ann%20b");
    EXPECT_EQ(requests[0].body, "");
}

// Headers go out as given and in order; the session adds Host and no cookie, Origin or
// encoding, and a cookie the relay set is never sent back.
TEST_F(HTTPSessionTest, SendsHeadersAsGivenAndNoCookies) {
    FakeResponse withCookie = FakeResponse::json("{}");
    withCookie.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    relay.respond("GET", "/v1/me", withCookie);
    auto request = get("/v1/me");
    request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer t0k"}, {"X-Order", "2"}};
    send(request);
    send(request);
    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& recorded : requests) {
        FakeHeaders expected = {{"Host", "127.0.0.1:" + std::to_string(relay.port())},
                                {"Accept", "application/json"},
                                {"Authorization", "Bearer t0k"},
                                {"X-Order", "2"},
                                {"User-Agent", "KeloCore"}};
        EXPECT_EQ(recorded.headers, expected);
        EXPECT_EQ(recorded.headerCount("Cookie"), 0u);
        EXPECT_EQ(recorded.headerCount("Origin"), 0u);
    }
}

// Headers that belong to the session are not taken from the caller, so the message
// always frames its body correctly.
TEST_F(HTTPSessionTest, IgnoresFramingHeadersOfTheCaller) {
    relay.respond("POST", "/v1/tasks", FakeResponse::json("{}"));
    auto request = get("/v1/tasks");
    request.method = "POST";
    request.body = "{\"a\":1}";
    request.headers = {{"Content-Length", "99"},
                       {"Transfer-Encoding", "chunked"},
                       {"Host", "evil.example"},
                       {"User-Agent", "kelo-mcp"}};
    send(request);
    auto recorded = relay.requests().at(0);
    EXPECT_EQ(recorded.headerCount("Content-Length"), 1u);
    EXPECT_EQ(recorded.header("Content-Length"), "7");
    EXPECT_EQ(recorded.headerCount("Transfer-Encoding"), 0u);
    EXPECT_EQ(recorded.header("Host"), "127.0.0.1:" + std::to_string(relay.port()));
    EXPECT_EQ(recorded.header("User-Agent"), "kelo-mcp");
    EXPECT_EQ(recorded.body, "{\"a\":1}");
}

// A body goes out whole with its Content-Length, never chunked; without a body, only the
// methods that carry content say "Content-Length: 0".
TEST_F(HTTPSessionTest, FramesBodyWithContentLength) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::optional<std::string> contentLength;
    };
    const std::string large(200000, 'x');
    const std::vector<Case> cases = {
        {"POST", "{}", "2"},
        {"POST", "", "0"},
        {"PATCH", large, "200000"},
        {"POST", std::nullopt, "0"},
        {"GET", std::nullopt, std::nullopt},
        {"DELETE", std::nullopt, std::nullopt},
    };
    for (const auto& [method, body, contentLength] : cases) relay.respond(method, "/echo", FakeResponse::json("{}"));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        auto request = get("/echo");
        request.method = cases[index].method;
        request.body = cases[index].body;
        send(request);
        auto recorded = relay.requests().at(index);
        SCOPED_TRACE(cases[index].method);
        EXPECT_EQ(recorded.method, cases[index].method);
        EXPECT_EQ(recorded.header("Content-Length"), cases[index].contentLength);
        EXPECT_EQ(recorded.headerCount("Transfer-Encoding"), 0u);
        EXPECT_EQ(recorded.body, cases[index].body.value_or(""));
    }
}

// Nothing is cached: every poll of one URL reaches the relay and sees its current answer,
// here a task that completes after 300 ms.
TEST_F(HTTPSessionTest, PollingSeesFreshAnswers) {
    relay.addTask(
        "t1", {{0ms, FakeRelay::taskJSON("t1", "running")}, {300ms, FakeRelay::taskJSON("t1", "completed", "done")}});
    const auto start = std::chrono::steady_clock::now();
    std::size_t polls = 0;
    std::string body;
    do {
        if (polls > 0) std::this_thread::sleep_for(20ms);
        body = send(get("/v1/tasks/t1")).body;
        ++polls;
    } while (body.find(R"("status":"completed")") == std::string::npos && polls < 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_NE(body.find(R"("result":"done")"), std::string::npos);
    EXPECT_GT(polls, 1u);
    EXPECT_EQ(relay.requests().size(), polls);
    EXPECT_EQ(relay.connectionCount(), 1u);
}

// A redirect is an answer like any other: it is returned, and its Location is not visited.
TEST_F(HTTPSessionTest, ReturnsRedirectWithoutFollowingIt) {
    FakeResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", relay.baseURL() + "/elsewhere"}};
    relay.respond("GET", "/v1/me", redirect);
    relay.respond("GET", "/elsewhere", FakeResponse::json("{}"));
    auto response = send(get("/v1/me"));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), relay.baseURL() + "/elsewhere");
    EXPECT_EQ(relay.requests().size(), 1u);
}

// With no byte moving for the timeout, the request fails with timed_out; a slow answer
// whose bytes keep coming does not.
TEST_F(HTTPSessionTest, IdleTimeoutCountsSilenceNotTotalTime) {
    FakeResponse silent = FakeResponse::json("{}");
    silent.delay = 3s;
    relay.respond("GET", "/silent", silent);
    FakeResponse stallsInBody = FakeResponse::json(std::string(64, 'x'));
    stallsInBody.pieceSize = 32;
    stallsInBody.pieceDelay = 3s;
    relay.respond("GET", "/stalls", stallsInBody);
    FakeResponse trickle = FakeResponse::json(std::string(10, 'x'));
    trickle.pieceSize = 1;
    trickle.pieceDelay = 60ms;
    relay.respond("GET", "/trickle", trickle);

    for (const char* path : {"/silent", "/stalls"}) {
        SCOPED_TRACE(path);
        auto request = get(path);
        request.timeout = 200ms;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure(request), asio::error::timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    auto request = get("/trickle");
    request.timeout = 300ms;
    EXPECT_EQ(send(request).body, std::string(10, 'x'));
}

// Sequential requests to one endpoint share one keep-alive connection.
TEST_F(HTTPSessionTest, ReusesKeepAliveConnection) {
    relay.respond("GET", "/a", FakeResponse::json("1"));
    relay.respond("POST", "/b", FakeResponse::json("2"));
    auto post = get("/b");
    post.method = "POST";
    post.body = "{}";
    EXPECT_EQ(send(get("/a")).body, "1");
    EXPECT_EQ(send(post).body, "2");
    EXPECT_EQ(send(get("/a")).body, "1");
    EXPECT_EQ(relay.connectionCount(), 1u);
}

// Host names compare without ASCII letter case: "LocalHost" and "localhost" share one
// connection, while the Host header keeps the name as written.
TEST_F(HTTPSessionTest, ReuseIgnoresLetterCaseOfHost) {
    relay.respond("GET", "/a", FakeResponse::json("{}"));
    for (const char* host : {"localhost", "LocalHost", "LOCALHOST"}) {
        HTTPRequest request;
        request.url = relay.baseURL(host) + "/a";
        EXPECT_EQ(send(request).status, 200);
    }
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Host"), "LocalHost:" + std::to_string(relay.port()));
    EXPECT_EQ(relay.connectionCount(), 1u);
}

// Requests in flight together each get a connection of their own, from any thread of a
// shared io_context; afterwards the idle connections serve the next round.
TEST_F(HTTPSessionTest, ParallelRequestsUseSeparateConnections) {
    FakeResponse slow = FakeResponse::json("{}");
    slow.delay = 200ms;
    relay.respond("GET", "/slow", slow);
    constexpr int parallel = 4;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<HTTPResponse>> answers;
        for (int index = 0; index < parallel; ++index)
            answers.push_back(asio::co_spawn(io, session->send(get("/slow")), asio::use_future));
        const auto start = std::chrono::steady_clock::now();
        io.restart();
        std::vector<std::thread> threads;
        for (int index = 0; index < 3; ++index) threads.emplace_back([this] { io.run(); });
        io.run();
        for (auto& thread : threads) thread.join();
        for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms * parallel);
    }
    EXPECT_EQ(relay.requests().size(), 2u * parallel);
    EXPECT_EQ(relay.connectionCount(), static_cast<std::size_t>(parallel));
}

// An answer that ends its connection (Connection: close, or a body running to the end of
// the stream) is not reused.
TEST_F(HTTPSessionTest, DoesNotReuseClosedConnection) {
    FakeResponse closing = FakeResponse::json("{}");
    closing.close = true;
    relay.respond("GET", "/close", closing);
    EXPECT_EQ(send(get("/close")).body, "{}");
    EXPECT_EQ(send(get("/close")).body, "{}");
    EXPECT_EQ(relay.connectionCount(), 2u);
}

// A keep-alive connection the relay closed while idle is not used again: the next request,
// POST included, goes out once, on a new connection, and succeeds.
TEST_F(HTTPSessionTest, ReconnectsAfterRelayClosedIdleConnection) {
    relay.respond("GET", "/a", FakeResponse::json("{}"));
    relay.respond("POST", "/b", FakeResponse::json("{}"));
    auto post = get("/b");
    post.method = "POST";
    post.body = "{}";
    for (const auto& request : {get("/a"), post}) {
        SCOPED_TRACE(request.method);
        send(get("/a"));
        relay.closeIdleConnections();
        const std::size_t before = relay.requests().size();
        EXPECT_EQ(send(request).status, 200);
        const auto requests = relay.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, request.method);
        EXPECT_EQ(requests.back().connection, relay.connectionCount());
        EXPECT_NE(requests.back().connection, requests[before - 1].connection);
    }
}

// A request is never sent twice: when the relay reads it and closes the connection without
// answering, the call fails, on a fresh connection as on a reused one, and the session
// stays usable.
TEST_F(HTTPSessionTest, NeverSendsRequestTwice) {
    struct Case {
        std::string name;
        std::string method;
        bool reused;
    };
    const std::vector<Case> cases = {
        {"POST on a reused connection", "POST", true},
        {"GET on a reused connection", "GET", true},
        {"POST on a fresh connection", "POST", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeRelay fresh;
        asio::io_context context;
        auto local = HTTPSession::make(context.get_executor());
        auto run = [&](const std::string& method, const std::string& path) {
            HTTPRequest request;
            request.method = method;
            request.url = fresh.baseURL() + path;
            if (method == "POST") request.body = R"({"message":"step 3"})";
            auto answer = asio::co_spawn(context, local->send(request), asio::use_future);
            context.restart();
            context.run();
            return answer.get();
        };
        fresh.respond("GET", "/warm", FakeResponse::json("{}"));
        // Should the request come again, it would be answered as if all went well.
        fresh.respond(testCase.method, "/progress", FakeResponse::json(R"({"ok":true})"));
        fresh.enqueue(testCase.method, "/progress", FakeResponse::dropped());
        if (testCase.reused) {
            EXPECT_EQ(run("GET", "/warm").status, 200);
        }
        EXPECT_THROW(run(testCase.method, "/progress"), boost::system::system_error);
        EXPECT_EQ(run("GET", "/warm").status, 200);
        std::size_t sent = 0;
        for (const auto& recorded : fresh.requests()) sent += recorded.path() == "/progress" ? 1 : 0;
        EXPECT_EQ(sent, 1u);
    }
}

// Interim answers before the final one are skipped, but only a few: a server that keeps
// sending them fails the request instead of holding it for ever.
TEST_F(HTTPSessionTest, BoundsInterimAnswers) {
    const std::vector<std::pair<std::size_t, bool>> cases = {{1, true}, {8, true}, {9, false}, {1000, false}};
    for (const auto& [interim, answered] : cases) {
        SCOPED_TRACE(interim);
        FakeResponse response = FakeResponse::json(R"({"ok":true})");
        response.interimAnswers = interim;
        relay.enqueue("GET", "/continued", response);
        if (answered) {
            EXPECT_EQ(send(get("/continued")).body, R"({"ok":true})");
        } else {
            EXPECT_EQ(failure(get("/continued")),
                      boost::system::errc::make_error_code(boost::system::errc::protocol_error));
        }
    }
    relay.respond("GET", "/after", FakeResponse::json("{}"));
    EXPECT_EQ(send(get("/after")).status, 200) << "the session stays usable";
}

// A body over maxBodyBytes fails with HTTPBodyTooLargeError naming the limit, with or
// without a length; one of exactly that size is returned.
TEST_F(HTTPSessionTest, BoundsAnswerBody) {
    struct Case {
        std::size_t size;
        bool chunked;
        bool fits;
    };
    const std::vector<Case> cases = {
        {1000, false, true}, {1001, false, false}, {1000, true, true}, {1001, true, false}};
    for (const auto& [size, chunked, fits] : cases) {
        SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : ""));
        FakeResponse answer = FakeResponse::json(std::string(size, 'x'));
        answer.chunked = chunked;
        answer.pieceSize = 300;
        relay.enqueue("GET", "/big", answer);
        auto request = get("/big");
        request.maxBodyBytes = 1000;
        if (fits) {
            EXPECT_EQ(send(request).body.size(), size);
            continue;
        }
        try {
            send(request);
            ADD_FAILURE() << "the body was read";
        } catch (const HTTPBodyTooLargeError& error) {
            EXPECT_EQ(error.limit(), 1000u);
            EXPECT_STREQ(error.what(), "The response body is larger than the limit of 1000 bytes.");
        }
    }
}

// invalidate() aborts a request in flight and every later one with operation_aborted.
TEST_F(HTTPSessionTest, InvalidateAbortsOutstandingAndLaterRequests) {
    FakeResponse slow = FakeResponse::json("{}");
    slow.delay = 5s;
    relay.respond("GET", "/slow", slow);
    relay.respond("GET", "/fast", FakeResponse::json("{}"));
    send(get("/fast"));

    auto pending = asio::co_spawn(io, session->send(get("/slow")), asio::use_future);
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
            asio::steady_timer timer(io);
            while (relay.requests().size() < 2) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            session->invalidate();
            co_return;
        },
        asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    io.restart();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    try {
        pending.get();
        ADD_FAILURE() << "the request succeeded";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(failure(get("/fast")), asio::error::operation_aborted);
    EXPECT_EQ(relay.requests().size(), 2u);
}

// Cancelling the coroutine that awaits a request aborts the request and leaves the
// session usable.
TEST_F(HTTPSessionTest, CallerCancellationAbortsRequest) {
    FakeResponse slow = FakeResponse::json("{}");
    slow.delay = 5s;
    relay.respond("GET", "/slow", slow);
    relay.respond("GET", "/fast", FakeResponse::json("{}"));
    asio::cancellation_signal cancel;
    auto pending =
        asio::co_spawn(io, session->send(get("/slow")), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io);
            while (relay.requests().empty()) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            cancel.emit(asio::cancellation_type::terminal);
        },
        asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    io.restart();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    try {
        pending.get();
        ADD_FAILURE() << "the request succeeded";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(send(get("/fast")).status, 200);
}

// Addresses are resolved: "localhost" reaches the relay; a port nobody listens on is refused.
TEST_F(HTTPSessionTest, ResolvesHostAndReportsRefusal) {
    relay.respond("GET", "/a", FakeResponse::json("{}"));
    EXPECT_EQ(send(get("/a")).status, 200);
    HTTPRequest byName;
    byName.url = relay.baseURL("localhost") + "/a";
    EXPECT_EQ(send(byName).status, 200);
    EXPECT_EQ(relay.requests().at(1).header("Host"), "localhost:" + std::to_string(relay.port()));

    std::unique_ptr<FakeRelay> relayV6;
    try {
        relayV6 = std::make_unique<FakeRelay>(kelo::test::FakeRelayOptions{"::1"});
    } catch (const boost::system::system_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    relayV6->respond("GET", "/a", FakeResponse::json("{}"));
    HTTPRequest byIPv6;
    byIPv6.url = relayV6->baseURL() + "/a";
    EXPECT_EQ(byIPv6.url.rfind("http://[::1]:", 0), 0u);
    EXPECT_EQ(send(byIPv6).status, 200);
    EXPECT_EQ(relayV6->requests().at(0).header("Host"), "[::1]:" + std::to_string(relayV6->port()));

    asio::io_context probe;
    asio::ip::tcp::acceptor closed(probe, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = closed.local_endpoint().port();
    closed.close();
    HTTPRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(port) + "/a";
    EXPECT_EQ(failure(refused), asio::error::connection_refused);
}

// Only absolute http and https URLs without user information are sent, and no method or
// header that would break the message apart.
TEST_F(HTTPSessionTest, RefusesRequestsThatCannotBeSent) {
    for (std::string url : {"ftp://127.0.0.1/a", "/v1/me", "http://user:pw@127.0.0.1:1/", "not a url", "http:///a"}) {
        SCOPED_TRACE(url);
        HTTPRequest request;
        request.url = url;
        EXPECT_THROW(send(request), std::invalid_argument);
    }
    auto badMethod = get("/a");
    badMethod.method = "GET /other HTTP/1.1\r\nX:";
    EXPECT_THROW(send(badMethod), std::invalid_argument);
    auto badValue = get("/a");
    badValue.headers = {{"Authorization", "Bearer t\r\nX-Injected: 1"}};
    EXPECT_THROW(send(badValue), std::invalid_argument);
    auto badName = get("/a");
    badName.headers = {{"Bad Name", "1"}};
    EXPECT_THROW(send(badName), std::invalid_argument);
    EXPECT_TRUE(relay.requests().empty());

    // A method that is a plain word goes out as written, letter case and all.
    relay.respond("fetch", "/a", FakeResponse::json("{}"));
    auto oddMethod = get("/a");
    oddMethod.method = "fetch";
    EXPECT_EQ(send(oddMethod).status, 200);
    EXPECT_EQ(relay.requests().at(0).method, "fetch");
}

}  // namespace
