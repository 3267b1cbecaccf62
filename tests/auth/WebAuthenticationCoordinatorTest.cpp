// WebAuthenticationCoordinator with sheets that the test ends: the completion rules, one sheet
// at a time, cancel, a failed start; on one thread and on a strand of a four-thread pool.
#include "kelo/auth/WebAuthenticationCoordinator.hpp"

#include "support/AsyncTestSupport.hpp"
#include "TestSheets.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace kelo {
namespace {

namespace asio = boost::asio;
using platform::WebAuthenticationSessionError;
using test::eventually;
using test::launch;
using test::ScriptedSheet;

boost::urls::url urlOf(const char* text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

std::exception_ptr canceledLogin() {
    return std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::Code::canceledLogin));
}

const boost::urls::url page = urlOf("https://relay.example.com/auth/start?state=s1");
const boost::urls::url callback = urlOf("kelo://auth/callback?state=s1&code=c1");

class WebAuthenticationCoordinatorTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::shared_ptr<ScriptedSheet> sheets = std::make_shared<ScriptedSheet>();
    std::shared_ptr<WebAuthenticationCoordinator> coordinator =
        WebAuthenticationCoordinator::make(io.get_executor(), sheets);

    /// The sheet made `index`-th, once it has started.
    asio::awaitable<std::shared_ptr<ScriptedSheet::Session>> startedSheet(std::size_t index) {
        auto waiting = eventually(
            [this, index] { return sheets->sessions().size() > index && sheets->sessions()[index]->started(); });
        const bool started = co_await std::move(waiting);
        EXPECT_TRUE(started);
        co_return started ? sheets->sessions()[index] : nullptr;
    }

    /// One whole sign-in through the sheet made `index`-th: the sheet ends with `callback`,
    /// which authenticate() gives back.
    asio::awaitable<void> signInThroughSheet(std::size_t index) {
        auto shown = launch(io.get_executor(), coordinator->authenticate(page));
        auto sheetStarted = startedSheet(index);
        const auto sheet = co_await std::move(sheetStarted);
        if (!sheet) co_return;
        sheet->finish(callback, nullptr);
        {
            auto waiting = eventually([shown] { return shown->done(); });
            EXPECT_TRUE(co_await std::move(waiting));
        }
        EXPECT_EQ(shown->value(), callback);
    }
};

struct CompletionCase {
    const char* name;
    bool withURL;
    std::exception_ptr error;
    // Expected: the URL, or this NativeAuthError, or (neither) the sheet's own error.
    bool givesURL;
    std::optional<NativeAuthError::Case> authError;
};

// How the sheet's end becomes the result: a URL wins over an error, a closed sheet reads as
// cancelled, another error passes through unchanged, and an end with nothing is no callback.
TEST_F(WebAuthenticationCoordinatorTest, CompletionRules) {
    const auto platformError = std::make_exception_ptr(std::runtime_error("the window server went away"));
    const std::vector<CompletionCase> cases = {
        {"url", true, nullptr, true, std::nullopt},
        {"url and cancelled", true, canceledLogin(), true, std::nullopt},
        {"url and other error", true, platformError, true, std::nullopt},
        {"cancelled", false, canceledLogin(), false, NativeAuthError::Case::cancelled},
        {"other error", false, platformError, false, std::nullopt},
        {"nothing", false, nullptr, false, NativeAuthError::Case::invalidCallback},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& item = cases[i];
        SCOPED_TRACE(item.name);
        test::runBody(io, [&]() -> asio::awaitable<void> {
            auto shown = launch(io.get_executor(), coordinator->authenticate(page));
            auto sheetStarted = startedSheet(i);
            const auto sheet = co_await std::move(sheetStarted);
            if (!sheet) co_return;
            EXPECT_EQ(sheet->url, page);
            EXPECT_EQ(sheet->callbackScheme, "kelo");
            sheet->finish(item.withURL ? std::optional(callback) : std::nullopt, item.error);
            {
                auto waiting = eventually([shown] { return shown->done(); });
                EXPECT_TRUE(co_await std::move(waiting));
            }
            if (item.givesURL) {
                EXPECT_EQ(shown->value(), callback);
            } else if (item.authError) {
                EXPECT_EQ(test::errorIn<NativeAuthError>(shown->error()), NativeAuthError(*item.authError));
            } else {
                EXPECT_EQ(shown->error(), platformError);
            }
        });
    }
}

// While a sheet is open a second authenticate fails at once with alreadyActive and leaves the
// first sheet alone; another coordinator shows its own sheet meanwhile; after the first ends,
// the coordinator shows sheets again.
TEST_F(WebAuthenticationCoordinatorTest, OneSheetAtATime) {
    const auto other = WebAuthenticationCoordinator::make(io.get_executor(), sheets);
    test::runBody(io, [&]() -> asio::awaitable<void> {
        auto first = launch(io.get_executor(), coordinator->authenticate(page));
        auto firstSheetStarted = startedSheet(0);
        const auto firstSheet = co_await std::move(firstSheetStarted);
        if (!firstSheet) co_return;

        std::exception_ptr refused;
        try {
            auto second = coordinator->authenticate(page);
            (void)co_await std::move(second);
        } catch (...) {
            refused = std::current_exception();
        }
        EXPECT_EQ(test::errorIn<NativeAuthError>(refused), NativeAuthError::alreadyActive());
        EXPECT_EQ(sheets->sessions().size(), 1U);
        EXPECT_FALSE(firstSheet->cancelled());

        auto beside = launch(io.get_executor(), other->authenticate(page));
        auto besideSheetStarted = startedSheet(1);
        const auto besideSheet = co_await std::move(besideSheetStarted);
        if (!besideSheet) co_return;

        firstSheet->finish(callback, nullptr);
        besideSheet->finish(urlOf("kelo://auth/callback?state=s2&code=c2"), nullptr);
        {
            auto waiting = eventually([first, beside] { return first->done() && beside->done(); });
            EXPECT_TRUE(co_await std::move(waiting));
        }
        EXPECT_EQ(first->value(), callback);
        EXPECT_EQ(beside->value(), urlOf("kelo://auth/callback?state=s2&code=c2"));

        auto again = signInThroughSheet(2);
        co_await std::move(again);
    });
}

// A sheet that cannot start gives startFailed and leaves the coordinator idle.
TEST_F(WebAuthenticationCoordinatorTest, FailedStart) {
    sheets->startSucceeds = false;
    EXPECT_EQ(test::errorOf<NativeAuthError>([&] { (void)test::runToEnd(io, coordinator->authenticate(page)); }),
              NativeAuthError::startFailed());

    sheets->startSucceeds = true;
    test::runBody(io, [&]() -> asio::awaitable<void> {
        auto shown = signInThroughSheet(1);
        co_await std::move(shown);
    });
}

// cancel() closes the open sheet and the waiting caller gets cancelled; with no sheet open it
// does nothing.
TEST_F(WebAuthenticationCoordinatorTest, CancelClosesTheSheet) {
    coordinator->cancel();
    test::runBody(io, [&]() -> asio::awaitable<void> {
        auto shown = launch(io.get_executor(), coordinator->authenticate(page));
        auto sheetStarted = startedSheet(0);
        const auto sheet = co_await std::move(sheetStarted);
        if (!sheet) co_return;
        coordinator->cancel();
        EXPECT_TRUE(sheet->cancelled());
        {
            auto waiting = eventually([shown] { return shown->done(); });
            EXPECT_TRUE(co_await std::move(waiting));
        }
        EXPECT_EQ(test::errorIn<NativeAuthError>(shown->error()), NativeAuthError::cancelled());
    });
}

// A sheet opened right after a cancel, before the cancelled sheet's end has been handled, stays
// the open one: a third authenticate is refused and cancel() reaches the new sheet.
TEST_F(WebAuthenticationCoordinatorTest, LateEndOfCancelledSheetKeepsTheNewOne) {
    test::runBody(io, [&]() -> asio::awaitable<void> {
        auto first = launch(io.get_executor(), coordinator->authenticate(page));
        auto firstSheetStarted = startedSheet(0);
        const auto firstSheet = co_await std::move(firstSheetStarted);
        if (!firstSheet) co_return;

        // Cancel and show again within one turn of the main actor.
        coordinator->cancel();
        auto second = launch(io.get_executor(), coordinator->authenticate(page));
        auto secondSheetStarted = startedSheet(1);
        const auto secondSheet = co_await std::move(secondSheetStarted);
        if (!secondSheet) co_return;
        {
            auto waiting = eventually([first] { return first->done(); });
            EXPECT_TRUE(co_await std::move(waiting));
        }
        EXPECT_EQ(test::errorIn<NativeAuthError>(first->error()), NativeAuthError::cancelled());

        auto third = launch(io.get_executor(), coordinator->authenticate(page));
        {
            auto waiting = eventually([third] { return third->done(); });
            EXPECT_TRUE(co_await std::move(waiting));
        }
        EXPECT_EQ(test::errorIn<NativeAuthError>(third->error()), NativeAuthError::alreadyActive());

        coordinator->cancel();
        EXPECT_TRUE(secondSheet->cancelled());
        {
            auto waiting = eventually([second] { return second->done(); });
            EXPECT_TRUE(co_await std::move(waiting));
        }
        EXPECT_EQ(test::errorIn<NativeAuthError>(second->error()), NativeAuthError::cancelled());
    });
}

// The same on a strand of an io_context run by four threads, with the sheets ending and the
// cancels coming from threads of their own.
class WebAuthenticationCoordinatorThreaded : public ::testing::Test {
protected:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::strand<asio::io_context::executor_type> mainActor = asio::make_strand(io);
    std::shared_ptr<ScriptedSheet> sheets = std::make_shared<ScriptedSheet>();
    std::shared_ptr<WebAuthenticationCoordinator> coordinator = WebAuthenticationCoordinator::make(mainActor, sheets);
    test::ThreadPoolRun pool{io, 4};

    void TearDown() override {
        work.reset();
        pool.join();
    }

    std::shared_ptr<ScriptedSheet::Session> startedSheet(std::size_t index) {
        const bool started = test::waitUntil(
            [this, index] { return sheets->sessions().size() > index && sheets->sessions()[index]->started(); });
        EXPECT_TRUE(started);
        return started ? sheets->sessions()[index] : nullptr;
    }
};

// Rounds of: two authenticates started from pool threads at once (one is refused with
// alreadyActive), then the open sheet ends from a foreign thread, by a callback or a cancel.
TEST_F(WebAuthenticationCoordinatorThreaded, ConcurrentShowsAndEnds) {
    std::size_t made = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto a = launch(io.get_executor(), coordinator->authenticate(page));
        auto b = launch(io.get_executor(), coordinator->authenticate(page));
        const auto sheet = startedSheet(made);
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(test::waitUntil([a, b] { return a->done() || b->done(); }));
        const auto refused = a->done() ? a : b;
        const auto shown = a->done() ? b : a;
        EXPECT_EQ(test::errorIn<NativeAuthError>(refused->error()), NativeAuthError::alreadyActive());
        ++made;

        const bool byCancel = round % 2 == 1;
        std::thread ender([&] {
            if (byCancel) {
                coordinator->cancel();
            } else {
                sheet->finish(callback, nullptr);
            }
        });
        ender.join();
        ASSERT_TRUE(test::waitUntil([shown] { return shown->done(); }));
        if (byCancel) {
            EXPECT_EQ(test::errorIn<NativeAuthError>(shown->error()), NativeAuthError::cancelled());
        } else {
            EXPECT_EQ(shown->value(), callback);
        }
        EXPECT_EQ(sheets->sessions().size(), made);
    }
}

}  // namespace
}  // namespace kelo
