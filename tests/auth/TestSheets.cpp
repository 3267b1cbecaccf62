// The test sheets: redirects followed over HTTP, or ends scripted by the test.
#include "TestSheets.hpp"

#include "kelo/platform/EphemeralNetworkSession.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <cctype>
#include <exception>
#include <utility>

// GCC 12 warns wrongly about the coroutine frames' own operator new and delete once they are
// inlined (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kelo::test {
namespace {

namespace asio = boost::asio;
using platform::WebAuthenticationSessionError;

std::exception_ptr canceledLogin() {
    return std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::Code::canceledLogin));
}

bool sameScheme(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

class RedirectFollowingSheet::Sheet : public platform::WebAuthenticationSession,
                                      public std::enable_shared_from_this<Sheet> {
public:
    Sheet(std::shared_ptr<RedirectFollowingSheet> owner, boost::urls::url url, std::string callbackScheme,
          Completion completion)
        : owner_(std::move(owner)),
          url_(std::move(url)),
          callbackScheme_(std::move(callbackScheme)),
          completion_(std::move(completion)),
          http_(platform::EphemeralNetworkSession::make(owner_->executor_)) {}

    bool start() override {
        asio::co_spawn(owner_->executor_, browse(shared_from_this()), [](std::exception_ptr) {});
        return true;
    }

    void cancel() override {
        finish(std::nullopt, canceledLogin());
        http_->invalidate();
    }

private:
    static asio::awaitable<void> browse(std::shared_ptr<Sheet> self) {
        boost::urls::url page = self->url_;
        // A browser gives up on endless redirects too.
        for (int hop = 0; hop < 20; ++hop) {
            platform::HTTPRequest request;
            request.url = std::string(page.buffer());
            {
                std::lock_guard lock(self->owner_->mutex_);
                ++self->owner_->requests_;
            }
            platform::HTTPResponse response;
            try {
                auto sent = self->http_->send(std::move(request));
                response = co_await std::move(sent);
            } catch (...) {
                self->finish(std::nullopt, std::current_exception());
                co_return;
            }
            const std::optional<std::string> location = response.header("Location");
            if (response.status < 300 || response.status > 399 || !location) {
                self->finish(std::nullopt, std::make_exception_ptr(NoCallbackError(response.status)));
                co_return;
            }
            const auto reference = boost::urls::parse_uri_reference(*location);
            boost::urls::url next;
            if (!reference || !boost::urls::resolve(page, *reference, next)) {
                self->finish(std::nullopt, std::make_exception_ptr(NoCallbackError(response.status)));
                co_return;
            }
            if (sameScheme(next.scheme(), self->callbackScheme_)) {
                self->finish(std::move(next), nullptr);
                co_return;
            }
            page = std::move(next);
        }
        self->finish(std::nullopt, std::make_exception_ptr(NoCallbackError(0)));
    }

    void finish(std::optional<boost::urls::url> callback, std::exception_ptr error) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::exchange(completion_, nullptr);
        }
        if (completion) completion(std::move(callback), std::move(error));
        http_->invalidate();
    }

    const std::shared_ptr<RedirectFollowingSheet> owner_;
    const boost::urls::url url_;
    const std::string callbackScheme_;
    std::mutex mutex_;
    Completion completion_;
    const std::shared_ptr<platform::HTTPSession> http_;
};

std::shared_ptr<RedirectFollowingSheet> RedirectFollowingSheet::make(asio::any_io_executor executor) {
    return std::shared_ptr<RedirectFollowingSheet>(new RedirectFollowingSheet(std::move(executor)));
}

std::shared_ptr<platform::WebAuthenticationSession> RedirectFollowingSheet::makeSession(
    boost::urls::url url, std::string callbackScheme, platform::WebAuthenticationSession::Completion completion) {
    {
        std::lock_guard lock(mutex_);
        pages_.emplace_back(url.buffer());
    }
    return std::make_shared<Sheet>(shared_from_this(), std::move(url), std::move(callbackScheme),
                                   std::move(completion));
}

std::vector<std::string> RedirectFollowingSheet::pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

std::size_t RedirectFollowingSheet::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

ScriptedSheet::Session::Session(boost::urls::url pageURL, std::string scheme, Completion completion,
                                bool startSucceeds)
    : url(std::move(pageURL)),
      callbackScheme(std::move(scheme)),
      completion_(std::move(completion)),
      startSucceeds_(startSucceeds) {}

bool ScriptedSheet::Session::start() {
    std::lock_guard lock(mutex_);
    started_ = startSucceeds_;
    return startSucceeds_;
}

void ScriptedSheet::Session::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    finish(std::nullopt, canceledLogin());
}

bool ScriptedSheet::Session::finish(std::optional<boost::urls::url> callback, std::exception_ptr error) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return false;
        completion = std::exchange(completion_, nullptr);
    }
    if (!completion) return false;
    completion(std::move(callback), std::move(error));
    return true;
}

bool ScriptedSheet::Session::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool ScriptedSheet::Session::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::shared_ptr<platform::WebAuthenticationSession> ScriptedSheet::makeSession(
    boost::urls::url url, std::string callbackScheme, platform::WebAuthenticationSession::Completion completion) {
    auto session = std::make_shared<Session>(std::move(url), std::move(callbackScheme), std::move(completion),
                                             startSucceeds);
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
    return session;
}

std::vector<std::shared_ptr<ScriptedSheet::Session>> ScriptedSheet::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

}  // namespace kelo::test
