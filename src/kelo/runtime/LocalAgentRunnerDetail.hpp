// What the runner's source files share: entering the strand and spawning cancellable tasks.
#pragma once

#include "kelo/platform/AwaitOn.hpp"
#include "kelo/platform/SpawnCancellable.hpp"
#include "kelo/runtime/LocalAgentRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string_view>

namespace kelo {

template <class T, class Body>
boost::asio::awaitable<T> LocalAgentRunner::enter(Body body) {
    // The function object, and with it `body` and its captures, lives until the operation has
    // finished.
    return platform::awaitOn(
        strand_, [self = shared_from_this(), body = std::move(body)]() mutable { return body(std::move(self)); });
}

namespace runner_detail {

/// The runner's tasks are spawned on its strand and cancelled there.
using platform::spawnCancellable;

/// Spawns `task` with no way to cancel it; any failure it lets out is dropped.
template <class Executor, class Task>
void spawnDetached(const Executor& executor, Task task) {
    boost::asio::co_spawn(executor, std::move(task), [](const std::exception_ptr&) {});
}

}  // namespace runner_detail
}  // namespace kelo
