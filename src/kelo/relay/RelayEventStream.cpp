// RelayClient's live event stream: catch-up, the event WebSocket with its ping, and the
// reconnect loop.
#include "kelo/relay/RelayClient.hpp"

#include "kelo/json/JSONValue.hpp"
#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/RelayEvent.hpp"
#include "kelo/models/RelayEventBatch.hpp"
#include "kelo/platform/AwaitOn.hpp"
#include "kelo/platform/AsyncStream.hpp"
#include "kelo/platform/SpawnCancellable.hpp"
#include "kelo/platform/WebSocketSession.hpp"
#include "kelo/relay/RelayError.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::any_io_executor>;

/// The executor under the client's strand: the stream runs beside the client, not on it.
asio::any_io_executor innerExecutor(const asio::any_io_executor& clientStrand) {
    if (const auto* strand = clientStrand.target<Strand>()) return strand->get_inner_executor();
    return clientStrand;
}

/// How far the consumer may fall behind, in events and in bytes of their JSON text, before
/// the stream task stops reading from the relay; it reads on once the consumer has taken
/// half of that. No event is dropped: TCP holds the relay back meanwhile.
constexpr platform::StreamBacklog eventBacklogLimit{256, 4 * 1024 * 1024};
constexpr platform::StreamBacklog eventBacklogResume{eventBacklogLimit.count / 2, eventBacklogLimit.cost / 2};

/// Hands `event` (`cost` bytes of JSON) to the consumer; when the consumer has fallen
/// behind, waits for it to catch up. Cancelling the task ends the wait at once.
awaitable<void> deliver(const platform::AsyncStream<RelayEvent>::Continuation& continuation, RelayEvent event,
                        std::size_t cost) {
    if (!continuation.yield(std::move(event), cost)) co_return;
    const platform::StreamBacklog backlog = continuation.backlog();
    if (backlog.count < eventBacklogLimit.count && backlog.cost < eventBacklogLimit.cost) co_return;
    auto draining = continuation.drained(eventBacklogResume);
    co_await std::move(draining);
}

/// The event in `bytes`, when they hold one.
std::optional<RelayEvent> readEvent(const std::string& bytes) {
    try {
        return json::read<RelayEvent>(json::Node::parse(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// The cursor of a "connected" notice, truncated toward zero; nothing for any other message
/// and for a cursor that is not finite or does not fit 64 bits.
std::optional<std::int64_t> connectedCursor(const std::string& bytes) {
    std::optional<JSONValue> value;
    try {
        value = JSONValue::parse(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const JSONValue* type = value->member("type");
    const JSONValue* cursor = value->member("cursor");
    if (!type || !type->string() || *type->string() != "connected" || !cursor) return std::nullopt;
    const std::optional<double> number = cursor->number();
    if (!number || !std::isfinite(*number)) return std::nullopt;
    const double truncated = std::trunc(*number);
    // [-2^63, 2^63): both bounds are exact doubles.
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(truncated);
}

/// Sends "ping" every `interval` until cancelled or a send fails; reports nothing.
awaitable<void> pingLoop(std::shared_ptr<platform::WebSocketTask> socket, std::chrono::milliseconds interval) {
    try {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(interval);
            auto [error] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
            if (error) co_return;
            auto sending = socket->send("ping");
            co_await std::move(sending);
        }
    } catch (const std::exception&) {
        // A ping that cannot go out ends the pinging; the receive loop sees the socket fail.
    }
}

}  // namespace

/// One stream's task. Everything but the constant members is touched only on `strand`.
struct RelayClient::EventStreamTask {
    EventStreamTask(std::weak_ptr<RelayClient> owner, platform::AsyncStream<RelayEvent>::Continuation output,
                    std::int64_t start, EventStreamSettings streamSettings, asio::any_io_executor executor,
                    std::shared_ptr<platform::WebSocketSession> webSockets)
        : client(std::move(owner)),
          continuation(std::move(output)),
          after(start),
          settings(streamSettings),
          strand(asio::make_strand(std::move(executor))),
          sockets(std::move(webSockets)) {}

    /// Whether the consumer has gone (cancel() may still be on its way).
    [[nodiscard]] bool stopped() const { return cancelled || continuation.isTerminated(); }

    /// The consumer has gone: close the socket at once so that a pending receive ends, and
    /// cancel whatever the task waits for.
    void cancel() {
        if (cancelled) return;
        cancelled = true;
        if (socket) socket->cancel(eventCloseCode);
        signal->emit(asio::cancellation_type::terminal);
    }

    const std::weak_ptr<RelayClient> client;
    const platform::AsyncStream<RelayEvent>::Continuation continuation;
    const std::int64_t after;
    const EventStreamSettings settings;
    const Strand strand;
    /// The client's session's, so that the socket trusts what the catch-up trusts.
    const std::shared_ptr<platform::WebSocketSession> sockets;
    bool cancelled = false;
    /// The connection whose receive loop runs now, for cancel().
    std::shared_ptr<platform::WebSocketTask> socket;
    /// Cancels runEventStream; set by events() before cancel() can run. Not the task's alone:
    /// co_spawn resumes the work once more after a runEventStream that never waited has
    /// returned, and a queued cancel() may have let the task go by then.
    std::shared_ptr<asio::cancellation_signal> signal;
};

platform::AsyncStream<RelayEvent> RelayClient::events(std::int64_t after) {
    return events(after, EventStreamSettings{});
}

platform::AsyncStream<RelayEvent> RelayClient::events(std::int64_t after, EventStreamSettings streamSettings) {
    auto [stream, continuation] = platform::AsyncStream<RelayEvent>::make();
    auto task = std::make_shared<EventStreamTask>(weak_from_this(), continuation, after, streamSettings,
                                                  innerExecutor(strand_), session_->webSockets());
    // Set before anything can call cancel(): runEventStream does not read it.
    task->signal = platform::spawnCancellable(task->strand, [task] { return runEventStream(task); });
    // Whatever ends the stream ends the task; a finished task makes this a no-op. A stream
    // that has ended already calls this at once.
    continuation.onTermination([weak = std::weak_ptr<EventStreamTask>(task)](platform::StreamTermination) {
        if (auto alive = weak.lock()) asio::post(alive->strand, [alive] { alive->cancel(); });
    });
    return std::move(stream);
}

std::shared_ptr<platform::WebSocketTask> RelayClient::webSocket(std::int64_t after,
                                                                platform::WebSocketSession& sockets,
                                                                const EventStreamSettings& streamSettings) {
    if (!token_) throw RelayError::signedOut();
    boost::urls::url url = baseURL_;
    url.set_scheme(baseURL_.scheme() == "https" ? "wss" : "ws");
    std::string path(url.encoded_path());
    if (path.empty() || path.back() != '/') path.push_back('/');
    url.set_encoded_path(path + "v1/events");
    url.set_encoded_query("after=" + std::to_string(after));
    platform::WebSocketRequest request;
    request.url = std::string(url.buffer());
    request.headers = {{"Authorization", "Bearer " + *token_}};
    request.timeout = streamSettings.webSocketTimeout;
    // The pings keep a live relay's answers coming; two intervals of silence mean it is not.
    request.idleTimeout = 2 * streamSettings.pingInterval;
    return sockets.task(std::move(request));
}

awaitable<void> RelayClient::runEventStream(std::shared_ptr<EventStreamTask> task) {
    // Held from here until the task ends: a running stream keeps its client.
    const std::shared_ptr<RelayClient> client = task->client.lock();
    if (!client) {
        task->continuation.finish();
        co_return;
    }
    std::int64_t cursor = task->after;
    asio::steady_timer retryTimer(task->strand);
    for (;;) {
        if (task->stopped()) break;
        std::exception_ptr failure;
        try {
            auto catchingUp = client->eventBatch(cursor);
            RelayEventBatch batch = co_await std::move(catchingUp);
            std::string text;
            for (RelayEvent& event : batch.events) {
                if (event.id <= cursor) continue;
                cursor = event.id;
                text.clear();
                json::encode(event, text);
                auto delivering = deliver(task->continuation, std::move(event), text.size());
                co_await std::move(delivering);
                if (task->stopped()) break;
            }
            if (task->stopped()) break;
            cursor = std::max(cursor, batch.cursor);

            // The token is read on the client's strand, for every connection anew.
            auto connecting = platform::awaitOn(
                client->strand_,
                [client, cursor, sockets = task->sockets,
                 streamSettings = task->settings]() -> awaitable<std::shared_ptr<platform::WebSocketTask>> {
                    co_return client->webSocket(cursor, *sockets, streamSettings);
                });
            const std::shared_ptr<platform::WebSocketTask> socket = co_await std::move(connecting);

            const auto pingSignal = platform::spawnCancellable(
                task->strand, [socket, interval = task->settings.pingInterval] { return pingLoop(socket, interval); });
            task->socket = socket;
            if (task->cancelled) socket->cancel(eventCloseCode);
            std::exception_ptr receiveFailure;
            try {
                auto receiving = receiveEvents(task, *socket, cursor);
                co_await std::move(receiving);
            } catch (...) {
                receiveFailure = std::current_exception();
            }
            // Teardown, in this order: no more cancel() on this socket, no more pings, close.
            task->socket.reset();
            pingSignal->emit(asio::cancellation_type::terminal);
            socket->cancel(eventCloseCode);
            if (!receiveFailure) continue;
            failure = receiveFailure;
        } catch (...) {
            failure = std::current_exception();
        }

        if (task->stopped()) break;
        try {
            std::rethrow_exception(failure);
        } catch (const RelayError& error) {
            if (error.requiresSignIn()) {
                task->continuation.finish(failure);
                co_return;
            }
        } catch (...) {
            // Any other failure: wait, then catch up again from the cursor.
        }
        retryTimer.expires_after(task->settings.retryDelay);
        try {
            auto [error] = co_await retryTimer.async_wait(asio::as_tuple(use_awaitable));
            (void)error;
        } catch (const std::exception&) {
            // A cancelled wait only ends early.
        }
    }
    task->continuation.finish();
}

awaitable<void> RelayClient::receiveEvents(std::shared_ptr<EventStreamTask> task, platform::WebSocketTask& socket,
                                           std::int64_t& cursor) {
    // Messages read ahead are taken without a suspension, but never more than a burst in a
    // row: a cancel() queued on the strand must get its turn during a flood.
    constexpr int burst = 64;
    int streak = 0;
    while (!task->stopped()) {
        std::optional<platform::WebSocketMessage> message;
        if (++streak < burst) {
            message = socket.tryReceive();
        } else {
            streak = 0;
            auto yielding = asio::post(task->strand, use_awaitable);
            co_await std::move(yielding);
            if (task->stopped()) break;
        }
        if (!message) {
            streak = 0;
            auto receiving = socket.receive();
            message = co_await std::move(receiving);
        }
        if (std::optional<RelayEvent> event = readEvent(message->data); event && event->id > cursor) {
            cursor = event->id;
            auto delivering = deliver(task->continuation, std::move(*event), message->data.size());
            co_await std::move(delivering);
            continue;
        }
        if (const std::optional<std::int64_t> notice = connectedCursor(message->data))
            cursor = std::max(cursor, *notice);
    }
}

}  // namespace kelo
