// WebAuthenticationCoordinator: one sheet at a time, its end brought back to the main actor.
#include "kelo/auth/WebAuthenticationCoordinator.hpp"

#include "kelo/platform/AwaitOn.hpp"
#include "kelo/platform/OneShot.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <utility>

namespace kelo {
namespace {

namespace asio = boost::asio;
using platform::WebAuthenticationSessionError;

bool isCanceledLogin(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WebAuthenticationSessionError& sessionError) {
        return sessionError.code() == WebAuthenticationSessionError::Code::canceledLogin;
    } catch (...) {
        return false;
    }
}

}  // namespace

WebAuthenticationCoordinator::WebAuthenticationCoordinator(asio::any_io_executor mainActor,
                                                           std::shared_ptr<platform::WebAuthenticationSheet> sheets)
    : mainActor_(std::move(mainActor)), sheets_(std::move(sheets)) {}

std::shared_ptr<WebAuthenticationCoordinator> WebAuthenticationCoordinator::make(
    asio::any_io_executor mainActor, std::shared_ptr<platform::WebAuthenticationSheet> sheets) {
    return std::shared_ptr<WebAuthenticationCoordinator>(
        new WebAuthenticationCoordinator(std::move(mainActor), std::move(sheets)));
}

asio::awaitable<boost::urls::url> WebAuthenticationCoordinator::authenticate(boost::urls::url url) {
    auto operation =
        platform::awaitOn(mainActor_, [self = shared_from_this(), url = std::move(url)]() { return self->show(url); });
    co_return co_await std::move(operation);
}

asio::awaitable<boost::urls::url> WebAuthenticationCoordinator::show(boost::urls::url url) {
    if (activeSession_) throw NativeAuthError::alreadyActive();

    const platform::OneShot<boost::urls::url> outcome;
    const std::uint64_t attempt = ++attempts_;
    // The sheet may end on any thread; the work is done on the main actor, holding this
    // coordinator only weakly: the waiting caller gets the result even when it is gone.
    auto completion = [weak = weak_from_this(), mainActor = mainActor_, outcome, attempt](
                          std::optional<boost::urls::url> callback, std::exception_ptr error) {
        asio::post(mainActor, [weak, outcome, attempt, callback = std::move(callback), error]() mutable {
            if (const auto self = weak.lock()) self->forget(attempt);
            if (callback) {
                outcome.resume(std::move(*callback));
            } else if (error && isCanceledLogin(error)) {
                outcome.fail(std::make_exception_ptr(NativeAuthError::cancelled()));
            } else if (error) {
                outcome.fail(error);
            } else {
                outcome.fail(std::make_exception_ptr(NativeAuthError::invalidCallback()));
            }
        });
    };

    auto session = sheets_->makeSession(std::move(url), std::string(callbackScheme), std::move(completion));
    activeSession_ = session;
    activeAttempt_ = attempt;
    if (!session || !session->start()) {
        forget(attempt);
        throw NativeAuthError::startFailed();
    }
    auto result = outcome.value();
    co_return co_await std::move(result);
}

void WebAuthenticationCoordinator::forget(std::uint64_t attempt) {
    if (activeAttempt_ != attempt) return;
    activeSession_.reset();
    activeAttempt_ = 0;
}

void WebAuthenticationCoordinator::cancel() {
    asio::dispatch(mainActor_, [self = shared_from_this()] {
        const auto session = self->activeSession_;
        if (!session) return;
        session->cancel();
        self->forget(self->activeAttempt_);
    });
}

}  // namespace kelo
