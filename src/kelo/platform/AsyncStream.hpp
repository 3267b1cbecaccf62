// AsyncStream<T>: an unbounded stream from callbacks (or coroutines) to one consuming coroutine.
#pragma once

#include "kelo/platform/Wakeup.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelo::platform {

/// What a stream's consumer has not taken yet: how many elements, and their summed cost (as
/// given to yield(element, cost); such as their sizes in bytes).
struct StreamBacklog {
    std::size_t count = 0;
    std::size_t cost = 0;
};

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
///
/// The buffer never drops an element. A producer that reads from a peer which a slow
/// consumer must be able to hold back bounds it itself: after yield() it awaits
/// drained() whenever backlog() has grown too large, and reads nothing from its peer
/// meanwhile, so the peer's own flow control (TCP) holds the peer back.
///
/// A default-constructed AsyncStream is an ended one: next() gives nothing at once.
template <class T>
class AsyncStream {
    struct State;

public:
    class Continuation {
    public:
        /// Buffers `element` for the consumer. False when the stream has terminated.
        bool yield(T element) const { return yield(std::move(element), 0); }

        /// As yield(element), counting `cost` in the backlog until the consumer takes it.
        bool yield(T element, std::size_t cost) const {
            State& state = *core_->state;
            {
                std::lock_guard lock(state.mutex);
                if (state.terminated) return false;
                state.buffer.push_back(Entry{std::move(element), cost});
                state.backlog.cost += cost;
            }
            state.wakeup.notify();
            return true;
        }

        /// What the consumer has not taken yet (nothing once the stream was cancelled).
        [[nodiscard]] StreamBacklog backlog() const {
            std::lock_guard lock(core_->state->mutex);
            return core_->state->currentBacklog();
        }

        /// Completes once the backlog is at most `limit` in count and in cost, or the
        /// stream has terminated; at once when that already holds. One drained() at a time.
        /// It resumes on the producer's own executor; when the producer's coroutine is
        /// cancelled while it waits, it throws boost::system::system_error (operation_aborted).
        boost::asio::awaitable<void> drained(StreamBacklog limit) const { return waitUntilDrained(core_->state, limit); }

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

    /// An ended stream: next() gives nothing (a placeholder, such as the value a
    /// failed co_spawn hands its completion handler).
    AsyncStream() = default;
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
    struct Entry {
        T element;
        std::size_t cost;
    };

    struct State {
        std::mutex mutex;
        std::deque<Entry> buffer;
        /// The buffer's summed cost (its count is the buffer's size).
        StreamBacklog backlog;
        /// The backlog a producer waits for in drained(), if one does.
        std::optional<StreamBacklog> drainLimit;
        /// Wakes the producer waiting in drained().
        Wakeup drainWakeup;
        /// No more elements will be accepted.
        bool terminated = false;
        StreamTermination reason = StreamTermination::finished;
        /// The error still to be thrown by next(), once.
        std::exception_ptr error;
        std::function<void(StreamTermination)> onTermination;
        Wakeup wakeup;

        void finish(std::exception_ptr finishError) { terminate(StreamTermination::finished, std::move(finishError)); }

        [[nodiscard]] StreamBacklog currentBacklog() const { return {buffer.size(), backlog.cost}; }

        [[nodiscard]] static bool within(StreamBacklog backlog, StreamBacklog limit) {
            return backlog.count <= limit.count && backlog.cost <= limit.cost;
        }

        /// The oldest element, under the lock; tells whether a producer waiting in
        /// drained() is to be woken.
        std::optional<T> takeFront(bool& wakeProducer) {
            Entry& front = buffer.front();
            std::optional<T> element(std::move(front.element));
            backlog.cost -= front.cost;
            buffer.pop_front();
            if (drainLimit && within(currentBacklog(), *drainLimit)) {
                drainLimit.reset();
                wakeProducer = true;
            }
            return element;
        }

        void terminate(StreamTermination why, std::exception_ptr finishError) {
            std::function<void(StreamTermination)> callback;
            std::deque<Entry> discarded;
            {
                std::lock_guard lock(mutex);
                if (terminated) return;
                terminated = true;
                reason = why;
                if (why == StreamTermination::cancelled) {
                    discarded.swap(buffer);
                    backlog = {};
                } else {
                    error = std::move(finishError);
                }
                callback.swap(onTermination);
            }
            wakeup.notify();
            drainWakeup.notify();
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
                std::unique_lock lock(state->mutex);
                if (!state->buffer.empty()) {
                    bool wakeProducer = false;
                    std::optional<T> element = state->takeFront(wakeProducer);
                    lock.unlock();
                    if (wakeProducer) state->drainWakeup.notify();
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

    static boost::asio::awaitable<void> waitUntilDrained(std::shared_ptr<State> state, StreamBacklog limit) {
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->terminated || State::within(state->currentBacklog(), limit)) {
                    state->drainLimit.reset();
                    co_return;
                }
                state->drainLimit = limit;
            }
            try {
                auto woken = state->drainWakeup.wait();
                co_await std::move(woken);
            } catch (...) {
                std::lock_guard lock(state->mutex);
                state->drainLimit.reset();
                throw;
            }
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kelo::platform
