// EphemeralNetworkSession over HTTPSession.
#include "kelo/platform/EphemeralNetworkSession.hpp"

namespace kelo::platform {

// HTTPSession already is what these callers need: it never stores or sends cookies, keeps
// no cache and follows no redirect. Keeping the factory lets its callers say which session
// they mean, and gives one place to change should they ever need more.
std::shared_ptr<HTTPSession> EphemeralNetworkSession::make(boost::asio::any_io_executor executor,
                                                           HTTPSessionOptions options) {
    return HTTPSession::make(std::move(executor), std::move(options));
}

}  // namespace kelo::platform
