// HTTPSession while a host-name lookup hangs, as it does when a name server stays silent.
#include "kelo/platform/HTTPSession.hpp"

#include "fakes/FakeRelay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

/// Names under this domain hang in getaddrinfo until the test releases them (or 30 s pass),
/// then resolve as 127.0.0.1.
constexpr std::string_view hangingDomain = ".hanging.test";

class HangingLookups {
public:
    static HangingLookups& shared() {
        static HangingLookups instance;
        return instance;
    }

    /// Called on the resolver's thread, in place of the lookup.
    void hang() {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }

    void reset() {
        std::lock_guard lock(mutex_);
        started_ = 0;
        released_ = false;
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    /// Whether `count` lookups have started hanging within 10 s.
    bool waitForStarted(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= count; });
    }

    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
};

}  // namespace

// The C library's getaddrinfo, replaced in this test program (the sanitizers' interceptors
// give way to it too). Asio's resolver thread calls it, so a lookup here blocks exactly as a
// lookup waiting on a silent name server does: no cancel can stop it. Every other name goes
// to the C library unchanged.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using Function = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string_view name = node ? node : "";
    if (name.ends_with(hangingDomain)) {
        HangingLookups::shared().hang();
        node = "127.0.0.1";
    }
    return system(node, service, hints, result);
}

namespace {

namespace asio = boost::asio;
using kelo::platform::HTTPRequest;
using kelo::platform::HTTPResponse;
using kelo::platform::HTTPSession;
using kelo::test::FakeRelay;
using kelo::test::FakeResponse;
using namespace std::chrono_literals;

class HTTPSessionLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        HangingLookups::shared().reset();
        relay.respond("GET", "/a", FakeResponse::json("{}"));
    }

    void TearDown() override {
        // The hanging lookups hold the io_context's work; let them end before it goes.
        HangingLookups::shared().release();
        if (runner.joinable()) runner.join();
    }

    HTTPRequest requestTo(const std::string& host, std::chrono::milliseconds timeout) const {
        HTTPRequest request;
        request.url = "http://" + host + ":" + std::to_string(relay.port()) + "/a";
        request.timeout = timeout;
        return request;
    }

    /// Runs the io_context on a thread of its own until it runs out of work.
    void start() {
        runner = std::thread([this] { io.run(); });
    }

    /// How a request ended: its error, or no error and the answer's status.
    struct Outcome {
        boost::system::error_code error;
        int status = 0;
    };

    /// Sends `request`; the outcome is worked out on the io_context's thread, so that no
    /// exception object is shared with the test's thread while the io_context still runs.
    std::future<Outcome> spawn(HTTPRequest request, asio::cancellation_slot slot = {}) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto outcome = promise->get_future();
        asio::co_spawn(io, session->send(std::move(request)),
                       asio::bind_cancellation_slot(slot, [promise](std::exception_ptr error, HTTPResponse response) {
                           Outcome ended{{}, response.status};
                           try {
                               if (error) std::rethrow_exception(error);
                           } catch (const boost::system::system_error& thrown) {
                               ended.error = thrown.code();
                           } catch (...) {
                               ended.error = asio::error::fault;
                           }
                           promise->set_value(ended);
                       }));
        return outcome;
    }

    /// The error code that a request ends with within 5 s (far beyond any timeout here).
    static boost::system::error_code failureOf(std::future<Outcome>& outcome) {
        if (outcome.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the request is still waiting";
            return {};
        }
        const Outcome ended = outcome.get();
        if (!ended.error) ADD_FAILURE() << "the request succeeded";
        return ended.error;
    }

    FakeRelay relay;
    asio::io_context io;
    std::shared_ptr<HTTPSession> session = HTTPSession::make(io.get_executor());
    std::thread runner;
};

// The request's timeout bounds the lookup: the request fails while the lookup still hangs.
// The lookup then ends in the background, after the session has gone, and connects nowhere.
TEST_F(HTTPSessionLookupTest, TimeoutEndsRequestWhileLookupHangs) {
    auto answer = spawn(requestTo("relay.hanging.test", 300ms));
    start();
    EXPECT_EQ(failureOf(answer), asio::error::timed_out);
    EXPECT_EQ(HangingLookups::shared().started(), 1);
    session.reset();
    HangingLookups::shared().release();
    runner.join();
    EXPECT_EQ(relay.connectionCount(), 0u);
}

// Cancelling the caller ends a request whose lookup hangs, long before its timeout.
TEST_F(HTTPSessionLookupTest, CancellationEndsRequestWhileLookupHangs) {
    asio::cancellation_signal cancel;
    auto answer = spawn(requestTo("relay.hanging.test", 60s), cancel.slot());
    start();
    ASSERT_TRUE(HangingLookups::shared().waitForStarted(1));
    asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(failureOf(answer), asio::error::operation_aborted);
}

// A request to an address needs no lookup, so it does not queue behind one that hangs; the
// hanging one goes on once its lookup answers.
TEST_F(HTTPSessionLookupTest, AddressDoesNotWaitForHangingLookup) {
    auto byName = spawn(requestTo("relay.hanging.test", 60s));
    start();
    ASSERT_TRUE(HangingLookups::shared().waitForStarted(1));
    auto byAddress = spawn(requestTo("127.0.0.1", 60s));
    ASSERT_EQ(byAddress.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(byAddress.get().status, 200);
    EXPECT_EQ(byName.wait_for(0s), std::future_status::timeout);
    HangingLookups::shared().release();
    const Outcome named = byName.get();
    EXPECT_EQ(named.error, boost::system::error_code{});
    EXPECT_EQ(named.status, 200);
    EXPECT_EQ(relay.requests().size(), 2u);
}

}  // namespace
