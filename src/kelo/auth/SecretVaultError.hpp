// SecretVaultError: a keyring call of the vault failed.
#pragma once

#include "kelo/LocalizedError.hpp"

#include <cstdint>

namespace kelo {

class SecretVaultError : public LocalizedError {
public:
    enum class Case : std::uint8_t { keychain };

    /// The keyring reported `status` (never success, never "no such item" where that means
    /// absent or already gone).
    static SecretVaultError keychain(std::int32_t status);

    [[nodiscard]] Case errorCase() const noexcept { return Case::keychain; }
    [[nodiscard]] std::int32_t status() const noexcept { return status_; }

    friend bool operator==(const SecretVaultError& a, const SecretVaultError& b) noexcept {
        return a.status_ == b.status_;
    }

private:
    explicit SecretVaultError(std::int32_t status);

    std::int32_t status_;
};

}  // namespace kelo
