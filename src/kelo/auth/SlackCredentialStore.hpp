// SlackCredentialStore: where the Slack service keeps its token record, so that it can be
// given another store than the keyring vault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

/// Three synchronous operations on opaque bytes under an account name; each may throw any
/// error, which the caller passes on.
class SlackCredentialStore {
public:
    virtual ~SlackCredentialStore() = default;

    /// Stores `bytes` under `account`, replacing what was there.
    virtual void save(std::string_view bytes, std::string_view account) = 0;
    /// The bytes stored under `account`; nothing when nothing is stored.
    [[nodiscard]] virtual std::optional<std::string> read(std::string_view account) = 0;
    /// Removes what is stored under `account`; nothing stored is no error.
    virtual void remove(std::string_view account) = 0;

protected:
    SlackCredentialStore() = default;
    SlackCredentialStore(const SlackCredentialStore&) = default;
    SlackCredentialStore& operator=(const SlackCredentialStore&) = default;
};

}  // namespace kelo
