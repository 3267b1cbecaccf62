// PKCE values from OpenSSL's generator and digest, and the callback check.
#include "kelo/auth/OAuthPKCE.hpp"

#include "kelo/platform/Random.hpp"
#include "kelo/platform/URLQuery.hpp"

#include <openssl/evp.h>

#include <array>
#include <exception>
#include <optional>
#include <vector>

namespace kelo {

std::string OAuthPKCE::random(std::size_t count) {
    std::string bytes(count, '\0');
    try {
        platform::fillRandomBytes(bytes.data(), bytes.size());
    } catch (const std::exception&) {
        throw NativeAuthError::randomness();
    }
    return base64URL(bytes);
}

OAuthPKCE OAuthPKCE::generate() {
    OAuthPKCE attempt;
    attempt.verifier = random(32);
    attempt.state = random(32);
    return attempt;
}

std::string OAuthPKCE::base64URL(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters per started 3 bytes and a NUL, no line breaks.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        const char c = static_cast<char>(out[static_cast<std::size_t>(i)]);
        if (c == '+') {
            text.push_back('-');
        } else if (c == '/') {
            text.push_back('_');
        } else if (c != '=') {
            text.push_back(c);
        }
    }
    return text;
}

std::string OAuthPKCE::challenge() const {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        // SHA-256 is built into every OpenSSL 3 and cannot fail on a memory buffer.
        std::terminate();
    }
    return base64URL(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string OAuthPKCE::authorizationCode(boost::urls::url_view callback, std::string_view host,
                                         std::string_view path) const {
    if (callback.scheme() != "kelo" || !callback.has_authority() || callback.host() != host ||
        callback.path() != path) {
        throw NativeAuthError::invalidCallback();
    }

    const std::vector<platform::QueryItem> items = platform::queryItems(callback);

    std::size_t states = 0;
    bool stateMatches = false;
    for (const auto& item : items) {
        if (item.name != "state") continue;
        ++states;
        stateMatches = item.value == state;
    }
    if (states != 1 || !stateMatches) throw NativeAuthError::stateMismatch();

    for (const auto& item : items) {
        if (item.name == "error") throw NativeAuthError::cancelled();
    }

    std::optional<std::string> code;
    std::size_t codes = 0;
    for (const auto& item : items) {
        if (item.name != "code") continue;
        ++codes;
        if (item.value) code = item.value;
    }
    if (codes != 1 || !code || code->empty()) throw NativeAuthError::invalidCallback();
    return *code;
}

}  // namespace kelo
