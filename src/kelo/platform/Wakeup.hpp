// Wakeup: the thread-safe wake-up signal under AsyncStream and OneShot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kelo::platform {

/// A latch for one waiting coroutine at a time.
///
/// notify() may be called from any thread, also from I/O completion handlers and from
/// plain threads that run no executor. It wakes the coroutine that is waiting in wait(),
/// or, when none is, is remembered (once, not counted) for the next wait().
///
/// wait() resumes the coroutine through its own executor (its strand when it runs on
/// one), never inside notify(). While a coroutine waits, its executor counts outstanding
/// work, as for any pending Asio operation, so io_context::run() does not return early
/// when the notifier is another thread. When the waiting coroutine's cancellation slot
/// fires, wait() throws boost::system::system_error with operation_aborted.
///
/// Copies share one signal. When the execution context shuts down (an io_context being
/// destroyed) while a coroutine waits, the waiting handler is destroyed as Asio destroys
/// those of its own pending operations, so the coroutine's frames and what they hold are
/// freed even when they own the signal they wait on.
class Wakeup {
public:
    Wakeup();

    /// Completes once notify() has been called since the last wait() completed; at once
    /// (through the executor) when it already has. At most one wait() at a time: a
    /// second one while another is pending throws std::logic_error in its own coroutine
    /// and leaves the first one waiting.
    boost::asio::awaitable<void> wait() const;

    /// Wakes the waiter or latches the signal. Thread-safe; never blocks for long.
    void notify() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelo::platform
