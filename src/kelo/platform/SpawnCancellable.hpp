// Spawning a coroutine that a cancellation signal can cancel.
//
// Why not `co_spawn(executor, f, bind_cancellation_slot(signal.slot(), ...))` with a signal that
// the caller keeps: Boost 1.81's co_spawn keeps the spawned work's cancellation state in the
// handler that it installs in that slot, that is in memory the signal owns, and its entry point
// resumes once more after f's coroutine has returned (a post before the completion handler,
// when the coroutine never suspended). A signal owned by something the work itself keeps alive
// (a task object that the coroutine's frame holds) can then be let go in between, by whatever
// drops that object last, and the entry point reads freed memory. Here the completion handler
// owns the signal as well and lets it go on the work's executor after the work's frames.
//
// The contract: the signal is emitted only on the work's executor, and that executor does not
// run handlers concurrently (a strand, or an io_context run by one thread). An emit runs the
// cancellation handler of the operation the work waits for inline; elsewhere it races the work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace kelo::platform {
namespace detail {

/// Runs the coroutine that `function()` returns on `executor` with `signal`'s slot as its
/// cancellation slot, then calls `completion` with its outcome (an exception_ptr, then the
/// result unless it is void) on `executor`. `function` lives until the work has ended.
/// `completion` must not have an associated executor of its own.
template <class Executor, class Function, class Completion>
void spawnWithSignal(const Executor& executor, Function function, std::shared_ptr<boost::asio::cancellation_signal> signal,
                     Completion completion) {
    auto slot = signal->slot();
    // No associated executor: co_spawn's slot handler then emits inline instead of queuing a
    // raw pointer to its state.
    auto done = [executor, signal = std::move(signal), completion = std::move(completion)](
                    std::exception_ptr failure, auto... result) mutable {
        std::move(completion)(std::move(failure), std::move(result)...);
        // The work's frames are torn down after this returns, on `executor`; the signal that
        // its cancellation state lives in goes after them.
        boost::asio::post(executor, [signal = std::move(signal)] {});
    };
    boost::asio::co_spawn(executor, std::move(function), boost::asio::bind_cancellation_slot(slot, std::move(done)));
}

}  // namespace detail

/// Spawns the coroutine that `function()` returns (an awaitable<void> that catches what it
/// must; a failure it lets out is dropped) on `executor`, and returns the signal that cancels
/// it. Dropping the signal leaves the work running. Emit it only on `executor` (see above).
template <class Executor, class Function>
std::shared_ptr<boost::asio::cancellation_signal> spawnCancellable(const Executor& executor, Function function) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    detail::spawnWithSignal(executor, std::move(function), signal, [](const std::exception_ptr&) {});
    return signal;
}

}  // namespace kelo::platform
