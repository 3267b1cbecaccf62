// Secure random bytes and random UUIDs, from OpenSSL's generator.
#pragma once

#include <cstddef>
#include <string>

namespace kelo::platform {

/// Fills `size` bytes at `data` from the operating system's secure generator. Throws
/// std::runtime_error when the generator cannot deliver (never silently weaker bytes).
void fillRandomBytes(void* data, std::size_t size);

/// `count` secure random bytes.
[[nodiscard]] std::string randomBytes(std::size_t count);

/// A new random (version 4) UUID in its standard 36-character text form with upper-case
/// hexadecimal digits, for example "0F8E3A52-5D1C-4B7E-9A0D-3C2B1E4F5A6B".
[[nodiscard]] std::string uuidString();

}  // namespace kelo::platform
