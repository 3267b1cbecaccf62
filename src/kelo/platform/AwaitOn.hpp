// Awaiting a coroutine that runs on another executor (an actor's strand, the main actor).
//
// Why not `co_await co_spawn(other, f, use_awaitable)`: Boost 1.81's co_spawn forwards the
// caller's cancellation by emplacing a signal in the caller's cancellation slot and, on each
// cancellation, dispatching a raw pointer to that signal onto `other`. When the spawned work
// completes first, the caller resumes and clears its slot, which frees the signal, and an emit
// still queued on `other` then writes to freed memory. On an io_context run by several threads
// that happens whenever a cancellation races the work's completion (a stopped stream, a call
// raced against a timeout). Here the forwarding holds the signal it emits through by
// shared_ptr, and the signal is let go only after the spawned work has been torn down
// (SpawnCancellable.hpp).
#pragma once

#include "kelo/platform/SpawnCancellable.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace kelo::platform {
namespace detail {

// Lives in the caller's cancellation slot; each cancellation is emitted on the work's executor,
// through a signal that every emit in flight keeps alive.
template <class Executor>
class ForwardedCancellation {
public:
    ForwardedCancellation(std::shared_ptr<boost::asio::cancellation_signal> signal, Executor executor)
        : signal_(std::move(signal)), executor_(std::move(executor)) {}

    void operator()(boost::asio::cancellation_type_t type) {
        boost::asio::dispatch(executor_, [signal = signal_, type] { signal->emit(type); });
    }

private:
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
    Executor executor_;
};

template <class T>
struct AwaitOnSignature {
    using type = void(std::exception_ptr, T);
};
template <>
struct AwaitOnSignature<void> {
    using type = void(std::exception_ptr);
};

}  // namespace detail

/// Runs the coroutine that `function()` returns on `executor` and awaits its result (or its
/// exception) from the calling coroutine, which resumes on its own executor. `function` is
/// kept alive until the work has finished, so the coroutine may refer to what it captures.
/// Cancelling the caller cancels the work on `executor`; the caller still resumes only once the
/// work has ended. The caller's cancellation must be emitted on the caller's executor and
/// `executor` must not run handlers concurrently (a strand, or an io_context run by one
/// thread): Asio's rule for cancellation and completion alike.
template <class Executor, class Function>
auto awaitOn(Executor executor, Function function)
    -> boost::asio::awaitable<typename std::invoke_result_t<Function&>::value_type> {
    using Result = typename std::invoke_result_t<Function&>::value_type;
    using Signature = typename detail::AwaitOnSignature<Result>::type;
    auto initiation = [](auto handler, Executor target, Function work) {
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        auto callerSlot = boost::asio::get_associated_cancellation_slot(handler);
        const auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                boost::asio::execution::outstanding_work.tracked);
        // The caller's slot is filled before the work starts: once it has started, the work
        // may complete and resume the caller, which clears that slot.
        if (callerSlot.is_connected()) {
            callerSlot.template emplace<detail::ForwardedCancellation<Executor>>(signal, target);
        }
        auto resume = [caller, handler = std::move(handler)](std::exception_ptr failure, auto... result) mutable {
            boost::asio::dispatch(caller, [handler = std::move(handler), failure,
                                           ... result = std::move(result)]() mutable {
                std::move(handler)(failure, std::move(result)...);
            });
        };
        detail::spawnWithSignal(target, std::move(work), std::move(signal), std::move(resume));
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        std::move(initiation), boost::asio::use_awaitable, std::move(executor), std::move(function));
}

}  // namespace kelo::platform
