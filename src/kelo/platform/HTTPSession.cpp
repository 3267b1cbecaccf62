// HTTPSession over Beast: HTTP/1.1 on TCP or TLS, with a pool of idle keep-alive connections.
#include "kelo/platform/HTTPSession.hpp"

#include "kelo/platform/AwaitOn.hpp"
#include "kelo/platform/TLSConnect.hpp"
#include "kelo/platform/WebSocketSession.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <set>
#include <sys/socket.h>

namespace kelo::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

/// Idle connections kept per endpoint; more only pile up under bursts of parallel requests.
constexpr std::size_t maxIdleConnectionsPerEndpoint = 6;

/// Beast's default of 8 KiB is tighter than what proxies and CDNs in front of a relay send.
constexpr std::uint32_t responseHeaderLimit = 64 * 1024;

/// Interim (1xx) answers taken before the final one; the request fails at the next. Without
/// a limit a server could keep it waiting for ever, each answer resetting the idle timeout.
constexpr int maxInterimAnswers = 8;

/// One connection: the stream, and the bytes read past the last answer.
struct Connection {
    std::optional<beast::tcp_stream> plain;
    std::optional<detail::TLSStream> secure;
    beast::flat_buffer buffer;

    beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

/// Whether an idle connection still looks usable: nothing buffered, nothing readable and
/// no end of stream waiting on the socket. A server that dropped the connection while it
/// sat idle shows here as end of stream, so the request goes on a new connection instead.
bool isQuietAndOpen(Connection& connection) {
    if (connection.buffer.size() != 0) return false;
    auto& socket = connection.tcp().socket();
    if (!socket.is_open()) return false;
    char byte;
    const auto count = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool isSessionHeader(std::string_view name) {
    return beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
           beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection");
}

http::request<http::string_body> makeMessage(const HTTPRequest& request, const detail::NetworkEndpoint& endpoint) {
    // Beast writes what it is given; a line break smuggled into a method or header would
    // split the request into two.
    if (!detail::isToken(request.method)) throw std::invalid_argument("The request method cannot be sent over HTTP.");
    for (const auto& [name, value] : request.headers)
        if (!detail::isToken(name) || !detail::isFieldValue(value))
            throw std::invalid_argument("A request header cannot be sent over HTTP.");
    http::request<http::string_body> message;
    message.version(11);
    message.method_string(request.method);
    message.target(endpoint.target);
    message.set(http::field::host, endpoint.hostHeader);
    bool hasUserAgent = false;
    for (const auto& [name, value] : request.headers) {
        if (isSessionHeader(name)) continue;
        if (beast::iequals(name, "User-Agent")) hasUserAgent = true;
        message.insert(name, value);
    }
    if (!hasUserAgent) message.set(http::field::user_agent, "KeloCore");
    if (request.body) {
        message.body() = *request.body;
        message.content_length(request.body->size());
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // Methods that carry content say that they carry none; proxies answer 411 otherwise.
        message.content_length(0);
    }
    return message;
}

class Session final : public HTTPSession, public std::enable_shared_from_this<Session> {
public:
    Session(asio::any_io_executor executor, HTTPSessionOptions options)
        : strand_(asio::make_strand(executor)),
          tls_(std::make_shared<detail::ClientTLS>(std::move(options.extraCertificateAuthorityFile))),
          webSockets_(detail::makeWebSocketSession(std::move(executor), tls_, WebSocketSessionOptions{}.closeTimeout)) {}

    asio::awaitable<HTTPResponse> send(HTTPRequest request) override {
        if (invalidated_) throw boost::system::system_error(asio::error::operation_aborted);
        // Every connection of the session is touched only on its strand; the caller's
        // cancellation reaches the request there.
        auto performing = awaitOn(strand_, [self = shared_from_this(), request = std::move(request)]() mutable {
            return self->perform(std::move(request));
        });
        co_return co_await std::move(performing);
    }

    void invalidate() override {
        invalidated_ = true;
        asio::dispatch(strand_, [self = shared_from_this()] {
            for (auto* connection : self->active_) connection->tcp().close();
            self->idle_.clear();
        });
    }

    [[nodiscard]] std::size_t handshakeCount() const override { return handshakes_; }

    std::shared_ptr<WebSocketSession> webSockets() override { return webSockets_; }

private:
    /// Lists a connection in use so that invalidate() can close it.
    class ActiveGuard {
    public:
        ActiveGuard(Session& session, Connection& connection) : session_(session), connection_(connection) {
            // Both run on the strand: either invalidate() has flagged the session before
            // this check, or its closing pass comes later and finds the connection listed.
            session_.throwIfInvalidated();
            session_.active_.insert(&connection_);
        }
        ~ActiveGuard() { session_.active_.erase(&connection_); }
        ActiveGuard(const ActiveGuard&) = delete;
        ActiveGuard& operator=(const ActiveGuard&) = delete;

    private:
        Session& session_;
        Connection& connection_;
    };

    void throwIfInvalidated() const {
        if (invalidated_) throw boost::system::system_error(asio::error::operation_aborted);
    }

    asio::awaitable<HTTPResponse> perform(HTTPRequest request) {
        throwIfInvalidated();
        const auto endpoint = detail::parseEndpoint(request.url, "http", "https");
        auto message = makeMessage(request, endpoint);
        // A request goes out once, whatever becomes of its connection: once written, even in
        // part, it may have taken effect (a POST), so a failure is the caller's to see.
        auto connection = takeIdle(endpoint.poolKey());
        const bool fresh = !connection;
        if (fresh) connection = std::make_unique<Connection>();
        ActiveGuard guard(*this, *connection);
        try {
            if (fresh) co_await open(*connection, endpoint, request.timeout);
            auto response = co_await exchange(*connection, message, request);
            throwIfInvalidated();
            if (response.second) keepIdle(endpoint.poolKey(), std::move(connection));
            co_return std::move(response.first);
        } catch (const boost::system::system_error& error) {
            throwIfInvalidated();
            const auto normalized = detail::normalizedError(error.code());
            if (normalized != error.code()) throw boost::system::system_error(normalized);
            throw;
        }
    }

    asio::awaitable<void> open(Connection& connection, const detail::NetworkEndpoint& endpoint,
                               std::chrono::milliseconds timeout) {
        if (endpoint.secure) {
            // The context lives as long as the session, which outlives its connections.
            connection.secure.emplace(strand_, *tls_->context());
        } else {
            connection.plain.emplace(strand_);
        }
        co_await detail::connectTCP(connection.tcp(), endpoint, timeout);
        throwIfInvalidated();
        if (connection.secure) {
            co_await detail::handshakeTLS(*connection.secure, endpoint, timeout);
            ++handshakes_;
        }
    }

    /// Writes the request and reads one whole answer; the bool says whether the connection
    /// may serve another request.
    asio::awaitable<std::pair<HTTPResponse, bool>> exchange(Connection& connection,
                                                            http::request<http::string_body>& message,
                                                            const HTTPRequest& request) {
        if (connection.secure) co_return co_await exchangeOn(*connection.secure, connection, message, request);
        co_return co_await exchangeOn(*connection.plain, connection, message, request);
    }

    template <class Stream>
    asio::awaitable<std::pair<HTTPResponse, bool>> exchangeOn(Stream& stream, Connection& connection,
                                                              http::request<http::string_body>& message,
                                                              const HTTPRequest& request) {
        auto& tcp = connection.tcp();
        http::serializer<true, http::string_body> serializer(message);
        while (!serializer.is_done()) {
            tcp.expires_after(request.timeout);
            co_await http::async_write_some(stream, serializer, asio::use_awaitable);
            throwIfInvalidated();
        }
        int interimAnswers = 0;
        for (;;) {
            http::response_parser<http::string_body> parser;
            parser.header_limit(responseHeaderLimit);
            parser.body_limit(static_cast<std::uint64_t>(request.maxBodyBytes));
            if (request.method == "HEAD") parser.skip(true);
            while (!parser.is_done()) {
                tcp.expires_after(request.timeout);
                auto [error, count] = co_await http::async_read_some(stream, connection.buffer, parser,
                                                                     asio::as_tuple(asio::use_awaitable));
                if (error == http::error::body_limit) throw HTTPBodyTooLargeError(request.maxBodyBytes);
                if (error) throw boost::system::system_error(error);
                throwIfInvalidated();
            }
            tcp.expires_never();
            auto& answer = parser.get();
            const int status = answer.result_int();
            // Interim answers (100 Continue and the like) precede the real one.
            if (status >= 100 && status < 200 && status != 101) {
                if (++interimAnswers > maxInterimAnswers) {
                    throw boost::system::system_error(
                        boost::system::errc::make_error_code(boost::system::errc::protocol_error),
                        "Too many interim responses");
                }
                continue;
            }
            HTTPResponse response;
            response.status = status;
            for (const auto& field : answer) response.headers.emplace_back(field.name_string(), field.value());
            const bool reusable =
                answer.keep_alive() && !parser.need_eof() && status != 101 && connection.buffer.size() == 0;
            response.body = std::move(answer.body());
            co_return std::pair{std::move(response), reusable};
        }
    }

    std::unique_ptr<Connection> takeIdle(const std::string& key) {
        auto found = idle_.find(key);
        if (found == idle_.end()) return nullptr;
        auto& connections = found->second;
        while (!connections.empty()) {
            auto connection = std::move(connections.back());
            connections.pop_back();
            if (isQuietAndOpen(*connection)) return connection;
        }
        return nullptr;
    }

    void keepIdle(const std::string& key, std::unique_ptr<Connection> connection) {
        if (invalidated_) return;
        auto& connections = idle_[key];
        if (connections.size() < maxIdleConnectionsPerEndpoint) connections.push_back(std::move(connection));
    }

    asio::strand<asio::any_io_executor> strand_;
    const std::shared_ptr<detail::ClientTLS> tls_;
    const std::shared_ptr<WebSocketSession> webSockets_;
    std::atomic<bool> invalidated_{false};
    std::atomic<std::size_t> handshakes_{0};
    // Touched only on the strand:
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
    std::set<Connection*> active_;
};

}  // namespace

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

std::shared_ptr<HTTPSession> HTTPSession::make(boost::asio::any_io_executor executor, HTTPSessionOptions options) {
    return std::make_shared<Session>(std::move(executor), std::move(options));
}

}  // namespace kelo::platform
