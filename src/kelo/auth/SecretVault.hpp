// SecretVault: the system's secrets in the user's keyring, addressed by account name under
// one service name.
#pragma once

#include "kelo/auth/SecretVaultError.hpp"
#include "kelo/auth/SlackCredentialStore.hpp"
#include "kelo/models/RelaySession.hpp"
#include "kelo/platform/SecretStore.hpp"

#include <boost/url/url_view.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

/// Each operation is one blocking keyring call; the vault keeps no cache and no state besides
/// its service name, so any thread may use it and several vaults may share a service.
/// Keyring failures throw SecretVaultError; an account with nothing stored is not a failure.
/// Account names (and the service name) must be valid UTF-8 without NUL, or the call throws
/// std::invalid_argument before reaching the keyring.
///
/// Accounts in use: "relay-session:<relay address>" holds a RelaySession as JSON (see
/// saveSession), "slack-user-connection" the Slack token record.
class SecretVault final : public SlackCredentialStore {
public:
    /// The service name of the application's own vault.
    static constexpr std::string_view applicationService = "app.kelo.Kelo";

    /// Makes no keyring call.
    explicit SecretVault(std::string service);

    /// The application's vault (service `applicationService`), made once on first use.
    static const std::shared_ptr<SecretVault>& shared();

    [[nodiscard]] const std::string& service() const noexcept { return store_.service(); }

    /// Creates the account's item or replaces its bytes.
    void save(std::string_view bytes, std::string_view account) override;
    /// The account's bytes; nothing when there is no item.
    [[nodiscard]] std::optional<std::string> read(std::string_view account) override;
    /// Removes the account's item; succeeds when there is none.
    void remove(std::string_view account) override;

    /// Writes the session's JSON form under the relay address's account. A JSON writer
    /// failure passes through as JSONWriteError.
    void saveSession(const RelaySession& session, boost::urls::url_view relayURL);
    /// The session saved for the relay address, nothing when none is. Saved bytes that do not
    /// read as a session throw the JSON reader's error (JSONReadError) instead of giving
    /// nothing.
    [[nodiscard]] std::optional<RelaySession> loadSession(boost::urls::url_view relayURL);
    void deleteSession(boost::urls::url_view relayURL);

private:
    /// "relay-session:" and the address's text without "/" at its start and end, so an
    /// address written with or without a trailing "/" names the same item.
    static std::string sessionAccount(boost::urls::url_view relayURL);

    platform::SecretStore store_;
};

}  // namespace kelo
