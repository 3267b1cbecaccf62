// NativeAuthService: sign-in, restore and sign-out, step by step on the main actor.
#include "kelo/auth/NativeAuthService.hpp"

#include "kelo/auth/OAuthPKCE.hpp"
#include "kelo/platform/AwaitOn.hpp"
#include "kelo/relay/RelayClient.hpp"


#include <utility>

namespace kelo {

namespace asio = boost::asio;

NativeAuthService::NativeAuthService(asio::any_io_executor mainActor, std::shared_ptr<SecretVault> vault,
                                     std::shared_ptr<platform::WebAuthenticationSheet> sheets)
    : mainActor_(mainActor),
      web_(WebAuthenticationCoordinator::make(std::move(mainActor), std::move(sheets))),
      vault_(std::move(vault)) {}

std::shared_ptr<NativeAuthService> NativeAuthService::make(asio::any_io_executor mainActor,
                                                           std::shared_ptr<SecretVault> vault,
                                                           std::shared_ptr<platform::WebAuthenticationSheet> sheets) {
    return std::shared_ptr<NativeAuthService>(
        new NativeAuthService(std::move(mainActor), std::move(vault), std::move(sheets)));
}

asio::awaitable<RelaySession> NativeAuthService::login(boost::urls::url relayURL) {
    auto operation = platform::awaitOn(
        mainActor_, [self = shared_from_this(), relayURL = std::move(relayURL)]() { return self->signIn(relayURL); });
    co_return co_await std::move(operation);
}

asio::awaitable<RelaySession> NativeAuthService::signIn(boost::urls::url relayURL) {
    const OAuthPKCE attempt = OAuthPKCE::generate();
    // Refuses an address outside the relay policy before anything is shown.
    const std::shared_ptr<RelayClient> client = RelayClient::make(mainActor_, relayURL);
    const boost::urls::url signInURL = client->signInURL(attempt.challenge(), attempt.state);

    auto shown = web_->authenticate(signInURL);
    const boost::urls::url callback = co_await std::move(shown);
    std::string code = attempt.authorizationCode(callback, callbackHost, callbackPath);

    auto exchanged = client->exchange(std::move(code), attempt.verifier);
    RelaySession session = co_await std::move(exchanged);
    vault_->saveSession(session, relayURL);
    co_return session;
}

std::optional<RelaySession> NativeAuthService::restore(boost::urls::url_view relayURL) {
    return vault_->loadSession(relayURL);
}

asio::awaitable<void> NativeAuthService::logout(boost::urls::url relayURL, std::shared_ptr<RelayClient> client) {
    auto operation = platform::awaitOn(
        mainActor_, [self = shared_from_this(), relayURL = std::move(relayURL), client = std::move(client)]() {
            return self->signOut(relayURL, client);
        });
    co_await std::move(operation);
}

asio::awaitable<void> NativeAuthService::signOut(boost::urls::url relayURL, std::shared_ptr<RelayClient> client) {
    vault_->deleteSession(relayURL);
    if (!client) co_return;
    // The client clears its own token only once the relay confirmed the sign-out.
    auto signedOut = client->logout();
    co_await std::move(signedOut);
}

void NativeAuthService::cancel() { web_->cancel(); }

}  // namespace kelo
