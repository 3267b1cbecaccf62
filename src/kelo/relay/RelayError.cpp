// RelayError's sentences.
#include "kelo/relay/RelayError.hpp"

#include <utility>

namespace kelo {
namespace {

constexpr const char* signInExpiredText = "Your workspace sign-in has expired. Sign in again to continue.";

}  // namespace

RelayError::RelayError(Case errorCase, std::string description, std::int64_t status, std::string message)
    : LocalizedError(std::move(description)), case_(errorCase), status_(status), message_(std::move(message)) {}

RelayError RelayError::server(std::int64_t status, std::string message) {
    // A 401 always reads as an expired sign-in, whatever the relay said.
    std::string description = status == 401 ? std::string(signInExpiredText) : message;
    return RelayError(Case::server, std::move(description), status, std::move(message));
}

RelayError RelayError::invalidURL() {
    return RelayError(Case::invalidURL, "Use an HTTPS relay address, or localhost for development.");
}

RelayError RelayError::invalidResponse() {
    return RelayError(Case::invalidResponse, "Kelo received an unreadable response from the workspace.");
}

RelayError RelayError::signedOut() { return RelayError(Case::signedOut, signInExpiredText); }

RelayError RelayError::membershipRevoked() {
    return RelayError(Case::membershipRevoked,
                      "Your workspace access has been removed. Contact your workspace administrator.");
}

bool RelayError::requiresSignIn() const noexcept {
    switch (case_) {
        case Case::signedOut:
        case Case::membershipRevoked: return true;
        case Case::server: return status_ == 401;
        case Case::invalidURL:
        case Case::invalidResponse: return false;
    }
    return false;
}

}  // namespace kelo
