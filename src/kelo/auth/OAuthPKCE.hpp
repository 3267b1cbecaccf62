// OAuthPKCE: one sign-in attempt's code verifier and anti-forgery state, its S256 challenge,
// and the check of the "kelo:" callback URL that ends the attempt.
#pragma once

#include "kelo/auth/NativeAuthError.hpp"

#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>

namespace kelo {

/// A plain value, usable from any thread. The flow that makes one keeps it only until the
/// callback has been checked and the code exchanged; its values are never stored.
struct OAuthPKCE {
    /// 43 characters of base64url text (32 secure random bytes).
    std::string verifier;
    /// 43 characters of base64url text (32 other secure random bytes).
    std::string state;

    /// A new attempt: the verifier is drawn first, then the state. Throws
    /// NativeAuthError::randomness when the secure generator fails.
    [[nodiscard]] static OAuthPKCE generate();

    /// The S256 challenge: base64url of the SHA-256 digest of the verifier's bytes.
    [[nodiscard]] std::string challenge() const;

    /// Base64url text (RFC 4648 section 5) without padding.
    [[nodiscard]] static std::string base64URL(std::string_view bytes);

    /// The authorisation code that `callback` carries for this attempt. Checks, the first
    /// failing one deciding: scheme exactly "kelo", host and path (percent-decoded) equal to
    /// the expected ones, else invalidCallback; exactly one "state" item with a value equal to
    /// `state`, else stateMismatch; no "error" item, else cancelled; exactly one non-empty
    /// "code" item, else invalidCallback. Query items are split at "&" and the first "=", names
    /// and values percent-decoded ("+" stays "+"), names compared case-sensitively.
    [[nodiscard]] std::string authorizationCode(boost::urls::url_view callback, std::string_view host,
                                                std::string_view path) const;

    friend bool operator==(const OAuthPKCE&, const OAuthPKCE&) = default;

private:
    /// `count` secure random bytes as base64url text.
    static std::string random(std::size_t count);
};

}  // namespace kelo
