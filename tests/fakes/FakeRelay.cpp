// A workspace relay for tests: a scripted HTTP/1.1 server on 127.0.0.1, plain or over TLS,
// with the event WebSocket at "/v1/events".
#include "fakes/FakeRelay.hpp"

#include "kelo/json/JSONValue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kelo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Lowers each byte through unsigned char before comparing, so header names match regardless of
// case; strings of different length are unequal without any byte being looked at.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Writes the value in lowercase hexadecimal without leading zeros, as chunk sizes are written: 300
// gives "12c" (1*256 + 2*16 + 12), and zero still gives "0" because the do-while runs once.
std::string hex(std::size_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        // Digits come out least significant first, so each is inserted at the front.
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return text;
}

// Builds the status line and header block, ending in the blank line; converse writes the body
// separately, so the framing header chosen here must match how converse sends it.
std::string head(const FakeResponse& response) {
    std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.status))));
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
    for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
    // Exactly one framing header is sent: chunked answers announce Transfer-Encoding and no
    // length, others the Content-Length of the whole body even when it is later written in pieces.
    text += response.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                             : "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    // Only announces the close; converse shuts the socket down after the body is written.
    if (response.close) text += "Connection: close\r\n";
    return text + "\r\n";
}

}  // namespace

// A JSON answer with the given status and a single Content-Type header; every other field keeps
// its default.
FakeResponse FakeResponse::json(std::string body, int status) {
    FakeResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

// An answer that makes converse close the socket after any delay, without writing a byte.
FakeResponse FakeResponse::dropped() {
    FakeResponse response;
    response.drop = true;
    return response;
}

// Everything before the first '?', or the whole target when there is none: "/v1/tasks/7?x=1" gives
// "/v1/tasks/7". Routes are looked up by this, so a query never affects matching.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Text after the first '?', without the mark; empty both when there is no query and when the
// target ends in '?'.
std::string RecordedRequest::query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// Returns the first field whose name matches case-insensitively; later duplicates are only visible
// through headerCount.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

// Counts every field with that name, ignoring case, so tests can see repeated headers.
std::size_t RecordedRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& field) { return equalsIgnoringCase(field.first, name); }));
}

// Owns one io_context run by a single background thread; every coroutine, socket and the open_ and
// webSockets_ maps live on that thread, while tests call in from their own thread and share
// everything else under mutex_.
class FakeRelay::Impl {
public:
    // The order matters: the TLS context must exist before connections arrive, and the acceptor
    // binds right away, so port_ is known when the constructor returns. The thread starts only
    // after the accept loop is spawned. Port zero asks the system for a free port, which
    // local_endpoint then reports.
    explicit Impl(const FakeRelayOptions& options) {
        io_.emplace(1);
        if (options.certificateFile) {
            tls_.emplace(asio::ssl::context::tls_server);
            tls_->use_certificate_chain_file(*options.certificateFile);
            tls_->use_private_key_file(options.keyFile.value_or(""), asio::ssl::context::pem);
        }
        const auto address = asio::ip::make_address(options.address);
        // IPv6 literals are bracketed so baseURL can append ":port" directly: "::1" becomes
        // "[::1]".
        host_ = address.is_v6() ? "[" + options.address + "]" : options.address;
        acceptor_.emplace(*io_, tcp::endpoint(address, options.port));
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(*io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_->run(); });
    }

    // Stopping and joining first means no handler runs while the members below are torn down.
    ~Impl() {
        io_->stop();
        thread_.join();
        // Coroutine frames go with the io_context and touch this object as they go.
        acceptor_.reset();
        webSockets_.clear();
        io_.reset();
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] bool secure() const { return tls_.has_value(); }
    [[nodiscard]] const std::string& host() const { return host_; }

    // Queued answers for a method and path are served once each, in the order added, before any
    // standing handler for the same route.
    void setQueued(const std::string& method, const std::string& path, FakeResponse response) {
        std::lock_guard lock(mutex_);
        routes_[{method, path}].queue.push_back(std::move(response));
    }

    // Replaces any earlier standing handler for the route; it answers whenever the route's queue
    // is empty.
    void setStanding(const std::string& method, const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[{method, path}].standing = std::move(handler);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // True once at least count requests are recorded (HTTP requests and WebSocket openings both
    // count, including those before the call); false on timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }

    std::size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

    std::size_t handshakeCount() const {
        std::lock_guard lock(mutex_);
        return handshakes_;
    }

    std::vector<std::string> serverNames() const {
        std::lock_guard lock(mutex_);
        return serverNames_;
    }

    // The check runs on the relay's thread, since only that thread touches open_; this thread
    // blocks on the promise until the check answers.
    void closeIdleConnections() {
        // A connection that has just written an answer may not be waiting for the next
        // request yet; give it a moment rather than leave it open.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::promise<bool> closed;
            // The lambda captures locals by reference; the loop waits on the future before they go
            // out of scope.
            asio::post(*io_, [&] {
                const bool anyBusy =
                    std::any_of(open_.begin(), open_.end(), [](const auto& entry) { return !entry.second.idle; });
                // Once the five-second deadline passes, idle connections are closed even if some
                // are still busy; busy ones are left open in either case.
                if (!anyBusy || std::chrono::steady_clock::now() > deadline) {
                    for (auto& [number, entry] : open_)
                        if (entry.idle) entry.socket->close();
                    closed.set_value(true);
                } else {
                    closed.set_value(false);
                }
            });
            // get() waits for the posted check; false means some connection was busy, so retry
            // after a millisecond.
            if (closed.get_future().get()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    /// What the writer of one WebSocket has still to do; touched only on the relay's thread.
    struct WebSocketPeer {
        // The timer is set to the far future so that async_wait returns only when the timer is
        // cancelled.
        explicit WebSocketPeer(asio::any_io_executor executor) : signal(std::move(executor)) {
            signal.expires_at(asio::steady_timer::time_point::max());
        }
        // A pending batch of text messages: make is called with 0, 1, … up to count-1, one message
        // per writer pass.
        struct Generated {
            std::size_t count = 0;
            std::size_t next = 0;
            std::function<std::string(std::size_t)> make;
        };
        /// Never expires; cancelled to wake the writer.
        asio::steady_timer signal;
        std::deque<FakeWebSocketMessage> queue;
        std::deque<Generated> generated;
        // Close code the writer sends once no queued or generated messages remain.
        std::optional<std::uint16_t> closeCode;
        // Set when the close frame is started; after that no further messages are sent.
        bool closeSent = false;
        // Asks the writer to close the raw socket without a close frame.
        bool drop = false;
        /// The reading side has ended: the writer ends too.
        bool finished = false;
    };

    // Applies only to WebSockets accepted after this call; each new peer copies the greeting into
    // its queue and takes the close code.
    void greet(std::vector<FakeWebSocketMessage> messages, std::optional<std::uint16_t> thenClose) {
        std::lock_guard lock(mutex_);
        greeting_ = std::move(messages);
        closeAfterGreeting_ = thenClose;
    }

    // While set, WebSocket openings are recorded and answered with this HTTP response instead of
    // being upgraded; nullopt restores upgrades.
    void refuse(std::optional<FakeResponse> response) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(response);
    }

    /// Runs `change` on every open WebSocket, on the relay's thread, and wakes its writer.
    void toEveryWebSocket(std::function<void(WebSocketPeer&)> change) {
        // Runs once per socket open at the time the handler runs; sockets opened later are not
        // affected. Cancelling signal wakes a writer that is waiting, and a writer busy writing
        // sees the change on its next pass.
        asio::post(*io_, [this, change = std::move(change)] {
            for (auto& [number, peer] : webSockets_) {
                change(*peer);
                peer->signal.cancel();
            }
        });
    }

    // Counts every WebSocket ever accepted; openWebSocketCount falls again as each one ends.
    std::size_t webSocketCount() const {
        std::lock_guard lock(mutex_);
        return webSocketsOpened_;
    }

    std::size_t openWebSocketCount() const {
        std::lock_guard lock(mutex_);
        return webSocketsOpen_;
    }

    std::vector<FakeWebSocketMessage> webSocketMessages() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::vector<std::uint16_t> webSocketCloseCodes() const {
        std::lock_guard lock(mutex_);
        return closeCodes_;
    }

    // Number of WebSocket messages written successfully, across all sockets.
    std::size_t pushedCount() const {
        std::lock_guard lock(mutex_);
        return pushed_;
    }

private:
    // queue holds one-shot answers; standing answers whenever the queue is empty.
    struct Route {
        std::deque<FakeResponse> queue;
        Handler standing;
    };

    // socket points at the connection's raw TCP socket, owned by its coroutine frame; idle means
    // the connection is waiting for a request with nothing buffered.
    struct OpenConnection {
        tcp::socket* socket = nullptr;
        bool idle = false;
    };

    /// Keeps a connection listed in open_ while its coroutine runs (on the relay's thread).
    class OpenGuard {
    public:
        // Registers on construction and erases on destruction, so however converse exits, even by
        // exception, closeIdleConnections never reaches a socket that is gone.
        OpenGuard(Impl& impl, std::size_t number, tcp::socket& socket) : impl_(impl), number_(number) {
            impl_.open_[number_] = OpenConnection{&socket, false};
        }
        ~OpenGuard() { impl_.open_.erase(number_); }
        OpenGuard(const OpenGuard&) = delete;
        OpenGuard& operator=(const OpenGuard&) = delete;
        // operator[] would insert a missing entry; it is only called while the guard is alive, so
        // the entry exists.
        void setIdle(bool idle) { impl_.open_[number_].idle = idle; }

    private:
        Impl& impl_;
        std::size_t number_;
    };

    // Each accepted socket gets its own detached serve coroutine. The loop ends only when an
    // accept is aborted, and other accept errors are skipped.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted) co_return;
            if (error) continue;
            // Answers go out in several writes; Nagle would hold each later one for an ACK.
            socket.set_option(tcp::no_delay(true), error);
            std::size_t number;
            {
                std::lock_guard lock(mutex_);
                // Numbers start at 1 and serve as the key in open_ and webSockets_ and as
                // RecordedRequest::connection.
                number = ++connections_;
            }
            asio::co_spawn(*io_, serve(std::move(socket), number), asio::detached);
        }
    }

    // Catches everything: a failing connection only ends itself.
    asio::awaitable<void> serve(tcp::socket socket, std::size_t number) {
        // Exceptions from throwing awaits (writes, timer waits, the WebSocket accept) end only
        // this connection.
        try {
            if (tls_) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
                // A failed TLS handshake ends the connection without counting a handshake or
                // recording a server name.
                auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                               asio::as_tuple(asio::use_awaitable));
                if (error) co_return;
                {
                    // The SNI name the client sent, recorded as empty when absent; handshakes_ and
                    // serverNames_ grow together, one entry per successful handshake.
                    const char* name = ::SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                    std::lock_guard lock(mutex_);
                    ++handshakes_;
                    serverNames_.emplace_back(name ? name : "");
                }
                // Reads and writes go through TLS, while close and shutdown act on the TCP socket
                // beneath it.
                co_await converse(stream, stream.next_layer(), number);
            } else {
                co_await converse(socket, socket, number);
            }
        } catch (...) {}
    }

    template <class Stream>
    asio::awaitable<void> converse(Stream& stream, tcp::socket& socket, std::size_t number) {
        OpenGuard guard(*this, number, socket);
        beast::flat_buffer buffer;
        for (;;) {
            // A fresh parser for each request, since a Beast parser handles one message.
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            parser.body_limit(64 * 1024 * 1024);
            // A connection counts as idle only when nothing is buffered; leftover pipelined bytes
            // mean a request is already on its way.
            guard.setIdle(buffer.size() == 0);
            auto [error, count] =
                co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            // From here until the next read the connection is busy, so closeIdleConnections waits
            // for it.
            guard.setIdle(false);
            // Read errors, such as the client closing, a header or body over the limits, or a
            // malformed request, end the connection without an answer.
            if (error) co_return;
            const auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
            request.body = message.body();
            request.connection = number;
            FakeResponse response;
            // Only upgrade requests whose path ends in "/v1/events" become WebSockets; any other
            // upgrade request is answered through the normal routes.
            if (websocket::is_upgrade(message) && request.path().ends_with("/v1/events")) {
                std::optional<FakeResponse> refusal = record(request);
                if (!refusal) {
                    guard.setIdle(false);
                    // parser.release() hands the opening request to the WebSocket accept; the
                    // connection never returns to HTTP after this.
                    co_await serveWebSocket(stream, socket, parser.release(), number);
                    co_return;
                }
                response = std::move(*refusal);
            } else {
                response = answer(request);
            }

            // One timer serves both the initial delay and the delays between pieces.
            asio::steady_timer timer(stream.get_executor());
            if (response.delay.count() > 0) {
                timer.expires_after(response.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // The drop comes after the delay and before any interim line or head, so the client
            // sees the connection end with no response.
            if (response.drop) {
                socket.close();
                co_return;
            }
            // Writes interimAnswers "100 Continue" responses before the real head; zero writes
            // none.
            for (std::size_t i = 0; i < response.interimAnswers; ++i) {
                auto [interimError, interimWritten] = co_await asio::async_write(
                    stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                    asio::as_tuple(asio::use_awaitable));
                // A client that gave up has closed the connection.
                if (interimError) co_return;
            }
            co_await asio::async_write(stream, asio::buffer(head(response)), asio::use_awaitable);
            // pieceSize zero means the whole body in one write. A 10-byte body with pieceSize 4
            // goes out as 4, 4 and 2 bytes, each after pieceDelay. An empty body writes no pieces.
            const std::size_t pieceSize = response.pieceSize == 0 ? response.body.size() : response.pieceSize;
            for (std::size_t offset = 0; offset < response.body.size(); offset += pieceSize) {
                if (response.pieceDelay.count() > 0) {
                    timer.expires_after(response.pieceDelay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                const auto piece = std::string_view(response.body).substr(offset, pieceSize);
                // In chunked mode each piece becomes its own chunk headed by its size in hex: the
                // 4-byte piece "abcd" is sent as "4\r\nabcd\r\n".
                std::string bytes =
                    response.chunked ? hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n" : std::string(piece);
                co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
            }
            // The zero-length last chunk, with no trailers, ends a chunked body.
            if (response.chunked)
                co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), asio::use_awaitable);
            // Only the sending side is shut, so the client can read the whole answer before it
            // sees end of stream. A request without keep-alive also ends the connection here.
            if (response.close || !message.keep_alive()) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    /// Records a WebSocket opening; gives the answer that refuses it, if any.
    std::optional<FakeResponse> record(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        arrived_.notify_all();
        return refusal_;
    }

    template <class Stream>
    asio::awaitable<void> serveWebSocket(Stream& stream, tcp::socket& socket, http::request<http::string_body> opening,
                                         std::size_t number) {
        using namespace asio::experimental::awaitable_operators;
        // Wraps the caller's stream by reference, so plain and TLS connections share this code.
        websocket::stream<Stream&> ws(stream);
        // Accepting with the already parsed opening answers the upgrade without reading it again.
        co_await ws.async_accept(opening, asio::use_awaitable);
        auto peer = std::make_shared<WebSocketPeer>(ws.get_executor());
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock, so each socket gets the greeting as it stood when the socket
            // was accepted.
            peer->queue.assign(greeting_.begin(), greeting_.end());
            peer->closeCode = closeAfterGreeting_;
            ++webSocketsOpened_;
            ++webSocketsOpen_;
        }
        // Listed only after the accept succeeds; toEveryWebSocket reaches a socket only from here
        // on.
        webSockets_[number] = peer;
        // Undoes the listing and the open count on every exit from this coroutine, including
        // exceptions from the reader or writer.
        struct Listed {
            Impl& impl;
            std::size_t number;
            ~Listed() {
                impl.webSockets_.erase(number);
                std::lock_guard lock(impl.mutex_);
                --impl.webSocketsOpen_;
            }
        } listed{*this, number};
        // Runs reader and writer together and finishes when both have; if one throws, the other is
        // cancelled.
        co_await (readWebSocket(ws, *peer) && writeWebSocket(ws, socket, *peer));
    }

    // Records every message the client sends, with its binary flag, until a read fails; then tells
    // the writer to stop.
    template <class WS>
    asio::awaitable<void> readWebSocket(WS& ws, WebSocketPeer& peer) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [error, count] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (error) {
                // Only a close frame from the client yields a close code; other errors end reading
                // without one.
                if (error == websocket::error::closed) {
                    std::lock_guard lock(mutex_);
                    closeCodes_.push_back(ws.reason().code);
                }
                break;
            }
            {
                std::lock_guard lock(mutex_);
                received_.push_back({beast::buffers_to_string(buffer.data()), ws.got_binary()});
            }
            // Emptied each time, so each recorded entry holds exactly one message.
            buffer.consume(buffer.size());
        }
        // finished is set before the cancel, so the writer's loop sees it once woken.
        peer.finished = true;
        peer.signal.cancel();
    }

    template <class WS>
    asio::awaitable<void> writeWebSocket(WS& ws, tcp::socket& socket, WebSocketPeer& peer) {
        while (!peer.finished) {
            // Closing the raw socket makes the reader's pending read fail, which sets finished and
            // ends this loop; drop is cleared so it is not repeated.
            if (peer.drop) {
                boost::system::error_code ignored;
                socket.close(ignored);
                peer.drop = false;
            } else if (!peer.closeSent && !peer.queue.empty()) {
                FakeWebSocketMessage message = std::move(peer.queue.front());
                peer.queue.pop_front();
                // A failed write ends the writer; the reader goes on until its own read fails.
                if (!co_await sendWebSocket(ws, message.data, message.binary)) break;
            } else if (!peer.closeSent && !peer.generated.empty()) {
                auto& job = peer.generated.front();
                if (job.next < job.count) {
                    // One generated message per pass, so messages pushed meanwhile are sent ahead
                    // of the rest of the batch.
                    const std::string text = job.make(job.next++);
                    if (!co_await sendWebSocket(ws, text, false)) break;
                }
                // A batch with count zero is removed without sending anything.
                if (job.next >= job.count) peer.generated.pop_front();
            } else if (!peer.closeSent && peer.closeCode) {
                peer.closeSent = true;
                // The close result is ignored; the reader then sees the client's reply or an error
                // and sets finished.
                auto [error] = co_await ws.async_close(websocket::close_reason(*peer.closeCode),
                                                       asio::as_tuple(asio::use_awaitable));
                (void)error;
            } else {
                // Cancelling signal ends the wait with operation_aborted, which is expected and
                // ignored.
                auto [error] = co_await peer.signal.async_wait(asio::as_tuple(asio::use_awaitable));
                (void)error;
            }
        }
    }

    template <class WS>
    asio::awaitable<bool> sendWebSocket(WS& ws, const std::string& data, bool binary) {
        ws.binary(binary);
        auto [error, count] = co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        if (error) co_return false;
        std::lock_guard lock(mutex_);
        ++pushed_;
        co_return true;
    }

    /// Records the request and picks its answer; a handler runs outside the lock.
    FakeResponse answer(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            arrived_.notify_all();
            auto found = routes_.find({request.method, request.path()});
            if (found != routes_.end() && !found->second.queue.empty()) {
                FakeResponse response = std::move(found->second.queue.front());
                found->second.queue.pop_front();
                return response;
            }
            // The handler is copied out so it runs without mutex_ held; it may block or call the
            // relay's accessors.
            if (found != routes_.end()) handler = found->second.standing;
        }
        if (handler) return handler(request);
        // The fallback is a 404 whose JSON body names the method and path; json::appendString adds
        // the message as a JSON string.
        std::string body = R"({"error":{"message":)";
        json::appendString(body, "No fake answer for " + request.method + " " + request.path());
        return FakeResponse::json(body + "}}", 404);
    }

    // These members are optional so the destructor can reset the acceptor before the io_context,
    // in that order.
    std::optional<asio::io_context> io_;
    std::optional<asio::ssl::context> tls_;
    std::optional<tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::string host_;
    std::thread thread_;

    // Guards every field from here through closeCodes_; mutable so const accessors can lock it.
    mutable std::mutex mutex_;
    // Notified each time a request is recorded; waitForRequests waits on it.
    mutable std::condition_variable arrived_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<RecordedRequest> requests_;
    std::size_t connections_ = 0;
    std::size_t handshakes_ = 0;
    std::vector<std::string> serverNames_;

    std::vector<FakeWebSocketMessage> greeting_;
    std::optional<std::uint16_t> closeAfterGreeting_;
    std::optional<FakeResponse> refusal_;
    std::size_t webSocketsOpened_ = 0;
    std::size_t webSocketsOpen_ = 0;
    std::size_t pushed_ = 0;
    std::vector<FakeWebSocketMessage> received_;
    std::vector<std::uint16_t> closeCodes_;

    // Touched only on the relay's thread.
    std::map<std::size_t, OpenConnection> open_;
    std::map<std::size_t, std::shared_ptr<WebSocketPeer>> webSockets_;
};

FakeRelay::FakeRelay() : FakeRelay(FakeRelayOptions{}) {}

FakeRelay::FakeRelay(const std::string& certificateFile, const std::string& keyFile)
    : FakeRelay(FakeRelayOptions{"127.0.0.1", certificateFile, keyFile}) {}

FakeRelay::FakeRelay(const FakeRelayOptions& options) : impl_(std::make_unique<Impl>(options)) {}

FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::port() const { return impl_->port(); }

std::string FakeRelay::baseURL(std::string_view host) const {
    return std::string(impl_->secure() ? "https://" : "http://") + (host.empty() ? impl_->host() : std::string(host)) +
           ":" + std::to_string(port());
}

// Each queued answer is used once, before any standing answer for the route.
void FakeRelay::enqueue(const std::string& method, const std::string& path, FakeResponse response) {
    impl_->setQueued(method, path, std::move(response));
}

// While the queue is empty, every request to the route gets a copy of the same response.
void FakeRelay::respond(const std::string& method, const std::string& path, FakeResponse response) {
    impl_->setStanding(method, path, [response = std::move(response)](const RecordedRequest&) { return response; });
}

// Each request gets the last stage whose offset has passed since this call. With stages at 0, 100
// and 300 ms, a request at 150 ms gets the second; one before the first offset still gets the
// first. The stable sort keeps equal offsets in the given order, so the later of them wins.
void FakeRelay::respondInStages(const std::string& method, const std::string& path,
                                std::vector<std::pair<std::chrono::milliseconds, FakeResponse>> stages) {
    // With no stages the route is left as it was.
    if (stages.empty()) return;
    std::stable_sort(stages.begin(), stages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The clock starts here, not at the first request.
    const auto start = std::chrono::steady_clock::now();
    impl_->setStanding(method, path, [stages = std::move(stages), start](const RecordedRequest&) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const FakeResponse* current = &stages.front().second;
        for (const auto& [after, response] : stages)
            if (elapsed >= after) current = &response;
        return *current;
    });
}

void FakeRelay::handle(const std::string& method, const std::string& path, Handler handler) {
    impl_->setStanding(method, path, std::move(handler));
}

// Each stage's task JSON is wrapped as {"task": …} and served on GET "/v1/tasks/" plus the id, on
// the timeline of respondInStages.
void FakeRelay::addTask(const std::string& id, std::vector<std::pair<std::chrono::milliseconds, std::string>> stages) {
    std::vector<std::pair<std::chrono::milliseconds, FakeResponse>> responses;
    for (auto& [after, task] : stages) responses.emplace_back(after, FakeResponse::json(R"({"task":)" + task + "}"));
    respondInStages("GET", "/v1/tasks/" + id, std::move(responses));
}

// Only id, status and result vary; the other fields are built from id or are constant, and result
// is added only when given.
std::string FakeRelay::taskJSON(const std::string& id, const std::string& status,
                                const std::optional<std::string>& result) {
    JSONObject task{
        {"id", id},
        {"kind", "question"},
        {"title", "Task " + id},
        {"prompt", "Prompt of " + id},
        {"createdById", "member-asker"},
        {"assigneeId", "member-helper"},
        {"status", status},
        {"sources", JSONArray{}},
        {"createdAt", "2026-01-01T00:00:00Z"},
        {"updatedAt", "2026-01-01T00:00:00Z"},
        {"progress", JSONArray{}},
    };
    if (result) task.emplace("result", *result);
    return JSONValue(std::move(task)).encoded();
}

std::vector<RecordedRequest> FakeRelay::requests() const { return impl_->requests(); }

bool FakeRelay::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->waitForRequests(count, timeout);
}

std::size_t FakeRelay::connectionCount() const { return impl_->connectionCount(); }

std::size_t FakeRelay::handshakeCount() const { return impl_->handshakeCount(); }

std::vector<std::string> FakeRelay::serverNames() const { return impl_->serverNames(); }

void FakeRelay::closeIdleConnections() { impl_->closeIdleConnections(); }

void FakeRelay::greetWebSockets(std::vector<FakeWebSocketMessage> messages, std::optional<std::uint16_t> thenClose) {
    impl_->greet(std::move(messages), thenClose);
}

void FakeRelay::refuseWebSockets(std::optional<FakeResponse> response) { impl_->refuse(std::move(response)); }

// Queued on each WebSocket open when the posted change runs; sockets opened later do not get it.
void FakeRelay::push(FakeWebSocketMessage message) {
    impl_->toEveryWebSocket([message = std::move(message)](Impl::WebSocketPeer& peer) { peer.queue.push_back(message); });
}

// Each open socket gets its own batch and its own copy of make, so make runs count times per
// socket.
void FakeRelay::pushGenerated(std::size_t count, std::function<std::string(std::size_t)> make) {
    impl_->toEveryWebSocket([count, make = std::move(make)](Impl::WebSocketPeer& peer) {
        peer.generated.push_back({count, 0, make});
    });
}

// A close code already set, for example by greetWebSockets, is kept; the close goes out after
// pending messages.
void FakeRelay::closeWebSockets(std::uint16_t code) {
    impl_->toEveryWebSocket([code](Impl::WebSocketPeer& peer) {
        if (!peer.closeCode) peer.closeCode = code;
    });
}

// The socket is closed without a close frame, so no close code is recorded for it.
void FakeRelay::dropWebSockets() {
    impl_->toEveryWebSocket([](Impl::WebSocketPeer& peer) { peer.drop = true; });
}

std::size_t FakeRelay::webSocketCount() const { return impl_->webSocketCount(); }

std::size_t FakeRelay::openWebSocketCount() const { return impl_->openWebSocketCount(); }

std::vector<FakeWebSocketMessage> FakeRelay::webSocketMessages() const { return impl_->webSocketMessages(); }

std::vector<std::uint16_t> FakeRelay::webSocketCloseCodes() const { return impl_->webSocketCloseCodes(); }

std::size_t FakeRelay::pushedCount() const { return impl_->pushedCount(); }

// Polls every millisecond; the condition is checked at least once, even with a zero timeout.
bool FakeRelay::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// cursorJSON is inserted verbatim, so it must already be valid JSON.
std::string FakeRelay::connectedNotice(const std::string& cursorJSON) {
    return R"({"type":"connected","cursor":)" + cursorJSON + "}";
}

std::string FakeRelay::eventJSON(std::int64_t id, const std::string& type) {
    std::string text = R"({"id":)" + std::to_string(id) + R"(,"type":)";
    json::appendString(text, type);
    return text + "}";
}

// Ids are joined with commas and no trailing comma; an empty vector gives an empty events array.
std::string FakeRelay::eventBatchJSON(const std::vector<std::int64_t>& ids, const std::string& cursorJSON) {
    std::string text = R"({"events":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + eventJSON(ids[i]);
    return text + R"(],"cursor":)" + cursorJSON + "}";
}

class FakeProxy::Impl {
public:
    explicit Impl(std::uint16_t targetPort)
        : target_(asio::ip::make_address("127.0.0.1"), targetPort),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // Only stops the context and joins; sockets and links go with the members afterwards.
    ~Impl() {
        io_.stop();
        thread_.join();
    }

    [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Blocks until the proxy thread has marked every link still alive; connections accepted later
    // are not muted.
    void mute() {
        std::promise<void> done;
        asio::post(io_, [&] {
            for (auto& weak : links_)
                if (auto link = weak.lock()) link->muted = true;
            done.set_value();
        });
        done.get_future().wait();
    }

    // Counts accepted clients, including those whose upstream connect then fails.
    [[nodiscard]] std::size_t connectionCount() const { return accepted_.load(); }

private:
    /// One proxied connection; touched only on the proxy's thread.
    struct Link {
        // upstream is created on the client's executor, so both sockets run on the proxy thread.
        explicit Link(tcp::socket accepted) : client(std::move(accepted)), upstream(client.get_executor()) {}
        tcp::socket client;
        tcp::socket upstream;
        bool muted = false;

        // Closing both ends makes the other pump's pending read fail, so either side ending tears
        // down the whole link.
        void close() {
            boost::system::error_code ignored;
            client.close(ignored);
            upstream.close(ignored);
        }
    };

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted) co_return;
            if (error) continue;
            ++accepted_;
            auto link = std::make_shared<Link>(std::move(socket));
            // Only weak references are kept, so a link is freed once its coroutines end; expired
            // entries stay in the vector.
            links_.push_back(link);
            asio::co_spawn(io_, connect(link), asio::detached);
        }
    }

    asio::awaitable<void> connect(std::shared_ptr<Link> link) {
        // If the target can't be reached, the client is closed and sees its connection end.
        auto [error] = co_await link->upstream.async_connect(target_, asio::as_tuple(asio::use_awaitable));
        if (error) {
            link->close();
            co_return;
        }
        // Each pump holds a shared_ptr to the link, which keeps both sockets alive while either
        // pump runs.
        asio::co_spawn(io_, pump(link, link->client, link->upstream), asio::detached);
        asio::co_spawn(io_, pump(link, link->upstream, link->client), asio::detached);
    }

    /// Copies `from` to `to` until either ends; drops what arrives while muted.
    static asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
        // Each read forwards at most 16384 bytes.
        std::array<char, 16384> buffer;
        for (;;) {
            auto [readError, count] =
                co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (readError) break;
            // While muted, bytes are read and discarded in both directions, so the connection
            // stays open but nothing gets through.
            if (link->muted) continue;
            auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), count),
                                                                    asio::as_tuple(asio::use_awaitable));
            if (writeError) break;
        }
        link->close();
    }

    asio::io_context io_{1};
    const tcp::endpoint target_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<std::size_t> accepted_{0};
    // Touched only on the proxy's thread.
    std::vector<std::weak_ptr<Link>> links_;
};

FakeProxy::FakeProxy(std::uint16_t targetPort) : impl_(std::make_unique<Impl>(targetPort)) {}

FakeProxy::~FakeProxy() = default;

std::uint16_t FakeProxy::port() const { return impl_->port(); }

// Always plain HTTP on 127.0.0.1.
std::string FakeProxy::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeProxy::muteOpenConnections() { impl_->mute(); }

std::size_t FakeProxy::connectionCount() const { return impl_->connectionCount(); }

}  // namespace kelo::test
