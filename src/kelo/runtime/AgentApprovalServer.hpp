// AgentApprovalServer: the loopback request endpoint through which the tool server
// reaches the desktop side (approvals, private Slack search).
#pragma once

#include "kelo/json/JSONValue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelo {

/// The endpoint's deadlines. The program always uses the defaults; tests shrink them.
struct AgentApprovalServerSettings {
    /// How long a connection on "/approve" may stay open, whatever it is doing.
    std::chrono::steady_clock::duration approveDeadline = std::chrono::seconds(300);
    /// The same for every other path.
    std::chrono::steady_clock::duration otherDeadline = std::chrono::seconds(30);
    /// Tests only; the program leaves it empty. Called on the endpoint's strand with
    /// "accept" when a connection has been accepted and with "read" after each read on a
    /// connection; a throw from it stands for a failure at that point.
    std::function<void(std::string_view point)> injectFault;
};

/// An HTTP/1.1 listener on 127.0.0.1 (a port the system chooses) that serves one path:
/// each connection carries one POST with the endpoint's bearer token and a JSON body, and
/// gets one reply, after which it is closed. Refused requests get 400, 401, 405 or 413
/// with {"behavior":"deny","error":"Request rejected"}; complete ones get 200 with the
/// handler's result. At most 32 connections are open at a time (a further one is closed
/// without a byte); a connection gives its slot back once its reply is out, although a
/// refused one is then drained for up to 2 seconds, so that a peer still sending reads
/// its reply rather than a reset. Reads take at most 16,384 bytes, at most 65,536 bytes
/// are buffered per connection, and each connection is closed at its deadline, even while
/// its handler still runs (the late result is dropped).
///
/// Failures: a connection whose reading, handler or reply fails is closed at once without
/// a reply, and its slot is free again. An accept that fails for the waiting peer's own
/// reasons (ECONNABORTED and the network errors accept(2) passes on) is skipped; one that
/// fails for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) is retried
/// after a short pause, the waiting peer staying in the backlog. Any other accept failure
/// ends listening for good: the listening socket is closed, so later clients are refused
/// at once (ECONNREFUSED) instead of waiting; open connections are still served.
///
/// Threads: the listener and every connection run on the endpoint's own strand over the
/// executor given to make(); each handler runs in a coroutine of its own on that executor
/// (not the strand), so several handlers may run at once. stop() and token() may be
/// called from any thread. Once start() has been called, the endpoint keeps itself alive
/// until stop(); stop() must therefore be called by the owner.
class AgentApprovalServer {
public:
    /// Computes the reply body from the request body (JSON by convention, passed unread).
    /// A handler should not throw; if it does (also before returning its awaitable), the
    /// connection is closed without a reply.
    using Handler = std::function<boost::asio::awaitable<JSONValue>(std::string body)>;
    /// Decides an approval from the request body.
    using Approve = std::function<boost::asio::awaitable<bool>(std::string body)>;

    virtual ~AgentApprovalServer() = default;

    /// An endpoint on `path` that answers with `handler`'s result. Opens nothing yet.
    static std::shared_ptr<AgentApprovalServer> make(boost::asio::any_io_executor executor, std::string path,
                                                     Handler handler, AgentApprovalServerSettings settings = {});

    /// An endpoint on "/approve" that answers {"behavior":"allow"} when `approve` gives
    /// true and {"behavior":"deny"} when it gives false.
    static std::shared_ptr<AgentApprovalServer> makeApprove(boost::asio::any_io_executor executor, Approve approve,
                                                            AgentApprovalServerSettings settings = {});

    /// Starts listening and returns "http://127.0.0.1:PORT" + path. Call it once. Throws
    /// the platform's error (boost::system::system_error) when the listener cannot be
    /// made, and AgentRuntimeError::connectionClosed when stop() came first or the URL
    /// cannot be formed from the path. A failed start leaves nothing listening. On an
    /// io_context run by several threads, await it from a coroutine that runs on a strand.
    virtual boost::asio::awaitable<std::string> start() = 0;

    /// Stops listening and closes every open connection. Any thread, any number of times;
    /// the sockets close on the endpoint's strand (at once when called on it). Handlers
    /// still running go on, and their replies are dropped.
    virtual void stop() = 0;

    /// The bearer token every request must carry: two random UUIDs, 72 characters.
    [[nodiscard]] virtual const std::string& token() const noexcept = 0;

    /// The one request target served, for example "/approve".
    [[nodiscard]] virtual const std::string& path() const noexcept = 0;
};

}  // namespace kelo
