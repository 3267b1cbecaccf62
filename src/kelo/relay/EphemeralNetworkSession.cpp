// The URL session of the relay client and of the tool server's loopback clients.
#include "kelo/relay/EphemeralNetworkSession.hpp"

namespace kelo {

// HTTPSession already is what these callers need: it never stores or sends cookies, keeps
// no cache and follows no redirect. Keeping the factory lets its callers say which session
// they mean, and gives one place to change should they ever need more.
std::shared_ptr<platform::HTTPSession> EphemeralNetworkSession::make(boost::asio::any_io_executor executor,
                                                                     platform::HTTPSessionOptions options) {
    return platform::HTTPSession::make(std::move(executor), std::move(options));
}

}  // namespace kelo
