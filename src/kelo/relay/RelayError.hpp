// RelayError: how the workspace relay, or talking to it, failed, with the sentence shown
// to the employee.
#pragma once

#include "kelo/LocalizedError.hpp"

#include <cstdint>
#include <string>

namespace kelo {

class RelayError : public LocalizedError {
public:
    enum class Case : std::uint8_t { server, invalidURL, invalidResponse, signedOut, membershipRevoked };

    /// The relay answered `status` outside 200-299; `message` is the one taken from its body.
    static RelayError server(std::int64_t status, std::string message);
    /// A base URL outside the policy, or a request path that is no URL reference.
    static RelayError invalidURL();
    /// A success answer that does not decode as what was asked for.
    static RelayError invalidResponse();
    /// An authenticated request, or the event socket, while the client has no token.
    static RelayError signedOut();
    /// 403 with the error code "membership_revoked".
    static RelayError membershipRevoked();

    [[nodiscard]] Case errorCase() const noexcept { return case_; }
    /// The status of `server`; 0 for the other cases.
    [[nodiscard]] std::int64_t status() const noexcept { return status_; }
    /// The relay's message of `server` (kept even for 401, whose description hides it).
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    /// Whether the employee has to sign in again before the relay will answer.
    [[nodiscard]] bool requiresSignIn() const noexcept;

    friend bool operator==(const RelayError& a, const RelayError& b) noexcept {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.message_ == b.message_;
    }

private:
    RelayError(Case errorCase, std::string description, std::int64_t status = 0, std::string message = {});

    Case case_;
    std::int64_t status_;
    std::string message_;
};

}  // namespace kelo
