// WebSocketSession over Beast's websocket stream, on the connect and TLS code of TLSConnect.
#include "kelo/platform/WebSocketSession.hpp"

#include "kelo/platform/OneShot.hpp"
#include "kelo/platform/TLSConnect.hpp"
#include "kelo/platform/Wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace kelo::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

/// Headers of the opening handshake that belong to the session, never to the caller.
bool isSessionHeader(std::string_view name) {
    return beast::iequals(name, "Host") || beast::iequals(name, "Upgrade") ||
           beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
           beast::iequals(name, "Transfer-Encoding") ||
           (name.size() >= 14 && beast::iequals(name.substr(0, 14), "Sec-WebSocket-"));
}

[[noreturn]] void throwAborted() { throw boost::system::system_error(asio::error::operation_aborted); }

/// What the handle forwards to; the connection behind it lives as long as its I/O does.
class Core {
public:
    virtual ~Core() = default;
    virtual void start() = 0;
    virtual void cancel(std::uint16_t closeCode) = 0;
    /// The last handle went: shut the socket unless an orderly close is under way.
    virtual void abandon() = 0;
    /// The next message of the inbox; waits when it is empty.
    virtual asio::awaitable<WebSocketMessage> read() = 0;
    virtual std::optional<WebSocketMessage> tryRead() = 0;
    virtual void write(std::string text, OneShot<void> result) = 0;
};

/// One connection over `NextLayer` (beast::tcp_stream or detail::TLSStream). Everything but
/// the constructor runs on the strand.
template <class NextLayer>
class Connection final : public Core, public std::enable_shared_from_this<Connection<NextLayer>> {
    static constexpr bool secure = std::is_same_v<NextLayer, detail::TLSStream>;

public:
    Connection(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::ssl::context> tls,
               detail::NetworkEndpoint endpoint, WebSocketRequest request, std::chrono::milliseconds closeTimeout,
               std::shared_ptr<std::atomic<std::size_t>> openedCounter)
        : strand_(std::move(strand)),
          tls_(std::move(tls)),
          endpoint_(std::move(endpoint)),
          request_(std::move(request)),
          closeTimeout_(closeTimeout),
          openedCounter_(std::move(openedCounter)),
          openSignal_(strand_) {
        if constexpr (secure) {
            ws_.emplace(strand_, *tls_);
        } else {
            ws_.emplace(strand_);
        }
        openSignal_.expires_at(asio::steady_timer::time_point::max());
    }

    void start() override { spawn([](std::shared_ptr<Connection> self) { return self->open(); }); }

    void cancel(std::uint16_t closeCode) override {
        asio::dispatch(strand_, [self = this->shared_from_this(), closeCode] { self->cancelOnStrand(closeCode); });
    }

    void abandon() override {
        asio::dispatch(strand_, [self = this->shared_from_this()] {
            // An orderly close asked for earlier goes on, also one waiting for a send to end.
            if (self->cancelRequested_ && self->phase_ != Phase::opening) return;
            self->cancelRequested_ = true;
            self->shut();
        });
    }

    std::optional<WebSocketMessage> tryRead() override {
        std::lock_guard lock(inboxMutex_);
        return takeFromInbox();
    }

    asio::awaitable<WebSocketMessage> read() override {
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        for (;;) {
            {
                std::lock_guard lock(inboxMutex_);
                if (std::optional<WebSocketMessage> message = takeFromInbox()) co_return std::move(*message);
                if (inboxEnd_) std::rethrow_exception(inboxEnd_);
            }
            // Messages stay in the inbox until a receive takes them, so a cancelled wait
            // leaves nothing behind that could swallow the next message.
            const asio::cancellation_type before = cancellation.cancelled();
            auto waiting = inboxSignal_.wait();
            co_await std::move(waiting);
            // A cancellation that came after the wake-up was on its way still ends this
            // receive; the message is left for the next one.
            if (before == asio::cancellation_type::none && cancellation.cancelled() != asio::cancellation_type::none)
                throwAborted();
        }
    }

    void write(std::string text, OneShot<void> result) override {
        spawn([text = std::move(text), result](std::shared_ptr<Connection> self) mutable {
            return self->writeOne(std::move(text), result);
        });
    }

private:
    enum class Phase { opening, open, closing, closed };

    /// Runs a member coroutine on the strand; each of them catches everything itself.
    template <class Body>
    void spawn(Body body) {
        asio::co_spawn(
            strand_, [self = this->shared_from_this(), body = std::move(body)]() mutable { return body(self); },
            asio::detached);
    }

    asio::awaitable<void> open() {
        try {
            auto& tcp = beast::get_lowest_layer(*ws_);
            co_await detail::connectTCP(tcp, endpoint_, request_.timeout);
            if (cancelRequested_) throwAborted();
            if constexpr (secure) {
                co_await detail::handshakeTLS(ws_->next_layer(), endpoint_, request_.timeout);
                if (cancelRequested_) throwAborted();
            }
            // From here on the websocket stream's own timeouts apply.
            tcp.expires_never();
            websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = request_.timeout;
            // Beast counts the silence from the start of each read and, with keep-alive
            // pings, pings the peer when half of it has passed; any byte read resets it.
            timeouts.idle_timeout = request_.idleTimeout ? std::chrono::steady_clock::duration(*request_.idleTimeout)
                                                         : websocket::stream_base::none();
            timeouts.keep_alive_pings = request_.idleTimeout.has_value();
            ws_->set_option(timeouts);
            ws_->set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& message) {
                message.set(beast::http::field::user_agent, "KeloCore");
                for (const auto& [name, value] : headers) {
                    if (beast::iequals(name, "User-Agent")) {
                        message.set(beast::http::field::user_agent, value);
                    } else {
                        message.insert(name, value);
                    }
                }
            }));
            websocket::response_type answer;
            co_await ws_->async_handshake(answer, endpoint_.hostHeader, endpoint_.target, asio::use_awaitable);
            // The closing handshake is bounded by the close timeout.
            timeouts.handshake_timeout = closeTimeout_;
            ws_->set_option(timeouts);
            timeouts_ = timeouts;
            ws_->text(true);
            openedCounter_->fetch_add(1);
            phase_ = Phase::open;
            spawn([](std::shared_ptr<Connection> self) { return self->readLoop(); });
            if (cancelRequested_) startClose();
        } catch (const boost::system::system_error& error) {
            failure_ = std::make_exception_ptr(boost::system::system_error(detail::normalizedError(error.code())));
        } catch (...) {
            failure_ = std::current_exception();
        }
        if (phase_ == Phase::opening) {
            if (cancelRequested_) failure_ = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
            shut();
        }
        if (phase_ != Phase::open) endInbox(failure_ ? failure_ : abortedError());
        openSignal_.cancel();
    }

    /// Waits until the opening has ended one way or the other; throws when it did not open.
    asio::awaitable<void> waitUntilOpened() {
        while (phase_ == Phase::opening) {
            auto waiting = openSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(waiting);
        }
        if (cancelRequested_) throwAborted();
        if (phase_ != Phase::open) {
            if (failure_) std::rethrow_exception(failure_);
            throwAborted();
        }
    }

    /// The inbox's first message, under the inbox lock; wakes a reader paused on a full inbox.
    std::optional<WebSocketMessage> takeFromInbox() {
        if (inbox_.empty()) return std::nullopt;
        std::optional<WebSocketMessage> message(std::move(inbox_.front()));
        inbox_.pop_front();
        inboxBytes_ -= message->data.size();
        if (readerPaused_ && inbox_.size() <= inboxLowWater && inboxBytes_ <= inboxLowWaterBytes) {
            readerPaused_ = false;
            asio::post(strand_, [self = this->shared_from_this()] { self->readerSignal_.cancel(); });
        }
        return message;
    }

    /// Reads messages into the inbox while the connection lasts, pausing while the inbox is
    /// full: the peer is held back by TCP then, as with one read per receive().
    asio::awaitable<void> readLoop() {
        beast::flat_buffer buffer;
        std::exception_ptr end;
        for (;;) {
            {
                std::unique_lock lock(inboxMutex_);
                if (inbox_.size() >= inboxHighWater || inboxBytes_ >= inboxHighWaterBytes) readerPaused_ = true;
            }
            if (readerPaused()) {
                // Not reading is our doing, not the peer's silence: the idle limit rests meanwhile.
                websocket::stream_base::timeout resting = timeouts_;
                resting.idle_timeout = websocket::stream_base::none();
                ws_->set_option(resting);
                while (readerPaused() && !cancelRequested_ && phase_ != Phase::closed) {
                    auto waiting = readerSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
                    co_await std::move(waiting);
                }
                ws_->set_option(timeouts_);
            }
            if (cancelRequested_ || phase_ == Phase::closed) {
                end = abortedError();
                break;
            }
            auto [error, count] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (cancelRequested_) {
                end = abortedError();
                break;
            }
            if (error) {
                end = std::make_exception_ptr(boost::system::system_error(detail::normalizedError(error)));
                break;
            }
            WebSocketMessage message{ws_->got_binary(), beast::buffers_to_string(buffer.data())};
            buffer.consume(buffer.size());
            {
                std::lock_guard lock(inboxMutex_);
                inboxBytes_ += message.data.size();
                inbox_.push_back(std::move(message));
            }
            inboxSignal_.notify();
        }
        endInbox(end);
    }

    bool readerPaused() {
        std::lock_guard lock(inboxMutex_);
        return readerPaused_;
    }

    /// No more messages: the inbox drains, then receive() throws `end`.
    void endInbox(std::exception_ptr end) {
        {
            std::lock_guard lock(inboxMutex_);
            if (!inboxEnd_) inboxEnd_ = std::move(end);
        }
        inboxSignal_.notify();
    }

    static std::exception_ptr abortedError() {
        return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    }

    asio::awaitable<void> writeOne(std::string text, OneShot<void> result) {
        try {
            co_await waitUntilOpened();
            if (writing_) throw std::logic_error("Only one send() at a time on a WebSocket.");
            writing_ = true;
            auto [error, count] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            writing_ = false;
            // A close asked for during the write goes out now: never two writes at once.
            if (cancelRequested_ && phase_ == Phase::open) startClose();
            if (cancelRequested_) throwAborted();
            if (error) throw boost::system::system_error(detail::normalizedError(error));
            result.resume();
        } catch (...) {
            result.fail(std::current_exception());
        }
    }

    void cancelOnStrand(std::uint16_t closeCode) {
        if (cancelRequested_) return;
        cancelRequested_ = true;
        closeCode_ = closeCode;
        {
            // What was received stays unread: receive() fails from now on.
            std::lock_guard lock(inboxMutex_);
            inbox_.clear();
            inboxBytes_ = 0;
        }
        endInbox(abortedError());
        readerSignal_.cancel();
        if (phase_ == Phase::opening) {
            // Connecting or handshaking: abandon it; open() reports the cancellation.
            beast::get_lowest_layer(*ws_).close();
        } else if (phase_ == Phase::open && !writing_) {
            startClose();
        }
    }

    void startClose() {
        phase_ = Phase::closing;
        spawn([](std::shared_ptr<Connection> self) { return self->closeHandshake(); });
    }

    asio::awaitable<void> closeHandshake() {
        // The stream's close timeout bounds the wait for the peer's close frame; the
        // watchdog also covers a peer that stops reading before our frame is out.
        asio::steady_timer watchdog(strand_);
        watchdog.expires_after(closeTimeout_ + std::chrono::milliseconds(100));
        watchdog.async_wait([self = this->shared_from_this()](const boost::system::error_code& error) {
            if (!error) self->shut();
        });
        // Beast's idle timer must not go off once the close has begun: it would fail the close
        // at once as timed out, and the peer would get no close frame. Turning every limit off
        // cancels the timer; an expiry already on its way still runs, so a round through the
        // event loop's queue, back onto the strand, lets it find the idle limit off. The close
        // then arms the timer anew, with the close timeout.
        websocket::stream_base::timeout closingTimeouts = timeouts_;
        closingTimeouts.idle_timeout = websocket::stream_base::none();
        closingTimeouts.keep_alive_pings = false;
        timeouts_ = closingTimeouts;
        websocket::stream_base::timeout off = closingTimeouts;
        off.handshake_timeout = websocket::stream_base::none();
        ws_->set_option(off);
        auto queued = asio::post(strand_.get_inner_executor(), asio::use_awaitable);
        co_await std::move(queued);
        ws_->set_option(closingTimeouts);
        auto closing = ws_->async_close(websocket::close_reason(closeCode_), asio::as_tuple(asio::use_awaitable));
        co_await std::move(closing);
        watchdog.cancel();
        shut();
    }

    /// Closes the socket outright.
    void shut() {
        phase_ = Phase::closed;
        readerSignal_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

    asio::strand<asio::any_io_executor> strand_;
    const std::shared_ptr<asio::ssl::context> tls_;
    const detail::NetworkEndpoint endpoint_;
    const WebSocketRequest request_;
    const std::chrono::milliseconds closeTimeout_;
    const std::shared_ptr<std::atomic<std::size_t>> openedCounter_;
    std::optional<websocket::stream<NextLayer>> ws_;
    /// Never expires; cancelled once the opening has ended, which wakes every waiter.
    asio::steady_timer openSignal_;
    Phase phase_ = Phase::opening;
    std::exception_ptr failure_;
    bool cancelRequested_ = false;
    std::uint16_t closeCode_ = websocket::close_code::going_away;
    bool writing_ = false;
    /// The stream's timeouts once open.
    websocket::stream_base::timeout timeouts_{};
    /// Wakes the paused reader; never expires.
    asio::steady_timer readerSignal_{strand_, asio::steady_timer::time_point::max()};

    // The inbox, shared with receive() on any thread. Reading pauses at either high-water
    // mark (messages or bytes) and resumes once the inbox is below both low-water marks.
    static constexpr std::size_t inboxHighWater = 256;
    static constexpr std::size_t inboxLowWater = 64;
    static constexpr std::size_t inboxHighWaterBytes = 4 * 1024 * 1024;
    static constexpr std::size_t inboxLowWaterBytes = 1024 * 1024;
    std::mutex inboxMutex_;
    std::deque<WebSocketMessage> inbox_;
    std::size_t inboxBytes_ = 0;
    std::exception_ptr inboxEnd_;
    bool readerPaused_ = false;
    /// Wakes the receive() waiting for the inbox.
    Wakeup inboxSignal_;
};

class Handle final : public WebSocketTask {
public:
    explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~Handle() override { core_->abandon(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    asio::awaitable<WebSocketMessage> receive() override { return receiveFrom(core_); }
    asio::awaitable<void> send(std::string text) override { return sendTo(core_, std::move(text)); }
    std::optional<WebSocketMessage> tryReceive() override { return core_->tryRead(); }
    void cancel(std::uint16_t closeCode) override { core_->cancel(closeCode); }

private:
    // Static coroutines own their state, so a caller's cancellation leaves nothing dangling.
    static asio::awaitable<WebSocketMessage> receiveFrom(std::shared_ptr<Core> core) {
        auto reading = core->read();
        co_return co_await std::move(reading);
    }

    static asio::awaitable<void> sendTo(std::shared_ptr<Core> core, std::string text) {
        OneShot<void> result;
        core->write(std::move(text), result);
        auto waiting = result.value();
        co_await std::move(waiting);
    }

    std::shared_ptr<Core> core_;
};

class Session final : public WebSocketSession {
public:
    Session(asio::any_io_executor executor, std::shared_ptr<detail::ClientTLS> tls, std::chrono::milliseconds closeTimeout)
        : executor_(std::move(executor)), tls_(std::move(tls)), closeTimeout_(closeTimeout) {}

    std::shared_ptr<WebSocketTask> task(WebSocketRequest request) override {
        auto endpoint = detail::parseEndpoint(request.url, "ws", "wss");
        for (const auto& [name, value] : request.headers)
            if (!detail::isToken(name) || !detail::isFieldValue(value) || isSessionHeader(name))
                throw std::invalid_argument("A request header cannot be sent with a WebSocket opening.");
        auto strand = asio::make_strand(executor_);
        std::shared_ptr<Core> core;
        if (endpoint.secure) {
            core = std::make_shared<Connection<detail::TLSStream>>(std::move(strand), tls_->context(), std::move(endpoint),
                                                                   std::move(request), closeTimeout_, opened_);
        } else {
            core = std::make_shared<Connection<beast::tcp_stream>>(std::move(strand), nullptr, std::move(endpoint),
                                                                   std::move(request), closeTimeout_, opened_);
        }
        core->start();
        return std::make_shared<Handle>(std::move(core));
    }

    [[nodiscard]] std::size_t openedCount() const override { return opened_->load(); }

private:
    const asio::any_io_executor executor_;
    const std::shared_ptr<detail::ClientTLS> tls_;
    const std::chrono::milliseconds closeTimeout_;
    const std::shared_ptr<std::atomic<std::size_t>> opened_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

std::shared_ptr<WebSocketSession> WebSocketSession::make(asio::any_io_executor executor,
                                                         WebSocketSessionOptions options) {
    return detail::makeWebSocketSession(
        std::move(executor), std::make_shared<detail::ClientTLS>(std::move(options.extraCertificateAuthorityFile)),
        options.closeTimeout);
}

std::shared_ptr<WebSocketSession> detail::makeWebSocketSession(asio::any_io_executor executor,
                                                               std::shared_ptr<ClientTLS> tls,
                                                               std::chrono::milliseconds closeTimeout) {
    return std::make_shared<Session>(std::move(executor), std::move(tls), closeTimeout);
}

}  // namespace kelo::platform
