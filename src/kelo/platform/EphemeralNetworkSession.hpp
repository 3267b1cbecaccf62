// EphemeralNetworkSession: the session factory of the relay client and of the Slack clients.
#pragma once

#include "kelo/platform/HTTPSession.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace kelo::platform {

/// Makes the sessions that talk to a relay or a loopback endpoint: nothing persisted,
/// no cache, no cookies stored or sent, every redirect refused (the 3xx answer itself is
/// delivered), and no timeouts of the session's own (each request carries its idle timeout).
class EphemeralNetworkSession {
public:
    EphemeralNetworkSession() = delete;

    /// A new session, sharing nothing with any other; its I/O runs on `executor`.
    /// `options` exists for tests that trust a certificate authority of their own.
    static std::shared_ptr<HTTPSession> make(boost::asio::any_io_executor executor, HTTPSessionOptions options = {});
};

}  // namespace kelo::platform
