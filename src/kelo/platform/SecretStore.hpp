// SecretStore: generic-password items in the user's desktop keyring (the Secret Service,
// through libsecret), one item per service and account.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo::platform {

/// A keyring call that failed for a reason other than a missing item. `status()` is the
/// library's numeric error code (GError code; its domain is not kept), never 0.
class SecretStoreError : public std::runtime_error {
public:
    SecretStoreError(std::int32_t status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    [[nodiscard]] std::int32_t status() const noexcept { return status_; }

private:
    std::int32_t status_;
};

/// An item is ours when its attributes, leaving out the keyring's own "xdg:" ones, are
/// exactly "service" and "account", whatever schema name it carries (an item that another
/// tool stored under just these two is the same item). Items that carry more attributes
/// (another program's items under the same service and account, told apart by one of their
/// own) or fewer are never read, replaced or deleted. The items created here live in the
/// default collection (the login keyring, unlocked with the session, stored on this machine
/// only). Each call is a few blocking D-Bus exchanges with the Secret Service; the object
/// holds no state beyond its service name, so any thread may use it.
///
/// A locked item still shows its attribute names (gnome-keyring hashes the values), so one
/// of ours is recognised while locked and the Secret Service is asked to unlock it, as it is
/// for a locked collection that is to receive a new item: the desktop may prompt the user.
/// Other programs' locked items are not asked for. When the unlock does not happen (the
/// prompt dismissed, or no prompter, as without a display), the call fails: a locked item is
/// never "no such item", and nothing is created beside it.
///
/// Three outcomes per call: success, no such item (a value, not an error), or
/// SecretStoreError.
class SecretStore {
public:
    explicit SecretStore(std::string service) : service_(std::move(service)) {}

    [[nodiscard]] const std::string& service() const noexcept { return service_; }

    /// Creates the item, or replaces the secret of the existing one (and removes any further
    /// items of ours under the same service and account); `label` is what keyring managers
    /// show on a created item.
    void store(std::string_view account, std::string_view secret, std::string_view label) const;
    /// The item's secret; nothing when there is no such item.
    [[nodiscard]] std::optional<std::string> lookup(std::string_view account) const;
    /// Removes the item (every item of ours under the service and account); returns whether
    /// there was one.
    bool clear(std::string_view account) const;

private:
    std::string service_;
};

}  // namespace kelo::platform
