// SystemBrowserSheet with a stand-in opener program (a script that records its arguments):
// the page handed to the opener, callbacks handed over and routed, cancel, opener failures.
#include "kelo/platform/SystemBrowserSheet.hpp"

#include "support/AsyncTestSupport.hpp"
#include "kelo/auth/WebAuthenticationCoordinator.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::SystemBrowserSheet;
using platform::WebAuthenticationSession;
using platform::WebAuthenticationSessionError;

boost::urls::url urlOf(const char* text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

/// What a sheet ended with.
struct Ending {
    std::optional<boost::urls::url> callback;
    std::exception_ptr error;
};

/// Records the endings of the sheets it makes completions for.
class Endings {
public:
    WebAuthenticationSession::Completion completion() {
        return [this](std::optional<boost::urls::url> callback, std::exception_ptr error) {
            std::lock_guard lock(mutex_);
            endings_.push_back({std::move(callback), std::move(error)});
        };
    }
    [[nodiscard]] std::vector<Ending> all() const {
        std::lock_guard lock(mutex_);
        return endings_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Ending> endings_;
};

/// A folder with an opener script that writes its arguments, one per line, to "opened" and
/// exits with $OPENER_STATUS; an io_context run by one thread for the openers' exit waits,
/// joined at the end so every opener has been reaped.
class SystemBrowserSheetTest : public ::testing::Test {
protected:
    SystemBrowserSheetTest() {
        char pattern[] = "/tmp/kelo-opener.XXXXXX";
        folder = ::mkdtemp(pattern);
        std::ofstream(folder / "kelo-test-opener")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$OPENED.part\" && mv \"$OPENED.part\" \"$OPENED\"\n"
               "exit \"${OPENER_STATUS:-0}\"\n";
        fs::permissions(folder / "kelo-test-opener", fs::perms::owner_all);
    }

    ~SystemBrowserSheetTest() override {
        work.reset();
        pool.join();
        fs::remove_all(folder);
    }

    std::shared_ptr<SystemBrowserSheet> makeSheets(const std::string& status = "0",
                                                   std::string opener = std::string()) {
        platform::SystemBrowserSheetOptions options;
        options.opener = opener.empty() ? (folder / "kelo-test-opener").string() : std::move(opener);
        options.environment =
            Environment{{"PATH", folder.string() + ":/usr/bin:/bin"}, {"OPENED", opened().string()}, {"OPENER_STATUS", status}};
        return SystemBrowserSheet::make(io.get_executor(), std::move(options));
    }

    [[nodiscard]] fs::path opened() const { return folder / "opened"; }

    /// The opener's arguments, once it has written them.
    std::optional<std::string> openerArguments() {
        if (!test::waitUntil([this] { return fs::exists(opened()); })) return std::nullopt;
        std::ifstream file(opened());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    fs::path folder;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    test::ThreadPoolRun pool{io, 1};
    Endings endings;
};

const char* const page = "https://relay.example.com/auth/start?code_challenge=x&state=s1";

// The opener gets the page URL as its one argument; the callback handed over ends the sheet,
// and nothing ends it twice.
TEST_F(SystemBrowserSheetTest, OpensThePageAndTakesTheCallback) {
    const auto sheets = makeSheets();
    const auto sheet = sheets->makeSession(urlOf(page), "kelo", endings.completion());
    ASSERT_TRUE(sheet->start());
    EXPECT_EQ(openerArguments(), std::string(page) + "\n");
    EXPECT_TRUE(endings.all().empty());

    EXPECT_TRUE(sheets->handOver("kelo://auth/callback?state=s1&code=c1"));
    EXPECT_FALSE(sheets->handOver("kelo://auth/callback?state=s1&code=c1"));
    sheet->cancel();
    const auto all = endings.all();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].callback, urlOf("kelo://auth/callback?state=s1&code=c1"));
    EXPECT_FALSE(all[0].error);
}

// An opener named without a "/" is found along the environment's PATH.
TEST_F(SystemBrowserSheetTest, FindsTheOpenerAlongPATH) {
    const auto sheets = makeSheets("0", "kelo-test-opener");
    const auto sheet = sheets->makeSession(urlOf(page), "kelo", endings.completion());
    ASSERT_TRUE(sheet->start());
    EXPECT_EQ(openerArguments(), std::string(page) + "\n");
    sheet->cancel();
}

// Pages that are not http or https are never handed to the opener, and a missing opener makes
// the start fail; neither sheet ever ends.
TEST_F(SystemBrowserSheetTest, RefusedStarts) {
    const auto sheets = makeSheets();
    for (const char* url : {"file:///etc/passwd", "kelo://auth/callback?state=s1&code=c1", "ftp://relay.example.com/",
                            "javascript:alert(1)"}) {
        EXPECT_FALSE(sheets->makeSession(urlOf(url), "kelo", endings.completion())->start()) << url;
    }
    for (const char* opener : {"/nonexistent/opener", "no-such-opener-anywhere"}) {
        EXPECT_FALSE(makeSheets("0", opener)->makeSession(urlOf(page), "kelo", endings.completion())->start());
    }
    EXPECT_FALSE(sheets->handOver("kelo://auth/callback?state=s1&code=c1"));
    work.reset();
    pool.join();
    EXPECT_FALSE(fs::exists(opened()));
    EXPECT_TRUE(endings.all().empty());
}

// An opener that reports failure ends the sheet with its status; a callback after that finds
// no sheet.
TEST_F(SystemBrowserSheetTest, FailingOpenerEndsTheSheet) {
    const auto sheets = makeSheets("3");
    const auto sheet = sheets->makeSession(urlOf(page), "kelo", endings.completion());
    ASSERT_TRUE(sheet->start());
    ASSERT_TRUE(test::waitUntil([this] { return !endings.all().empty(); }));
    const auto ending = endings.all().at(0);
    EXPECT_FALSE(ending.callback);
    const auto error = test::errorIn<platform::BrowserOpenError>(ending.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 3);
    EXPECT_FALSE(sheets->handOver("kelo://auth/callback?state=s1&code=c1"));
}

// A cancelled sheet ends with canceledLogin and takes no callback after.
TEST_F(SystemBrowserSheetTest, CancelEndsWithCanceledLogin) {
    const auto sheets = makeSheets();
    const auto sheet = sheets->makeSession(urlOf(page), "kelo", endings.completion());
    ASSERT_TRUE(sheet->start());
    sheet->cancel();
    EXPECT_FALSE(sheets->handOver("kelo://auth/callback?state=s1&code=c1"));
    const auto all = endings.all();
    ASSERT_EQ(all.size(), 1U);
    const auto error = test::errorIn<WebAuthenticationSessionError>(all[0].error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), WebAuthenticationSessionError::Code::canceledLogin);
}

// With several sheets open, a callback goes to the sheet of its scheme whose page carried the
// same state; without a match, only a lone open sheet of the scheme takes it.
TEST_F(SystemBrowserSheetTest, CallbacksFindTheirSheet) {
    const auto sheets = makeSheets();
    Endings first;
    Endings second;
    Endings other;
    const auto a = sheets->makeSession(urlOf("https://relay.example.com/auth/start?state=s1"), "kelo", first.completion());
    const auto b = sheets->makeSession(urlOf("https://slack.com/oauth/v2/authorize?state=s2&x=1"), "kelo",
                                       second.completion());
    const auto c = sheets->makeSession(urlOf("https://example.com/?state=s3"), "other", other.completion());
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(c->start());

    EXPECT_FALSE(sheets->handOver("not a url"));
    EXPECT_FALSE(sheets->handOver("https://relay.example.com/?state=s1"));
    EXPECT_FALSE(sheets->handOver("kelo://auth/callback?state=s9&code=c"));  // two open, neither matches
    EXPECT_FALSE(sheets->handOver("kelo://auth/callback?#state=s1"));        // empty query, then a fragment
    EXPECT_TRUE(sheets->handOver("KELO://slack/callback?state=s2&code=c2"));
    EXPECT_TRUE(sheets->handOver("kelo://auth/callback?state=s9&code=c"));  // the lone kelo sheet
    EXPECT_TRUE(sheets->handOver("other://x?state=s3"));

    ASSERT_EQ(first.all().size(), 1U);
    EXPECT_EQ(first.all()[0].callback, urlOf("kelo://auth/callback?state=s9&code=c"));
    ASSERT_EQ(second.all().size(), 1U);
    EXPECT_EQ(second.all()[0].callback, urlOf("KELO://slack/callback?state=s2&code=c2"));
    ASSERT_EQ(other.all().size(), 1U);
}

class SystemBrowserSheetThreaded : public SystemBrowserSheetTest {};

// The coordinator over the system sheet: the desktop side hands the callback over from eight
// threads at once while the main actor is a strand of a four-thread pool; one hand-over is
// taken and the coordinator returns its URL.
TEST_F(SystemBrowserSheetThreaded, HandOverFromManyThreads) {
    asio::io_context mainIO;
    auto mainWork = asio::make_work_guard(mainIO);
    test::ThreadPoolRun mainPool(mainIO, 4);
    const auto strand = asio::make_strand(mainIO);
    const auto sheets = makeSheets();
    const auto coordinator = WebAuthenticationCoordinator::make(strand, sheets);

    auto shown = test::launch(mainIO.get_executor(), coordinator->authenticate(urlOf(page)));
    ASSERT_TRUE(openerArguments());
    std::atomic<int> taken{0};
    std::vector<std::thread> desktop;
    for (int i = 0; i < 8; ++i) {
        desktop.emplace_back([&] {
            if (sheets->handOver("kelo://auth/callback?state=s1&code=c1")) ++taken;
        });
    }
    for (auto& thread : desktop) thread.join();
    EXPECT_EQ(taken.load(), 1);
    ASSERT_TRUE(test::waitUntil([shown] { return shown->done(); }));
    EXPECT_EQ(shown->value(), urlOf("kelo://auth/callback?state=s1&code=c1"));
    mainWork.reset();
    mainPool.join();
}

}  // namespace
}  // namespace kelo
