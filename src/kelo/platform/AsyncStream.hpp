// AsyncStream<T>: an unbounded stream from callbacks (or coroutines) to one consuming coroutine.
#pragma once

#include "kelo/platform/Wakeup.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelo::platform {

/// Why a stream terminated, as told to its termination callback.
enum class StreamTermination : std::uint8_t {
    /// The producer called finish() (with or without an error) or dropped every Continuation.
    finished,
    /// The consumer stopped: it called cancel(), its next() was cancelled, or it dropped
    /// the stream.
    cancelled,
};

/// The consuming side of a stream with an unbounded buffer. Make one with make(): the
/// AsyncStream goes to the one consumer, the Continuation to the producers.
///
/// Producer side (Continuation), callable from any thread, also from I/O completion
/// handlers: yield() buffers an element; finish() and finish(error) end the stream after
/// the buffered elements; onTermination() sets the callback that runs exactly once when
/// the stream terminates for either reason. After termination yield() drops its element
/// and returns false. When the last copy of the Continuation goes away without finish(),
/// the stream finishes then.
///
/// Consumer side (AsyncStream, move-only): `co_await next()` gives the next element, or
/// nothing once the stream has finished and been drained; a finish(error) is thrown once,
/// after the buffered elements, and nothing follows it. One next() at a time. It resumes
/// on the consumer's own executor (its strand, when it has one). When the consumer's
/// coroutine is cancelled while it waits (also when an element arrived just before the
/// cancellation), the stream terminates as cancelled and next() throws
/// boost::system::system_error (operation_aborted). Dropping the AsyncStream or
/// calling cancel() terminates it as cancelled; buffered elements are then discarded.
///
/// The termination callback runs on the thread that caused the termination, outside the
/// stream's lock, so it may call back into the stream.
template <class T>
class AsyncStream {
    struct State;

public:
    class Continuation {
    public:
        /// Buffers `element` for the consumer. False when the stream has terminated.
        bool yield(T element) const {
            {
                std::lock_guard lock(core_->state->mutex);
                if (core_->state->terminated) return false;
                core_->state->buffer.push_back(std::move(element));
            }
            core_->state->wakeup.notify();
            return true;
        }

        /// Ends the stream after the buffered elements.
        void finish() const { core_->state->finish(nullptr); }

        /// Ends the stream after the buffered elements; the consumer's next() then throws `error`.
        void finish(std::exception_ptr error) const { core_->state->finish(std::move(error)); }

        /// Sets the callback run once at termination; runs it at once (on this thread)
        /// when the stream has already terminated. Replaces an earlier callback.
        void onTermination(std::function<void(StreamTermination)> callback) const {
            core_->state->setOnTermination(std::move(callback));
        }

        /// Whether the stream has terminated (finished or cancelled).
        [[nodiscard]] bool isTerminated() const {
            std::lock_guard lock(core_->state->mutex);
            return core_->state->terminated;
        }

    private:
        friend class AsyncStream;

        /// Shared by the copies; finishes the stream when the last copy goes.
        struct Core {
            explicit Core(std::shared_ptr<State> shared) : state(std::move(shared)) {}
            Core(const Core&) = delete;
            Core& operator=(const Core&) = delete;
            ~Core() { state->finish(nullptr); }
            std::shared_ptr<State> state;
        };

        explicit Continuation(std::shared_ptr<State> state) : core_(std::make_shared<Core>(std::move(state))) {}

        std::shared_ptr<Core> core_;
    };

    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<State>();
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&& other) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { cancel(); }

    /// The next element; nothing at the end. See the class comment for errors.
    boost::asio::awaitable<std::optional<T>> next() { return next(state_); }

    /// Stops consuming: the stream terminates as cancelled and its buffer is emptied.
    void cancel() {
        if (state_) state_->terminate(StreamTermination::cancelled, nullptr);
    }

private:
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        /// No more elements will be accepted.
        bool terminated = false;
        StreamTermination reason = StreamTermination::finished;
        /// The error still to be thrown by next(), once.
        std::exception_ptr error;
        std::function<void(StreamTermination)> onTermination;
        Wakeup wakeup;

        void finish(std::exception_ptr finishError) { terminate(StreamTermination::finished, std::move(finishError)); }

        void terminate(StreamTermination why, std::exception_ptr finishError) {
            std::function<void(StreamTermination)> callback;
            std::deque<T> discarded;
            {
                std::lock_guard lock(mutex);
                if (terminated) return;
                terminated = true;
                reason = why;
                if (why == StreamTermination::cancelled) {
                    discarded.swap(buffer);
                } else {
                    error = std::move(finishError);
                }
                callback.swap(onTermination);
            }
            wakeup.notify();
            if (callback) callback(why);
        }

        void setOnTermination(std::function<void(StreamTermination)> callback) {
            StreamTermination why;
            {
                std::lock_guard lock(mutex);
                if (!terminated) {
                    onTermination = std::move(callback);
                    return;
                }
                why = reason;
            }
            if (callback) callback(why);
        }
    };

    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // A static coroutine owns its state, so the awaitable may outlive this handle.
    static boost::asio::awaitable<std::optional<T>> next(std::shared_ptr<State> state) {
        if (!state) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->buffer.empty()) {
                    std::optional<T> element(std::move(state->buffer.front()));
                    state->buffer.pop_front();
                    co_return element;
                }
                if (state->terminated) {
                    if (std::exception_ptr error = std::exchange(state->error, nullptr)) std::rethrow_exception(error);
                    co_return std::nullopt;
                }
            }
            const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
            const boost::asio::cancellation_type before = cancellation.cancelled();
            std::exception_ptr cancelled;
            try {
                auto woken = state->wakeup.wait();
                co_await std::move(woken);
            } catch (const boost::system::system_error&) {
                cancelled = std::current_exception();
            }
            // A cancellation that came after the wake-up was already on its way still
            // cancelled this wait: taking an element now would hand it to a consumer that
            // has stopped (an awaitable operator's loser drops it) while the stream went on.
            if (!cancelled && before == boost::asio::cancellation_type::none &&
                cancellation.cancelled() != boost::asio::cancellation_type::none) {
                cancelled = std::make_exception_ptr(
                    boost::system::system_error(boost::asio::error::operation_aborted, "next"));
            }
            if (cancelled) {
                state->terminate(StreamTermination::cancelled, nullptr);
                std::rethrow_exception(cancelled);
            }
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kelo::platform
