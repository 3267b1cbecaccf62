// SecretVault over the keyring's generic-password items.
#include "kelo/auth/SecretVault.hpp"

#include "kelo/json/RecordCoding.hpp"

#include <utility>

namespace kelo {
namespace {

template <class Body>
auto wrapped(Body body) {
    try {
        return body();
    } catch (const platform::SecretStoreError& error) {
        throw SecretVaultError::keychain(error.status());
    }
}

}  // namespace

SecretVault::SecretVault(std::string service) : store_(std::move(service)) {}

const std::shared_ptr<SecretVault>& SecretVault::shared() {
    static const std::shared_ptr<SecretVault> vault = std::make_shared<SecretVault>(std::string(applicationService));
    return vault;
}

void SecretVault::save(std::string_view bytes, std::string_view account) {
    const std::string label = "Kelo: " + std::string(account);
    wrapped([&] { store_.store(account, bytes, label); });
}

std::optional<std::string> SecretVault::read(std::string_view account) {
    return wrapped([&] { return store_.lookup(account); });
}

void SecretVault::remove(std::string_view account) {
    wrapped([&] { (void)store_.clear(account); });
}

void SecretVault::saveSession(const RelaySession& session, boost::urls::url_view relayURL) {
    save(json::encode(session), sessionAccount(relayURL));
}

std::optional<RelaySession> SecretVault::loadSession(boost::urls::url_view relayURL) {
    const std::optional<std::string> bytes = read(sessionAccount(relayURL));
    if (!bytes) return std::nullopt;
    return json::decode<RelaySession>(*bytes);
}

void SecretVault::deleteSession(boost::urls::url_view relayURL) { remove(sessionAccount(relayURL)); }

std::string SecretVault::sessionAccount(boost::urls::url_view relayURL) {
    std::string_view text = relayURL.buffer();
    const std::size_t first = text.find_first_not_of('/');
    if (first == std::string_view::npos) return "relay-session:";
    text = text.substr(first, text.find_last_not_of('/') - first + 1);
    return "relay-session:" + std::string(text);
}

}  // namespace kelo
