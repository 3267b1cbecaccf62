// SecretVaultError's sentence.
#include "kelo/auth/SecretVaultError.hpp"

#include <string>

namespace kelo {

SecretVaultError::SecretVaultError(std::int32_t status)
    : LocalizedError("Kelo could not access its saved sign-in (Keychain " + std::to_string(status) + ")."),
      status_(status) {}

SecretVaultError SecretVaultError::keychain(std::int32_t status) { return SecretVaultError(status); }

}  // namespace kelo
