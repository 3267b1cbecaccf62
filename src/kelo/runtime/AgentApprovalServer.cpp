// The loopback request endpoint over an Asio acceptor, one strand per endpoint.
#include "kelo/runtime/AgentApprovalServer.hpp"

#include "kelo/platform/Random.hpp"
#include "kelo/runtime/AgentRuntimeError.hpp"
#include "kelo/runtime/LoopbackRequestParser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

namespace kelo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t maxOpenConnections = 32;
constexpr std::size_t readSize = 16'384;
constexpr std::size_t maxBufferedBytes = 65'536;
/// A pause after a failed accept (for example when out of file descriptors), so that a
/// lasting failure does not spin.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(50);

const std::string& rejectionBody() {
    static const std::string body = JSONValue(JSONObject{{"behavior", "deny"}, {"error", "Request rejected"}}).encoded();
    return body;
}

std::string replyMessage(int status, std::string_view body) {
    std::string message = "HTTP/1.1 ";
    json::appendInteger(message, status);
    message += status == 200 ? " OK\r\n" : " Rejected\r\n";
    message += "Content-Type: application/json\r\nContent-Length: ";
    json::appendInteger(message, static_cast<std::int64_t>(body.size()));
    message += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    message += body;
    return message;
}

struct Connection {
    Connection(tcp::socket accepted, std::uint64_t connectionID)
        : socket(std::move(accepted)), deadline(socket.get_executor()), id(connectionID) {}

    tcp::socket socket;
    asio::steady_timer deadline;
    std::uint64_t id;
    /// Set once the connection has been closed (reply sent, deadline, stop); nothing more
    /// is read or written then.
    bool closed = false;
};

class Endpoint final : public AgentApprovalServer, public std::enable_shared_from_this<Endpoint> {
public:
    Endpoint(asio::any_io_executor executor, std::string path, Handler handler, AgentApprovalServerSettings settings)
        : executor_(std::move(executor)),
          strand_(asio::make_strand(executor_)),
          acceptor_(strand_),
          token_(platform::uuidString() + platform::uuidString()),
          path_(std::move(path)),
          handler_(std::move(handler)),
          deadline_(path_ == "/approve" ? settings.approveDeadline : settings.otherDeadline) {}

    asio::awaitable<std::string> start() override {
        auto self = shared_from_this();
        co_return co_await asio::co_spawn(strand_, [self] { return self->listen(); }, asio::use_awaitable);
    }

    void stop() override {
        stopped_ = true;
        asio::dispatch(strand_, [self = shared_from_this()] { self->closeAll(); });
    }

    const std::string& token() const noexcept override { return token_; }
    const std::string& path() const noexcept override { return path_; }

private:
    // Everything below runs on the strand.

    asio::awaitable<std::string> listen() {
        if (stopped_) throw AgentRuntimeError::connectionClosed();
        try {
            acceptor_.open(tcp::v4());
            acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            acceptor_.listen(asio::socket_base::max_listen_connections);
        } catch (...) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            throw;
        }
        // Readiness is reported on a later turn of the strand, so a stop() that was
        // queued meanwhile wins, as it would against a listener still getting ready.
        co_await asio::post(strand_, asio::use_awaitable);
        if (stopped_ || !acceptor_.is_open()) throw AgentRuntimeError::connectionClosed();
        boost::system::error_code error;
        const auto port = acceptor_.local_endpoint(error).port();
        if (error || port == 0) throw AgentRuntimeError::connectionClosed();
        std::string url = "http://127.0.0.1:" + std::to_string(port) + path_;
        if (!boost::urls::parse_uri(url)) throw AgentRuntimeError::connectionClosed();
        asio::co_spawn(strand_, acceptLoop(shared_from_this()), [](std::exception_ptr) {});
        co_return url;
    }

    // Holds the endpoint strongly: a started endpoint lives until stop().
    static asio::awaitable<void> acceptLoop(std::shared_ptr<Endpoint> self) {
        while (self->acceptor_.is_open()) {
            auto [error, socket] = co_await self->acceptor_.async_accept(tupleAwaitable);
            if (!self->acceptor_.is_open()) co_return;
            if (error) {
                if (error == asio::error::operation_aborted) co_return;
                asio::steady_timer pause(self->strand_, acceptRetryDelay);
                co_await pause.async_wait(tupleAwaitable);
                continue;
            }
            self->accept(std::move(socket));
        }
    }

    void accept(tcp::socket socket) {
        if (connections_.size() >= maxOpenConnections) {
            boost::system::error_code ignored;
            socket.close(ignored);  // no reply at all
            return;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), nextID_++);
        connections_.emplace(connection->id, connection);
        connection->deadline.expires_after(deadline_);
        connection->deadline.async_wait(
            [weak = weak_from_this(), connection](boost::system::error_code error) {
                auto self = weak.lock();
                if (!error && self) self->close(*connection);
            });
        asio::co_spawn(strand_, receive(shared_from_this(), connection), [](std::exception_ptr) {});
    }

    static asio::awaitable<void> receive(std::shared_ptr<Endpoint> self, std::shared_ptr<Connection> connection) {
        std::string buffer;
        for (;;) {
            const std::size_t before = buffer.size();
            buffer.resize(before + readSize);
            auto [error, count] =
                co_await connection->socket.async_read_some(asio::buffer(buffer.data() + before, readSize), tupleAwaitable);
            buffer.resize(before + count);
            if (connection->closed) co_return;
            if (buffer.size() > maxBufferedBytes) {
                co_await respond(self, connection, 413, rejectionBody());
                co_return;
            }
            const ParsedRequest parsed = LoopbackRequestParser::parse(buffer, self->token_, self->path_);
            switch (parsed.kind) {
                case ParsedRequest::Kind::rejected:
                    co_await respond(self, connection, parsed.status, rejectionBody());
                    co_return;
                case ParsedRequest::Kind::complete:
                    self->runHandler(connection, std::string(parsed.body));
                    co_return;
                case ParsedRequest::Kind::incomplete:
                    if (error) {
                        // The peer finished sending, or the read failed, before a whole request.
                        co_await respond(self, connection, 400, rejectionBody());
                        co_return;
                    }
                    break;
            }
        }
    }

    void runHandler(std::shared_ptr<Connection> connection, std::string body) {
        auto self = shared_from_this();
        asio::co_spawn(executor_, handler_(std::move(body)),
                       [self, connection](std::exception_ptr failure, JSONValue result) {
                           if (failure) {
                               asio::dispatch(self->strand_, [self, connection] { self->close(*connection); });
                               return;
                           }
                           std::string text;
                           try {
                               text = result.encoded();
                           } catch (const JSONWriteError&) {
                               text = "{}";
                           }
                           asio::co_spawn(self->strand_, respond(self, connection, 200, std::move(text)),
                                          [](std::exception_ptr) {});
                       });
    }

    static asio::awaitable<void> respond(std::shared_ptr<Endpoint> self, std::shared_ptr<Connection> connection,
                                         int status, std::string body) {
        if (connection->closed || self->stopped_) {
            self->close(*connection);
            co_return;
        }
        const std::string message = replyMessage(status, body);
        co_await asio::async_write(connection->socket, asio::buffer(message), tupleAwaitable);
        if (!connection->closed) {
            boost::system::error_code ignored;
            connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        self->close(*connection);
    }

    void close(Connection& connection) {
        if (connection.closed) return;
        connection.closed = true;
        boost::system::error_code ignored;
        connection.socket.close(ignored);
        // The deadline has no more to do; cancelling it lets the timer go now, not later.
        connection.deadline.cancel();
        connections_.erase(connection.id);
    }

    void closeAll() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        auto open = std::move(connections_);
        connections_.clear();
        for (auto& [id, connection] : open) close(*connection);
    }

    const asio::any_io_executor executor_;
    const Strand strand_;
    tcp::acceptor acceptor_;
    const std::string token_;
    const std::string path_;
    const Handler handler_;
    const std::chrono::steady_clock::duration deadline_;
    /// Set by stop() on any thread; read on the strand.
    std::atomic<bool> stopped_ = false;
    /// The open connections not yet finished, by the number given when accepted.
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t nextID_ = 0;
};

asio::awaitable<JSONValue> decide(AgentApprovalServer::Approve approve, std::string body) {
    const bool allowed = co_await approve(std::move(body));
    co_return JSONObject{{"behavior", allowed ? "allow" : "deny"}};
}

}  // namespace

std::shared_ptr<AgentApprovalServer> AgentApprovalServer::make(asio::any_io_executor executor, std::string path,
                                                               Handler handler, AgentApprovalServerSettings settings) {
    return std::make_shared<Endpoint>(std::move(executor), std::move(path), std::move(handler), settings);
}

std::shared_ptr<AgentApprovalServer> AgentApprovalServer::makeApprove(asio::any_io_executor executor, Approve approve,
                                                                      AgentApprovalServerSettings settings) {
    Handler handler = [approve = std::move(approve)](std::string body) { return decide(approve, std::move(body)); };
    return make(std::move(executor), "/approve", std::move(handler), settings);
}

}  // namespace kelo
