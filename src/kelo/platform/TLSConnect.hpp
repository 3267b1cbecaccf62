// Connecting and TLS for our HTTP and WebSocket clients. Internal to platform/*.cpp: it
// brings in Beast and OpenSSL, which stay out of every other header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::platform {
class WebSocketSession;
}

namespace kelo::platform::detail {

using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

/// Where an absolute URL points.
struct NetworkEndpoint {
    bool secure = false;
    /// What to resolve and what the certificate must name: "example.com", "127.0.0.1", "::1".
    std::string host;
    /// Explicit or the scheme's default ("80", "443").
    std::string port;
    /// The authority as written in the URL, for the Host header: "example.com:8443", "[::1]".
    std::string hostHeader;
    /// Path and query as written; "/" when the path is empty. The fragment is never sent.
    std::string target;

    /// Identifies connections that may serve this endpoint: scheme, lower-cased host, port.
    [[nodiscard]] std::string poolKey() const;
};

/// Parses an absolute URL whose scheme is `plainScheme` or `secureScheme` (letter case
/// ignored), such as "http"/"https" or "ws"/"wss". Throws std::invalid_argument for any
/// other URL, and for one with a user or password part.
NetworkEndpoint parseEndpoint(std::string_view url, std::string_view plainScheme, std::string_view secureScheme);

/// A client context that verifies peers against the system's CA store, plus the PEM file
/// `extraAuthorityFile` when given, and speaks TLS 1.2 or later. Throws
/// boost::system::system_error when the store or the file cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> makeClientTLSContext(const std::optional<std::string>& extraAuthorityFile);

/// The client TLS context of one session, made on first use (loading the CA store takes a
/// while) and then shared by every connection of the session, HTTP and WebSocket alike, so
/// that they trust the same authorities. Thread-safe.
class ClientTLS {
public:
    explicit ClientTLS(std::optional<std::string> extraAuthorityFile)
        : extraAuthorityFile_(std::move(extraAuthorityFile)) {}

    /// See makeClientTLSContext() for what it trusts and throws.
    std::shared_ptr<boost::asio::ssl::context> context() {
        std::lock_guard lock(mutex_);
        if (!context_) context_ = makeClientTLSContext(extraAuthorityFile_);
        return context_;
    }

private:
    const std::optional<std::string> extraAuthorityFile_;
    std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

/// WebSocket connections on `tls`: how an HTTP session opens its WebSockets.
std::shared_ptr<WebSocketSession> makeWebSocketSession(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<ClientTLS> tls,
                                                       std::chrono::milliseconds closeTimeout);

/// Resolves the endpoint's host and connects to the first address that answers; the
/// connect is bounded by `timeout`.
boost::asio::awaitable<void> connectTCP(boost::beast::tcp_stream& stream, const NetworkEndpoint& endpoint,
                                        std::chrono::milliseconds timeout);

/// The client handshake: SNI for host names (never for addresses), and the peer's
/// certificate must name the endpoint's host. Bounded by `timeout`.
boost::asio::awaitable<void> handshakeTLS(TLSStream& stream, const NetworkEndpoint& endpoint,
                                          std::chrono::milliseconds timeout);

/// Beast reports an expired stream timer as its own code; callers see
/// boost::asio::error::timed_out instead, as from any other timed socket.
[[nodiscard]] boost::system::error_code normalizedError(boost::system::error_code code);

/// RFC 9110 token: what a method and a header name may consist of.
bool isToken(std::string_view text);

/// A header value may not end the line or the message early.
bool isFieldValue(std::string_view text);

}  // namespace kelo::platform::detail
