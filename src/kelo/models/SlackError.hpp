// SlackError: the failure of the system's own Slack code, with its user-facing sentences.
#pragma once

#include "kelo/LocalizedError.hpp"

#include <cstdint>
#include <string>

namespace kelo {

class SlackError : public LocalizedError {
public:
    enum class Case : std::uint8_t { response, rateLimited, notConfigured, notConnected, expired, reconnectRequired };

    /// Slack's own error code, or one of the system's ("unavailable", "invalid_search", ...).
    static SlackError response(std::string code);
    static SlackError rateLimited(std::int64_t seconds);
    static SlackError notConfigured();
    static SlackError notConnected();
    static SlackError expired();
    static SlackError reconnectRequired();

    [[nodiscard]] Case errorCase() const noexcept { return case_; }
    /// The code of `response`; empty for the other cases.
    [[nodiscard]] const std::string& code() const noexcept { return code_; }
    /// The seconds of `rateLimited`; 0 for the other cases.
    [[nodiscard]] std::int64_t seconds() const noexcept { return seconds_; }

private:
    SlackError(Case errorCase, std::string description, std::string code = {}, std::int64_t seconds = 0);

    Case case_;
    std::string code_;
    std::int64_t seconds_;
};

}  // namespace kelo
