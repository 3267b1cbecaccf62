// WebSocketSession: WebSocket client connections ("ws" and "wss") on the same connect and
// TLS set-up as HTTPSession: peer verified against the system's CA store, SNI, host check.
#pragma once

#include "kelo/platform/HTTPSession.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelo::platform {

struct WebSocketRequest {
    /// Absolute "ws" or "wss" URL; the target is sent as written.
    std::string url;
    /// Sent with the opening handshake, in order; "User-Agent: KeloCore" is added when none
    /// is given. Host and the WebSocket handshake headers are the session's own.
    HTTPHeaders headers;
    /// Bounds connecting and the opening handshake, each step an idle timeout as for HTTP.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    /// The longest the open connection may stay silent: when nothing (no message, no control
    /// frame) has arrived for this long, it fails with boost::asio::error::timed_out. Once
    /// half of it has passed in silence a WebSocket ping goes out, which a live peer answers.
    /// Time in which reading pauses because received messages wait untaken does not count.
    /// Without it an open connection may stay silent for ever.
    std::optional<std::chrono::milliseconds> idleTimeout;
};

struct WebSocketMessage {
    /// A binary message; otherwise a text message (UTF-8, as Beast checks it).
    bool binary = false;
    std::string data;
};

/// One client connection, started when made: it connects and opens in the background, and
/// receive() and send() wait for that. No redirect is followed (any answer but 101 fails the
/// opening) and no cookie or cache is involved.
///
/// Thread-safety: every member may be called from any thread; the connection's I/O runs on
/// a strand of the session's executor. One receive() and one send() at a time.
///
/// Messages are read ahead of receive(), up to a few hundred or a few MiB; beyond that the
/// connection stops reading, and TCP holds the peer back until receive() takes some.
///
/// Dropping the last handle abandons the connection (the socket is closed without a
/// closing handshake); cancel() first for an orderly close.
class WebSocketTask {
public:
    virtual ~WebSocketTask() = default;

    /// The next whole message. Throws boost::system::system_error when opening failed, when
    /// the connection fails or is closed by either side (the peer's close as
    /// boost::beast::websocket::error::closed), and with operation_aborted after cancel().
    /// When the awaiting coroutine is cancelled, it throws operation_aborted at once; a message
    /// that arrives later is kept for the next receive().
    virtual boost::asio::awaitable<WebSocketMessage> receive() = 0;

    /// A message already received and not yet taken, without waiting; nothing when none is
    /// (receive() then waits for the next, or reports why there is none).
    virtual std::optional<WebSocketMessage> tryReceive() = 0;

    /// Sends one text message. Failures and cancellation as for receive().
    virtual boost::asio::awaitable<void> send(std::string text) = 0;

    /// Closes with `closeCode` and no reason, without waiting: a connection still opening is
    /// abandoned; an open one sends its close frame (after a send in progress) and shuts the
    /// socket once the peer answered or a few seconds passed. Pending and later receive()
    /// and send() fail with operation_aborted. Later calls do nothing.
    virtual void cancel(std::uint16_t closeCode) = 0;
};

struct WebSocketSessionOptions {
    /// PEM file of one more certificate authority to trust beside the system's store.
    std::optional<std::string> extraCertificateAuthorityFile;
    /// How long an orderly close waits for the peer's close frame before the socket is shut.
    std::chrono::milliseconds closeTimeout = std::chrono::seconds(5);
};

/// Makes WebSocket connections sharing one TLS configuration.
class WebSocketSession {
public:
    virtual ~WebSocketSession() = default;

    /// A started connection for `request`. Throws std::invalid_argument at once for a URL
    /// that is not "ws" or "wss", carries a user or password, or a header that cannot be sent.
    virtual std::shared_ptr<WebSocketTask> task(WebSocketRequest request) = 0;

    /// Opening handshakes that completed so far (for tests and benchmarks).
    [[nodiscard]] virtual std::size_t openedCount() const = 0;

    /// The connections hold sockets of `executor`'s io_context: cancel or drop them, and let
    /// their closing finish, before the io_context goes away.
    static std::shared_ptr<WebSocketSession> make(boost::asio::any_io_executor executor,
                                                  WebSocketSessionOptions options = {});
};

}  // namespace kelo::platform
