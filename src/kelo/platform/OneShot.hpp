// OneShot<T>: a continuation resumed at most once, awaited by one coroutine.
#pragma once

#include "kelo/platform/Wakeup.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelo::platform {

/// Bridges a callback to a coroutine: whoever finishes first, with a value or an error,
/// decides the outcome; later calls are dropped and report false. Copies share one
/// outcome, so a callback may hold a copy while the coroutine awaits another.
///
/// Thread-safety: resume() and fail() may be called from any thread (I/O completion
/// handlers, plain threads). value() is awaited by one coroutine at a time and resumes
/// on that coroutine's executor (see Wakeup for the work-tracking and cancellation
/// rules: a cancelled value() throws operation_aborted and leaves the one-shot usable).
template <class T>
class OneShot {
public:
    OneShot() : state_(std::make_shared<State>()) {}

    /// Delivers `value` unless an outcome was already delivered. Returns whether it was.
    bool resume(T value) const { return deliver(Outcome(std::in_place_index<0>, std::move(value))); }

    /// Delivers `error` unless an outcome was already delivered. Returns whether it was.
    bool fail(std::exception_ptr error) const { return deliver(Outcome(std::in_place_index<1>, std::move(error))); }

    /// Whether an outcome has been delivered.
    [[nodiscard]] bool isResolved() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcome.has_value();
    }

    /// The delivered value (waiting for it), or the delivered error thrown. May be
    /// awaited again after it completed and gives the same outcome (a copy of the value;
    /// a move-only value is moved out to the first reader).
    boost::asio::awaitable<T> value() const { return wait(state_); }

private:
    using Outcome = std::variant<T, std::exception_ptr>;

    struct State {
        std::mutex mutex;
        std::optional<Outcome> outcome;
        Wakeup wakeup;
    };

    // A static coroutine owns its state, so the awaitable may outlive this handle.
    static boost::asio::awaitable<T> wait(std::shared_ptr<State> state) {
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->outcome) {
                    if (state->outcome->index() == 1) std::rethrow_exception(std::get<1>(*state->outcome));
                    if constexpr (std::is_copy_constructible_v<T>) {
                        co_return std::get<0>(*state->outcome);
                    } else {
                        co_return std::move(std::get<0>(*state->outcome));  // one reader only
                    }
                }
            }
            co_await state->wakeup.wait();
        }
    }

    bool deliver(Outcome outcome) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->outcome) return false;
            state_->outcome.emplace(std::move(outcome));
        }
        state_->wakeup.notify();
        return true;
    }

    std::shared_ptr<State> state_;
};

/// OneShot<void>: a completion without a value.
template <>
class OneShot<void> {
public:
    bool resume() const { return inner_.resume(std::monostate{}); }
    bool fail(std::exception_ptr error) const { return inner_.fail(std::move(error)); }
    [[nodiscard]] bool isResolved() const { return inner_.isResolved(); }
    boost::asio::awaitable<void> value() const { return wait(inner_); }

private:
    static boost::asio::awaitable<void> wait(OneShot<std::monostate> inner) { (void)co_await inner.value(); }

    OneShot<std::monostate> inner_;
};

}  // namespace kelo::platform
