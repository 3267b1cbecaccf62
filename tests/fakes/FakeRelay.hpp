// A workspace relay for tests: a scripted HTTP/1.1 server on 127.0.0.1, plain or over TLS,
// with the event WebSocket at "/v1/events".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

/// One canned answer. By default: the status, the headers as given, then Content-Length
/// and the body, all at once, and the connection kept open for the next request.
struct FakeResponse {
    int status = 200;
    FakeHeaders headers;
    std::string body;
    /// Silence before the first byte of the answer.
    std::chrono::milliseconds delay{0};
    /// When non-zero, the body goes out in pieces of this many bytes, each after `pieceDelay`.
    std::size_t pieceSize = 0;
    std::chrono::milliseconds pieceDelay{0};
    /// The body in the chunked transfer coding (one chunk per piece) instead of Content-Length.
    bool chunked = false;
    /// Answers with "Connection: close" and closes the connection after the answer.
    bool close = false;
    /// Closes the connection without answering at all (after `delay`).
    bool drop = false;
    /// "100 Continue" interim answers sent before the answer.
    std::size_t interimAnswers = 0;

    /// `status` with "Content-Type: application/json" and `body`.
    static FakeResponse json(std::string body, int status = 200);
    /// Closes the connection without an answer.
    static FakeResponse dropped();
};

/// A request as the relay received it.
struct RecordedRequest {
    std::string method;
    /// The request target as sent: the path and the query.
    std::string target;
    /// Every header as sent, in order.
    FakeHeaders headers;
    std::string body;
    /// Which connection carried it: 1 for the relay's first connection, and so on.
    std::size_t connection = 0;

    /// `target` without its query.
    [[nodiscard]] std::string path() const;
    /// `target`'s query without the "?"; empty when there is none.
    [[nodiscard]] std::string query() const;
    /// The first header of that name, letter case ignored.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    /// How many headers have that name, letter case ignored.
    [[nodiscard]] std::size_t headerCount(std::string_view name) const;
};

/// One message on the relay's event WebSocket.
struct FakeWebSocketMessage {
    std::string data;
    bool binary = false;

    bool operator==(const FakeWebSocketMessage&) const = default;
};

struct FakeRelayOptions {
    /// The loopback address to listen on: "127.0.0.1" or "::1".
    std::string address = "127.0.0.1";
    /// Serve HTTPS with this certificate chain and key (see TestCertificateAuthority).
    std::optional<std::string> certificateFile;
    std::optional<std::string> keyFile;
    /// The port to listen on; 0 lets the system choose. A relay made again on the port of
    /// one that has gone stands for a restarted relay.
    std::uint16_t port = 0;
};

/// Listens on 127.0.0.1 or ::1 (port chosen by the system) and serves from its own thread, so a
/// test can drive clients on another thread. It records every request and answers each
/// from its script, chosen by the method and the path (the target without its query):
///   1. the oldest answer queued with enqueue() for that method and path, removed as used;
///   2. else the standing answer set by respond(), respondInStages(), addTask() or handle();
///   3. else 404 with {"error":{"message":"No fake answer for METHOD PATH"}}.
/// Every member function is thread-safe; a Handler, which runs on the relay's thread, may
/// call any of them except closeIdleConnections() and the waits. Destroying the relay closes
/// every connection.
///
/// The event WebSocket: a WebSocket opening (an upgrade request) for GET /v1/events (also
/// under a base path, such as /prefix/v1/events) is
/// recorded like every request and accepted, unless refuseWebSockets() set an HTTP answer
/// for it. Each new WebSocket first gets the greeting set by greetWebSockets(), then what
/// push(), pushGenerated() and closeWebSockets() send to the open ones, in order. Text and
/// binary messages and close frames that clients send are recorded. A catch-up request for
/// GET /v1/events without an upgrade is answered from the script as usual.
class FakeRelay {
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    /// Plain HTTP on 127.0.0.1.
    FakeRelay();
    /// HTTPS on 127.0.0.1 with this certificate chain and key (see TestCertificateAuthority).
    FakeRelay(const std::string& certificateFile, const std::string& keyFile);
    explicit FakeRelay(const FakeRelayOptions& options);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// "http://HOST:PORT" or "https://HOST:PORT", without a trailing "/". `host` only names
    /// the relay in the URL (it must reach the listening address; a TLS certificate must
    /// name it); by default the listening address ("[::1]" for "::1").
    [[nodiscard]] std::string baseURL(std::string_view host = {}) const;

    /// Queues a one-time answer for `method` and `path` (such as "GET", "/v1/people").
    void enqueue(const std::string& method, const std::string& path, FakeResponse response);
    /// Sets the standing answer.
    void respond(const std::string& method, const std::string& path, FakeResponse response);
    /// Sets a standing answer that changes with time: each stage applies from `after` (time
    /// since this call) on; before the first stage's time the first stage applies too.
    void respondInStages(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::chrono::milliseconds, FakeResponse>> stages);
    /// Sets a standing answer computed for each request (on the relay's thread).
    void handle(const std::string& method, const std::string& path, Handler handler);
    /// A task at GET /v1/tasks/<id> (`id` as it appears in the path, percent-encoded),
    /// answered as {"task": <JSON>} with status 200, whose JSON changes with time as
    /// respondInStages() describes (for example "running", then "completed" from 1 s on).
    /// taskJSON() writes a complete task object.
    void addTask(const std::string& id, std::vector<std::pair<std::chrono::milliseconds, std::string>> stages);
    /// A complete task object as JSON text with `id` and `status` and placeholder values
    /// for the other required members; `result`, when given, is added as "result".
    static std::string taskJSON(const std::string& id, const std::string& status,
                                const std::optional<std::string>& result = std::nullopt);

    /// Every request received so far, in order of arrival.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    /// Waits until at least `count` requests have arrived; false when `timeout` passed first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Connections accepted so far.
    [[nodiscard]] std::size_t connectionCount() const;
    /// TLS handshakes completed so far (0 for plain HTTP).
    [[nodiscard]] std::size_t handshakeCount() const;
    /// The name each completed TLS handshake asked for (SNI), in order; "" when none.
    [[nodiscard]] std::vector<std::string> serverNames() const;
    /// Closes every connection that is waiting for its next request (as a server drops idle
    /// keep-alive connections), and returns once they are closed.
    void closeIdleConnections();

    // The event WebSocket.

    /// The messages sent first on every WebSocket opened from now on (such as connected());
    /// with `thenClose`, the relay starts the closing handshake with that code after them.
    void greetWebSockets(std::vector<FakeWebSocketMessage> messages,
                         std::optional<std::uint16_t> thenClose = std::nullopt);
    /// Answers WebSocket openings with `response` instead of accepting them; nothing to accept again.
    void refuseWebSockets(std::optional<FakeResponse> response);
    /// Sends `message` on every open WebSocket.
    void push(FakeWebSocketMessage message);
    /// Sends `count` text messages on every open WebSocket, message i made by `make(i)` only
    /// when its turn comes (so a long run holds one message at a time).
    void pushGenerated(std::size_t count, std::function<std::string(std::size_t)> make);
    /// Starts the closing handshake with `code` on every open WebSocket, after what was pushed.
    void closeWebSockets(std::uint16_t code = 1000);
    /// Closes the connection of every open WebSocket at once, without a close frame.
    void dropWebSockets();
    /// WebSockets opened so far, and those still open.
    [[nodiscard]] std::size_t webSocketCount() const;
    [[nodiscard]] std::size_t openWebSocketCount() const;
    /// Messages received from clients on every WebSocket, in order of arrival.
    [[nodiscard]] std::vector<FakeWebSocketMessage> webSocketMessages() const;
    /// The code of every close frame received from a client, in order (a client answering
    /// the relay's own close echoes its code).
    [[nodiscard]] std::vector<std::uint16_t> webSocketCloseCodes() const;
    /// Messages pushed to clients so far, generated ones included, greetings included.
    [[nodiscard]] std::size_t pushedCount() const;
    /// Waits until `condition` holds (checked every millisecond); false when `timeout` passed first.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// {"type":"connected","cursor":<cursorJSON>}, the notice a relay sends on a new WebSocket.
    static std::string connectedNotice(const std::string& cursorJSON);
    /// An event as JSON text: {"id":<id>,"type":<type>}.
    static std::string eventJSON(std::int64_t id, const std::string& type = "task.updated");
    /// An answer of "/v1/events": {"events":[<eventJSON(id)>,...],"cursor":<cursorJSON>}.
    static std::string eventBatchJSON(const std::vector<std::int64_t>& ids, const std::string& cursorJSON);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

/// A TCP proxy on 127.0.0.1 in front of a relay, standing for what lies between a client
/// and its relay. It forwards both ways until muteOpenConnections(); from then on the
/// connections open at that moment stay open but forward nothing either way (what arrives
/// is read and dropped), as a stalled proxy or a link that loses every packet. Connections
/// accepted later forward again. Serves from its own thread; thread-safe.
class FakeProxy {
public:
    /// Forwards to 127.0.0.1:`targetPort`.
    explicit FakeProxy(std::uint16_t targetPort);
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// "http://127.0.0.1:PORT".
    [[nodiscard]] std::string baseURL() const;
    /// Mutes every connection now open; returns once they are muted.
    void muteOpenConnections();
    /// Connections accepted so far.
    [[nodiscard]] std::size_t connectionCount() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::test
