// Wakeup over Asio's type-erased completion handlers.
#include "kelo/platform/Wakeup.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kelo::platform {

// The outcome travels as an exception, so that a misuse is thrown in the waiting coroutine
// (not out of the io_context's run()) and a cancellation as operation_aborted.
using Handler = boost::asio::any_completion_handler<void(std::exception_ptr)>;

struct Wakeup::State {
    class Registry;

    /// A waiter's place in its execution context's registry; leaves it when destroyed.
    class Listing {
    public:
        Listing(Registry* registry, std::list<std::weak_ptr<State>>::iterator entry)
            : registry_(registry), entry_(entry) {}
        Listing(Listing&& other) noexcept
            : registry_(std::exchange(other.registry_, nullptr)), entry_(other.entry_) {}
        Listing& operator=(Listing&&) = delete;
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;
        ~Listing();

        [[nodiscard]] const Registry* registry() const { return registry_; }

    private:
        Registry* registry_;
        std::list<std::weak_ptr<State>>::iterator entry_;
    };

    struct Waiter {
        Handler handler;
        /// The waiter's executor, tracking work until the waiter has been resumed.
        boost::asio::any_io_executor work;
        /// Absent when the execution context had already shut down.
        std::optional<Listing> listing;
    };

    std::mutex mutex;
    bool latched = false;
    std::optional<Waiter> waiter;

    /// Moves the waiter (there is one) into the empty `taken`; under the lock.
    void takeWaiter(std::optional<Waiter>& taken) {
        taken.emplace(std::move(*waiter));
        waiter.reset();
    }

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
            takeWaiter(taken);
        }
        boost::asio::any_io_executor work = std::move(taken->work);
        boost::asio::post(work, [handler = std::move(taken->handler), error]() mutable { std::move(handler)(error); });
    }
};

/// The waiters of one execution context. A waiting coroutine usually owns the signal it
/// waits on (through the stream or one-shot it awaits), and the signal owns the waiting
/// coroutine's handler: nothing outside that cycle would free either when the context
/// goes away with the wait pending. Shutting the context down destroys the listed handlers,
/// as Asio does with the handlers of its own pending operations, which frees their
/// coroutines and whatever those hold.
class Wakeup::State::Registry final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit Registry(boost::asio::execution_context& context) : service(context) {}

    /// Lists `state`'s waiter; nothing once the context has shut down.
    std::optional<Listing> add(std::weak_ptr<State> state) {
        std::lock_guard lock(mutex_);
        if (shutDown_) return std::nullopt;
        listed_.push_back(std::move(state));
        return Listing(this, std::prev(listed_.end()));
    }

    void remove(std::list<std::weak_ptr<State>>::iterator entry) {
        std::lock_guard lock(mutex_);
        // After shutdown the list belongs to shutdown() alone.
        if (!shutDown_) listed_.erase(entry);
    }

private:
    void shutdown() override {
        std::list<std::weak_ptr<State>> listed;
        {
            std::lock_guard lock(mutex_);
            shutDown_ = true;
            listed.swap(listed_);
        }
        for (const auto& weak : listed) {
            const std::shared_ptr<State> state = weak.lock();
            if (!state) continue;
            std::optional<Waiter> taken;
            {
                std::lock_guard lock(state->mutex);
                if (state->waiter && state->waiter->listing && state->waiter->listing->registry() == this)
                    state->takeWaiter(taken);
            }
            // Destroyed outside every lock: the coroutines it frees may touch other signals.
        }
    }

    std::mutex mutex_;
    bool shutDown_ = false;
    std::list<std::weak_ptr<State>> listed_;
};

Wakeup::State::Listing::~Listing() {
    if (registry_) registry_->remove(entry_);
}

Wakeup::Wakeup() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<void> Wakeup::wait() const {
    std::shared_ptr<State> state = state_;
    auto initiation = [state](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::any_io_executor work =
            boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        auto& registry =
            boost::asio::use_service<State::Registry>(boost::asio::query(work, boost::asio::execution::context));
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
                // Listed under the signal's lock, so that a shutdown either finds the waiter
                // installed or has refused the listing.
                state->waiter.emplace(State::Waiter{std::move(erased), std::move(work), registry.add(state)});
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
