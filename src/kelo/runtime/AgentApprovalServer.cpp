// The loopback request endpoint over an Asio acceptor, one strand per endpoint.
#include "kelo/runtime/AgentApprovalServer.hpp"

#include "kelo/platform/AwaitOn.hpp"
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

#include <array>
#include <atomic>
#include <cerrno>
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
/// How long a refused peer may go on sending after its reply before the connection is
/// closed regardless.
constexpr auto lingerTimeout = std::chrono::seconds(2);
/// A pause after an accept that failed for want of descriptors or memory, so that a
/// shortage that lasts does not spin.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(50);

enum class AcceptFailure : std::uint8_t {
    /// The waiting peer's own failure, surfaced by accept(2): take the next one at once.
    peer,
    /// Out of descriptors or memory for now: take the next one after a pause.
    shortage,
    /// The listening socket itself is broken: retrying cannot help.
    lasting,
};

AcceptFailure classify(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return AcceptFailure::lasting;
    switch (error.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            return AcceptFailure::shortage;
        // accept(2) on Linux passes on pending network errors of the new connection and asks
        // the caller to retry on these.
        case ECONNABORTED: case EPROTO: case EPERM: case EINTR: case EAGAIN: case ENETDOWN: case ENOPROTOOPT:
        case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
            return AcceptFailure::peer;
        default:
            return AcceptFailure::lasting;
    }
}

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
          deadline_(path_ == "/approve" ? settings.approveDeadline : settings.otherDeadline),
          injectFault_(std::move(settings.injectFault)) {}

    asio::awaitable<std::string> start() override { return start(shared_from_this()); }

    void stop() override {
        stopped_ = true;
        asio::dispatch(strand_, [self = shared_from_this()] { self->closeAll(); });
    }

    const std::string& token() const noexcept override { return token_; }
    const std::string& path() const noexcept override { return path_; }

private:
    // Awaitables are kept in locals before co_await: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    static asio::awaitable<std::string> start(std::shared_ptr<Endpoint> self) {
        auto listening = platform::awaitOn(self->strand_, [self] { return self->listen(self); });
        co_return co_await std::move(listening);
    }

    // Everything below runs on the strand.

    asio::awaitable<std::string> listen(std::shared_ptr<Endpoint> self) {
        if (stopped_) throw AgentRuntimeError::connectionClosed();
        try {
            acceptor_.open(tcp::v4());
            acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            acceptor_.listen(asio::socket_base::max_listen_connections);
            // Readiness is reported on a later turn of the strand, so a stop() that was
            // queued meanwhile wins, as it would against a listener still getting ready.
            auto ready = asio::post(strand_, asio::use_awaitable);
            co_await std::move(ready);
            if (stopped_ || !acceptor_.is_open()) throw AgentRuntimeError::connectionClosed();
            boost::system::error_code error;
            const auto port = acceptor_.local_endpoint(error).port();
            if (error || port == 0) throw AgentRuntimeError::connectionClosed();
            std::string url = "http://127.0.0.1:" + std::to_string(port) + path_;
            if (!boost::urls::parse_uri(url)) throw AgentRuntimeError::connectionClosed();
            asio::co_spawn(strand_, acceptLoop(self), [self](std::exception_ptr failure) {
                if (failure) self->endListening();
            });
            co_return url;
        } catch (...) {
            // Nobody learns the port of a failed start; a socket left listening there would
            // only fill its backlog with connections that are never served.
            endListening();
            throw;
        }
    }

    /// Closes the listening socket: connections waiting in its backlog are reset and later
    /// ones refused at once, so a client never waits on an endpoint that no longer
    /// accepts. Open connections are served to their end.
    void endListening() noexcept {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

    /// A completion for coroutines spawned on the strand for one connection: a failure
    /// closes the connection and frees its slot at once, rather than at its deadline.
    static auto closeOnFailure(std::shared_ptr<Endpoint> self, std::shared_ptr<Connection> connection) {
        return [self = std::move(self), connection = std::move(connection)](std::exception_ptr failure) {
            if (failure) self->close(*connection);
        };
    }

    // Holds the endpoint strongly: a started endpoint lives until stop(). Ends by closing
    // the listener (see endListening) when accepting fails in a way that retrying cannot
    // mend.
    static asio::awaitable<void> acceptLoop(std::shared_ptr<Endpoint> self) {
        while (self->acceptor_.is_open()) {
            auto accepting = self->acceptor_.async_accept(tupleAwaitable);
            auto [error, socket] = co_await std::move(accepting);
            if (!self->acceptor_.is_open()) co_return;
            bool pause = false;
            if (error) {
                const AcceptFailure failure = classify(error);
                if (failure == AcceptFailure::lasting) {
                    self->endListening();
                    co_return;
                }
                pause = failure == AcceptFailure::shortage;
            } else {
                try {
                    self->accept(socket);
                } catch (...) {
                    // Setting up this one connection failed (out of memory, most likely):
                    // it is closed and the next is accepted after a pause.
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    pause = true;
                }
            }
            if (pause) {
                asio::steady_timer timer(self->strand_, acceptRetryDelay);
                auto waiting = timer.async_wait(tupleAwaitable);
                co_await std::move(waiting);
            }
        }
    }

    /// Takes over `socket` unless the endpoint is full or stopped, in which case the socket
    /// is closed without a reply. A throw leaves the socket with the caller and nothing in
    /// the table.
    void accept(tcp::socket& socket) {
        if (injectFault_) injectFault_("accept");
        if (connections_.size() >= maxOpenConnections || stopped_) {
            boost::system::error_code ignored;
            socket.close(ignored);  // no reply at all
            return;
        }
        auto self = shared_from_this();
        auto connection = std::make_shared<Connection>(std::move(socket), nextID_++);
        connections_.emplace(connection->id, connection);
        try {
            connection->deadline.expires_after(deadline_);
            connection->deadline.async_wait(
                [weak = weak_from_this(), connection](boost::system::error_code error) {
                    auto alive = weak.lock();
                    if (!error && alive) alive->close(*connection);
                });
            asio::co_spawn(strand_, receive(self, connection), closeOnFailure(self, connection));
        } catch (...) {
            close(*connection);
            throw;
        }
    }

    static asio::awaitable<void> receive(std::shared_ptr<Endpoint> self, std::shared_ptr<Connection> connection) {
        std::string buffer;
        int refusal = 0;
        while (refusal == 0) {
            const std::size_t before = buffer.size();
            buffer.resize(before + readSize);
            auto reading =
                connection->socket.async_read_some(asio::buffer(buffer.data() + before, readSize), tupleAwaitable);
            auto [error, count] = co_await std::move(reading);
            buffer.resize(before + count);
            if (connection->closed) co_return;
            if (self->injectFault_) self->injectFault_("read");
            // The size is checked before parsing; it also bounds the work of re-parsing.
            if (buffer.size() > maxBufferedBytes) {
                refusal = 413;
                break;
            }
            const ParsedRequest parsed = LoopbackRequestParser::parse(buffer, self->token_, self->path_);
            if (parsed.kind == ParsedRequest::Kind::complete) {
                runHandler(self, connection, std::string(parsed.body));
                co_return;  // nothing more is read from this connection
            }
            if (parsed.kind == ParsedRequest::Kind::rejected) {
                refusal = parsed.status;
            } else if (error) {
                refusal = 400;  // the peer finished sending, or the read failed, before a whole request
            }
        }
        auto reply = respond(self, connection, refusal, rejectionBody());
        co_await std::move(reply);
    }

    /// The handler is called inside this coroutine, so one that throws before returning its
    /// awaitable fails the same way as one that throws inside it.
    static asio::awaitable<JSONValue> callHandler(std::shared_ptr<Endpoint> self, std::string body) {
        auto handling = self->handler_(std::move(body));
        co_return co_await std::move(handling);
    }

    static void runHandler(std::shared_ptr<Endpoint> self, std::shared_ptr<Connection> connection, std::string body) {
        auto handling = callHandler(self, std::move(body));
        // The completion runs on the executor, off the strand. Nothing may escape it: an
        // exception there would leave io_context::run() on whichever thread ran it.
        asio::co_spawn(self->executor_, std::move(handling),
                       [self, connection](std::exception_ptr failure, JSONValue result) noexcept {
                           try {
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
                                              closeOnFailure(self, connection));
                           } catch (...) {
                               // Out of memory: the connection goes at its deadline at the latest.
                           }
                       });
    }

    static asio::awaitable<void> respond(std::shared_ptr<Endpoint> self, std::shared_ptr<Connection> connection,
                                         int status, std::string body) {
        if (connection->closed || self->stopped_) {
            self->close(*connection);
            co_return;
        }
        const std::string message = replyMessage(status, body);
        auto writing = asio::async_write(connection->socket, asio::buffer(message), tupleAwaitable);
        auto [error, written] = co_await std::move(writing);
        (void)written;
        if (!error && !connection->closed) {
            // A refused peer may still be sending (a body over the limits, say). Closing
            // with unread bytes resets the connection, and a reset can destroy the reply
            // before the peer reads it; so read and discard until the peer closes, for a
            // short while at most. A complete request has been read whole: nothing to drain.
            const bool linger = status != 200 && self->lingering_.size() < maxOpenConnections;
            // The reply is out, so the connection gives its slot back now: a client that
            // reads its reply and connects again must not find its old connection counted.
            self->connections_.erase(connection->id);
            if (linger) self->lingering_.emplace(connection->id, connection);
            boost::system::error_code ignored;
            connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
            if (linger) {
                auto draining = drain(self, connection);
                co_await std::move(draining);
            }
        }
        self->close(*connection);
    }

    static asio::awaitable<void> drain(std::shared_ptr<Endpoint> self, std::shared_ptr<Connection> connection) {
        asio::steady_timer limit(self->strand_, lingerTimeout);
        limit.async_wait([weak = std::weak_ptr<Endpoint>(self), connection](boost::system::error_code error) {
            if (auto alive = weak.lock(); alive && !error) alive->close(*connection);
        });
        std::array<char, 4096> scratch{};
        while (!connection->closed) {
            auto reading = connection->socket.async_read_some(asio::buffer(scratch), tupleAwaitable);
            auto [error, count] = co_await std::move(reading);
            (void)count;
            if (error) break;
        }
        limit.cancel();
    }

    void close(Connection& connection) {
        if (connection.closed) return;
        connection.closed = true;
        boost::system::error_code ignored;
        connection.socket.close(ignored);
        // The deadline has no more to do; cancelling it lets the timer go now, not later.
        connection.deadline.cancel();
        connections_.erase(connection.id);
        lingering_.erase(connection.id);
    }

    void closeAll() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        auto open = std::move(connections_);
        connections_.clear();
        auto answered = std::move(lingering_);
        lingering_.clear();
        for (auto& [id, connection] : open) close(*connection);
        for (auto& [id, connection] : answered) close(*connection);
    }

    const asio::any_io_executor executor_;
    const Strand strand_;
    tcp::acceptor acceptor_;
    const std::string token_;
    const std::string path_;
    const Handler handler_;
    const std::chrono::steady_clock::duration deadline_;
    const std::function<void(std::string_view)> injectFault_;
    /// Set by stop() on any thread; read on the strand.
    std::atomic<bool> stopped_ = false;
    /// The open connections not yet finished, by the number given when accepted.
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    /// Refused connections whose reply is out and which are drained before closing; they
    /// hold no slot, and at most as many as there are slots linger.
    std::map<std::uint64_t, std::shared_ptr<Connection>> lingering_;
    std::uint64_t nextID_ = 0;
};

asio::awaitable<JSONValue> decide(AgentApprovalServer::Approve approve, std::string body) {
    auto decision = approve(std::move(body));
    const bool allowed = co_await std::move(decision);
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
