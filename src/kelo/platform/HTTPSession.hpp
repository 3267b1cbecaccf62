// HTTPSession: our URL session. HTTP/1.1 over TCP or TLS with idle timeouts, no redirects
// followed, no cookies, no cache; idle keep-alive connections reused per scheme, host and
// port until the session is invalidated.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::platform {

class WebSocketSession;

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
    std::string method = "GET";
    /// Absolute "http" or "https" URL; the target is sent as written.
    std::string url;
    /// Sent as given, in order. Host and Content-Length are the session's own: such headers
    /// given here (and Connection, Transfer-Encoding) are left out. "User-Agent: KeloCore" is
    /// added when none is given. No cookie, Origin or Accept-Encoding is ever added.
    HTTPHeaders headers;
    /// Sent with a Content-Length, never chunked. Without a body, POST, PUT and PATCH send
    /// "Content-Length: 0" and other methods no Content-Length.
    std::optional<std::string> body;
    /// Idle timeout: the request fails when no bytes move for this long.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    /// A body longer than this fails the request with HTTPBodyTooLargeError; it bounds the
    /// memory one answer can take.
    std::size_t maxBodyBytes = 64 * 1024 * 1024;
};

struct HTTPResponse {
    int status = 0;
    HTTPHeaders headers;
    std::string body;

    /// The first header of that name, compared without letter case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

/// The answer's body was longer than the request's maxBodyBytes.
class HTTPBodyTooLargeError : public std::runtime_error {
public:
    /// "The response body is larger than the limit of N bytes." unless a `message` is given
    /// (a client naming the limit in its own words).
    explicit HTTPBodyTooLargeError(std::size_t limit, const std::string& message = {})
        : std::runtime_error(message.empty()
                                 ? "The response body is larger than the limit of " + std::to_string(limit) + " bytes."
                                 : message),
          limit_(limit) {}

    /// The limit the body went over.
    [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

private:
    std::size_t limit_;
};

struct HTTPSessionOptions {
    /// PEM file of one more certificate authority to trust beside the system's store
    /// (tests use a CA made at run time).
    std::optional<std::string> extraCertificateAuthorityFile;
};

class HTTPSession {
public:
    virtual ~HTTPSession() = default;

    /// Sends one request and reads the whole answer. A redirect status is an answer like
    /// any other; interim answers (1xx but 101) are skipped, up to 8 of them, and a ninth
    /// fails the call with boost::system::errc::protocol_error. Transport failures throw
    /// boost::system::system_error (timeouts as boost::asio::error::timed_out); after
    /// invalidate() every call throws boost::asio::error::operation_aborted.
    ///
    /// The request is written at most once: when its connection fails after any of it went
    /// out, the call fails, since the server may have acted on it. An idle connection is
    /// reused only while the peer has not closed it (nothing to read, no end of stream);
    /// a peer may still close it while the request is under way, and that call fails.
    ///
    /// On an io_context run by several threads, await it from a coroutine that runs on a
    /// strand: a cancellation of the awaiting coroutine must be emitted where it runs.
    virtual boost::asio::awaitable<HTTPResponse> send(HTTPRequest request) = 0;

    /// Cancels outstanding requests and closes every connection; the session is unusable after.
    virtual void invalidate() = 0;

    /// Opens WebSocket connections with this session's settings: they trust exactly what its
    /// requests trust (the system's store and the options' extra authority), follow no
    /// redirect and involve no cookie or cache. One for the session's lifetime. invalidate()
    /// leaves WebSockets alone: cancel those through their tasks.
    virtual std::shared_ptr<WebSocketSession> webSockets() = 0;

    /// Number of TLS handshakes made so far (for tests of connection reuse).
    [[nodiscard]] virtual std::size_t handshakeCount() const = 0;

    /// Every connection's I/O runs on a strand of `executor`, so send() and invalidate() may
    /// be called from any thread and requests may overlap (each then has a connection of its
    /// own). The session holds sockets of that executor's io_context: release it before the
    /// io_context goes away.
    static std::shared_ptr<HTTPSession> make(boost::asio::any_io_executor executor, HTTPSessionOptions options = {});
};

}  // namespace kelo::platform
