// RelayClient: the one object through which the system talks to a workspace relay.
#pragma once

#include "kelo/relay/RelayError.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {
class HTTPSession;
template <class T>
class AsyncStream;
class WebSocketSession;
class WebSocketTask;
}  // namespace kelo::platform

namespace kelo {

// The records are declared only: an includer includes the headers of the records it reads
// (kelo/models/...), and kelo/json/JSONValue.hpp for rawRequest().
class JSONObject;
class JSONValue;
struct AgentAppearance;
struct RelayClaim;
struct RelayConversation;
struct RelayEvent;
struct RelayEventBatch;
struct RelayHealth;
struct RelayIdentity;
struct RelayMCPToken;
struct RelayMessage;
struct RelayPermissions;
struct RelaySession;
struct RelaySource;
struct RelayTask;
struct WorkspaceMember;

/// What a relay client may be tuned in; the defaults are the program's.
struct RelayClientSettings {
    /// The longest answer body read from the relay, bounding the memory one answer takes. A
    /// longer answer fails the call with platform::HTTPBodyTooLargeError, whose text names
    /// this limit.
    std::size_t maxAnswerBytes = 64 * 1024 * 1024;
};

/// An actor: every operation runs on the client's own strand, and operations interleave only
/// while one of them waits for the network. The token is read when a request is built, so a
/// token change affects only requests built after it.
///
/// Failures: RelayError, the transport's boost::system::system_error (timeouts as
/// boost::asio::error::timed_out), platform::HTTPBodyTooLargeError for an answer over
/// settings().maxAnswerBytes, and JSONWriteError for a body holding a non-finite number.
/// Nothing is retried: a request that may have reached the relay is never sent again, so a
/// progress report, result or cancel that failed in transit may or may not have been taken.
///
/// On an io_context run by several threads, await its operations from a coroutine that runs on
/// a strand: a cancellation of the awaiting coroutine (a call raced against a timeout, say) must
/// be emitted where that coroutine runs, as Asio requires.
/// The event stream may be read, and stopped, from any thread.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    static constexpr std::chrono::seconds requestTimeout{30};
    /// Short, because it is sent while the desktop side is quitting.
    static constexpr std::chrono::seconds markUnavailableTimeout{3};

    /// Throws RelayError::invalidURL when isAllowedBaseURL refuses `baseURL`. Without a
    /// session the client makes and owns an ephemeral one (and invalidates it when it goes);
    /// a session passed in stays the caller's. Does no I/O.
    static std::shared_ptr<RelayClient> make(boost::asio::any_io_executor executor, boost::urls::url_view baseURL,
                                             std::optional<std::string> accessToken = std::nullopt,
                                             std::shared_ptr<platform::HTTPSession> session = nullptr,
                                             RelayClientSettings settings = {});
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    /// The base URL exactly as given; immutable, readable from any thread.
    [[nodiscard]] const boost::urls::url& baseURL() const noexcept { return baseURL_; }

    /// As given at construction; immutable, readable from any thread.
    [[nodiscard]] const RelayClientSettings& settings() const noexcept { return settings_; }

    /// The base-URL policy: "https" with any host, "http" only on a loopback host; never a
    /// user, password, query or fragment (not even an empty one).
    [[nodiscard]] static bool isAllowedBaseURL(boost::urls::url_view url);

    /// Percent-encodes an identifier so that it stays one path segment: Unicode letters,
    /// marks and digits and "-", ".", "_", "~" stay, every other byte becomes "%XX".
    [[nodiscard]] static std::string safe(std::string_view identifier);

    /// "<base>/auth/start?code_challenge=...&code_challenge_method=S256&state=...".
    /// No I/O; callable from any thread.
    [[nodiscard]] boost::urls::url signInURL(std::string_view challenge, std::string_view state) const;

    /// Replaces the token; nothing signs the client out.
    boost::asio::awaitable<void> setAccessToken(std::optional<std::string> token);

    // Endpoints. Identifiers put into a path go through safe().
    boost::asio::awaitable<RelayHealth> health();
    /// Sets the token to the session's access token once the answer has been read.
    boost::asio::awaitable<RelaySession> exchange(std::string code, std::string verifier);
    boost::asio::awaitable<RelayIdentity> me();
    boost::asio::awaitable<std::vector<WorkspaceMember>> people();
    boost::asio::awaitable<std::vector<RelayConversation>> conversations();
    boost::asio::awaitable<RelayConversation> createConversation(std::string kind, std::optional<std::string> name,
                                                                 std::optional<std::string> peerID);
    boost::asio::awaitable<std::vector<RelayMessage>> messages(std::string conversationID);
    boost::asio::awaitable<RelayMessage> sendMessage(std::string conversationID, std::string body,
                                                     std::optional<std::string> threadID);
    boost::asio::awaitable<std::vector<RelayTask>> tasks();
    boost::asio::awaitable<RelayTask> task(std::string id);
    boost::asio::awaitable<void> heartbeat();
    boost::asio::awaitable<void> markUnavailable();
    boost::asio::awaitable<WorkspaceMember> registerAgent(std::string provider, std::vector<std::string> capabilities,
                                                          RelayPermissions permissions,
                                                          std::optional<std::string> nickname,
                                                          std::optional<AgentAppearance> appearance);
    boost::asio::awaitable<WorkspaceMember> updateAgentProfile(std::string nickname, AgentAppearance appearance);
    boost::asio::awaitable<RelayTask> createTask(std::string kind, std::string title, std::string prompt,
                                                 std::string assigneeID, std::optional<std::string> parentID,
                                                 std::optional<std::string> threadID, std::string idempotencyKey);
    boost::asio::awaitable<RelayClaim> claim(std::string taskID);
    boost::asio::awaitable<RelayTask> progress(std::string taskID, std::string claimID, std::string message,
                                               bool needsApproval);
    boost::asio::awaitable<RelayTask> complete(std::string taskID, std::string claimID, std::string result,
                                               std::vector<RelaySource> sources, bool failed);
    boost::asio::awaitable<RelayTask> cancel(std::string taskID);
    boost::asio::awaitable<RelayTask> retry(std::string taskID);
    boost::asio::awaitable<RelayMCPToken> mcpToken(std::optional<std::string> taskID);
    /// Clears the token once the relay has confirmed the sign-out.
    boost::asio::awaitable<void> logout();
    boost::asio::awaitable<RelayEventBatch> eventBatch(std::int64_t after);
    /// An authenticated request under "v1/"; the path must not hold ".." or "://".
    boost::asio::awaitable<JSONValue> rawRequest(std::string method, std::string path,
                                                 std::optional<JSONObject> body);

private:
    RelayClient(boost::asio::any_io_executor executor, boost::urls::url baseURL, std::optional<std::string> accessToken,
                std::shared_ptr<platform::HTTPSession> session, bool ownsSession, RelayClientSettings settings);

    // The templates below are defined in RelayClientInternal.hpp, for the relay client's own
    // .cpp files.

    /// Runs `body(self)` on the strand; `body` owns what it captures.
    template <class T, class Body>
    boost::asio::awaitable<T> enter(Body body);

    /// An authenticated request whose answer is {"task": ...}.
    boost::asio::awaitable<RelayTask> taskRequest(std::string method, std::string path,
                                                  std::optional<JSONObject> body);

    /// The request worker: sends one request and returns the body of a 2xx answer; every
    /// other answer becomes a RelayError.
    boost::asio::awaitable<std::string> send(std::string method, std::string path, std::optional<JSONObject> body,
                                             bool authenticated, std::chrono::milliseconds timeout);

    /// The worker with the answer decoded as T (invalidResponse when it does not decode).
    template <class T>
    boost::asio::awaitable<T> request(std::string method, std::string path, std::optional<JSONObject> body,
                                      bool authenticated, std::chrono::milliseconds timeout);

    /// The worker with the answer's one member `key` decoded as T.
    template <class T>
    boost::asio::awaitable<T> requestWrapped(std::string key, std::string method, std::string path,
                                             std::optional<JSONObject> body, bool authenticated);

    const boost::urls::url baseURL_;
    /// A strand over the executor given at construction.
    const boost::asio::any_io_executor strand_;
    std::optional<std::string> token_;
    const std::shared_ptr<platform::HTTPSession> session_;
    const bool ownsSession_;
    const RelayClientSettings settings_;

    // The live event stream: catch-up, then the relay's event WebSocket, again and again.
public:
    /// The event stream's durations; tests shrink them, the program keeps the defaults.
    struct EventStreamSettings {
        /// The wait after any failure but a sign-in failure, before catching up again.
        std::chrono::milliseconds retryDelay = eventRetryDelay;
        /// The interval of the "ping" text message on an open WebSocket. A socket on which
        /// nothing (no message, no answer to a WebSocket ping) has arrived for two intervals
        /// has failed.
        std::chrono::milliseconds pingInterval = eventPingInterval;
        /// The timeout of the WebSocket opening.
        std::chrono::milliseconds webSocketTimeout = eventWebSocketTimeout;
    };
    static constexpr std::chrono::seconds eventRetryDelay{2};
    static constexpr std::chrono::seconds eventPingInterval{25};
    static constexpr std::chrono::seconds eventWebSocketTimeout{60};
    /// The close code the client closes its event WebSocket with: going away.
    static constexpr std::uint16_t eventCloseCode = 1001;

    /// The workspace's events after `after`, each at most once and in increasing order of
    /// event number, without end: the stream catches up through eventBatch(), follows the
    /// WebSocket at "v1/events" (opened on the client's session, so with the same trust),
    /// and after any failure waits retryDelay and starts again from the last event number
    /// reached; a socket silent for two ping intervals counts as failed. It ends without
    /// error when its consumer stops (the socket is then closed with eventCloseCode) or when
    /// the client is gone before it starts, and with the RelayError when a sign-in is needed
    /// (requiresSignIn()). No event is dropped for a slow consumer: once it is a few hundred
    /// events (or a few MiB) behind, the stream stops reading from the relay until it has
    /// caught up, so memory stays bounded and TCP holds the relay back.
    /// Callable from any thread; does no I/O itself. A running stream keeps the client alive.
    /// Callers include kelo/platform/AsyncStream.hpp and kelo/models/RelayEvent.hpp.
    platform::AsyncStream<RelayEvent> events(std::int64_t after);
    platform::AsyncStream<RelayEvent> events(std::int64_t after, EventStreamSettings streamSettings);

private:
    struct EventStreamTask;
    /// On the strand: a started WebSocket to "v1/events?after=<after>" under the base URL
    /// ("wss" for an "https" base, "ws" otherwise) with the bearer token; signedOut without one.
    std::shared_ptr<platform::WebSocketTask> webSocket(std::int64_t after, platform::WebSocketSession& sockets,
                                                       const EventStreamSettings& streamSettings);
    static boost::asio::awaitable<void> runEventStream(std::shared_ptr<EventStreamTask> task);
    static boost::asio::awaitable<void> receiveEvents(std::shared_ptr<EventStreamTask> task,
                                                      platform::WebSocketTask& socket, std::int64_t& cursor);
};

}  // namespace kelo
