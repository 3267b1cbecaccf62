// Random bytes through RAND_bytes, and UUID text.
#include "kelo/platform/Random.hpp"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace kelo::platform {

void fillRandomBytes(void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        // RAND_bytes takes an int length, so larger requests are split: a size of INT_MAX + 5 is
        // filled as one INT_MAX chunk, then 5 bytes.
        const std::size_t chunk = size < static_cast<std::size_t>(INT_MAX) ? size : static_cast<std::size_t>(INT_MAX);
        // Any result other than 1 throws, and bytes from earlier chunks stay written.
        if (RAND_bytes(bytes, static_cast<int>(chunk)) != 1) {
            throw std::runtime_error("The secure random number generator failed.");
        }
        bytes += chunk;
        size -= chunk;
    }
}

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    fillRandomBytes(bytes.data(), count);
    return bytes;
}

std::string uuidString() {
    std::array<std::uint8_t, 16> bytes{};
    fillRandomBytes(bytes.data(), bytes.size());
    // Setting the high nibble of byte 6 to 4 makes the 15th character of the text always '4'.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits of byte 8 become 10, so the 20th character is always 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 groups: 32 digits plus 4 hyphens
        // fill the reserved 36.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace kelo::platform
