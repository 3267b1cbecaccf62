// NativeAuthService: workspace sign-in through the web-authentication sheet with PKCE, the
// saved session in the keyring, and sign-out.
#pragma once

#include "kelo/auth/SecretVault.hpp"
#include "kelo/auth/WebAuthenticationCoordinator.hpp"
#include "kelo/models/RelaySession.hpp"
#include "kelo/platform/WebAuthenticationSheet.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <memory>
#include <optional>

namespace kelo {

class RelayClient;

/// Lives on the main actor (`mainActor`, a serial executor); its asynchronous operations run
/// there whatever thread awaits them, and its relay calls run on the relay client's strand.
/// It keeps no session in memory: the keyring item of each relay address is the only saved
/// state. Every failure is the failing step's own error, unchanged: NativeAuthError,
/// RelayError, SecretVaultError, the sheet's, the transport's or the JSON coder's.
///
/// On an io_context run by several threads, await its operations from a coroutine that runs on
/// a strand: a cancellation of the awaiting coroutine (a call raced against a timeout, say) must
/// be emitted where that coroutine runs, as Asio requires.
class NativeAuthService : public std::enable_shared_from_this<NativeAuthService> {
public:
    /// The sign-in's callback: "kelo://auth/callback".
    static constexpr std::string_view callbackHost = "auth";
    static constexpr std::string_view callbackPath = "/callback";

    /// Makes the service's own coordinator over `sheets`, so a workspace sign-in never waits
    /// for another flow's sheet.
    static std::shared_ptr<NativeAuthService> make(boost::asio::any_io_executor mainActor,
                                                   std::shared_ptr<SecretVault> vault,
                                                   std::shared_ptr<platform::WebAuthenticationSheet> sheets);
    NativeAuthService(const NativeAuthService&) = delete;
    NativeAuthService& operator=(const NativeAuthService&) = delete;

    /// The whole sign-in: PKCE values, a relay client of its own for the address (refusing it
    /// before any sheet shows), the sheet, the callback check, the code exchange, and the
    /// session saved under the address. Returns the session; the client is dropped. A
    /// second sign-in while the first one's sheet is open fails with alreadyActive.
    boost::asio::awaitable<RelaySession> login(boost::urls::url relayURL);

    /// The session saved for the address; nothing when none is. Blocking keyring call.
    [[nodiscard]] std::optional<RelaySession> restore(boost::urls::url_view relayURL);

    /// Deletes the saved session first (a keyring failure ends it there, the client
    /// untouched); then, with a client, signs it out at the relay. Only a confirmed sign-out
    /// clears the client's token; a refused one is reported with the item already gone.
    boost::asio::awaitable<void> logout(boost::urls::url relayURL, std::shared_ptr<RelayClient> client);

    /// Closes the sign-in sheet if one is open; the waiting login() fails with cancelled.
    void cancel();

private:
    NativeAuthService(boost::asio::any_io_executor mainActor, std::shared_ptr<SecretVault> vault,
                      std::shared_ptr<platform::WebAuthenticationSheet> sheets);

    boost::asio::awaitable<RelaySession> signIn(boost::urls::url relayURL);
    boost::asio::awaitable<void> signOut(boost::urls::url relayURL, std::shared_ptr<RelayClient> client);

    const boost::asio::any_io_executor mainActor_;
    const std::shared_ptr<WebAuthenticationCoordinator> web_;
    const std::shared_ptr<SecretVault> vault_;
};

}  // namespace kelo
