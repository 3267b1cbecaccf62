// Wakeup over Asio's type-erased completion handlers.
#include "kelo/platform/Wakeup.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kelo::platform {

// The outcome travels as an exception, so that a misuse is thrown in the waiting coroutine
// (not out of the io_context's run()) and a cancellation as operation_aborted.
using Handler = boost::asio::any_completion_handler<void(std::exception_ptr)>;

struct Wakeup::State {
    struct Waiter {
        Handler handler;
        /// The waiter's executor, tracking work until the waiter has been resumed.
        boost::asio::any_io_executor work;
    };

    std::mutex mutex;
    bool latched = false;
    std::optional<Waiter> waiter;

    /// Takes the waiter, if any, under the lock and resumes it with `error` outside it
    /// (posting may take the executor's own locks). With no waiter, latches when asked.
    void resume(std::exception_ptr error, bool latchWhenIdle) {
        std::optional<Waiter> taken;
        {
            std::lock_guard lock(mutex);
            if (!waiter) {
                if (latchWhenIdle) latched = true;
                return;
            }
            taken.swap(waiter);
        }
        boost::asio::any_io_executor work = std::move(taken->work);
        boost::asio::post(work, [handler = std::move(taken->handler), error]() mutable { std::move(handler)(error); });
    }
};

Wakeup::Wakeup() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<void> Wakeup::wait() const {
    std::shared_ptr<State> state = state_;
    auto initiation = [state](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::any_io_executor work =
            boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        std::exception_ptr outcome;
        {
            std::unique_lock lock(state->mutex);
            if (state->waiter) {
                outcome = std::make_exception_ptr(
                    std::logic_error("Only one coroutine may wait on a wake-up signal at a time."));
            } else if (!state->latched) {
                // The erased handler installs its own cancellation state in the original
                // slot, so the cancel handler goes on the erased handler's slot.
                Handler erased(std::move(handler));
                if (auto slot = erased.get_cancellation_slot(); slot.is_connected()) {
                    std::weak_ptr<State> weak = state;
                    slot.assign([weak](boost::asio::cancellation_type) {
                        if (auto alive = weak.lock()) {
                            alive->resume(std::make_exception_ptr(boost::system::system_error(
                                              boost::asio::error::operation_aborted, "wait")),
                                          /*latchWhenIdle=*/false);
                        }
                    });
                }
                state->waiter.emplace(State::Waiter{std::move(erased), std::move(work)});
                return;
            } else {
                state->latched = false;
            }
        }
        boost::asio::post(work, [handler = std::move(handler), outcome]() mutable { std::move(handler)(outcome); });
    };
    // Kept in a local before co_await: g++ 12 may destroy temporaries of a co_await
    // expression twice.
    auto woken = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_await std::move(woken);
}

void Wakeup::notify() const { state_->resume(nullptr, /*latchWhenIdle=*/true); }

}  // namespace kelo::platform
