// SlackConnection: the connected Slack account, as the Slack service reports and stores it.
#pragma once

#include "kelo/json/RecordCoding.hpp"

#include <chrono>
#include <string>
#include <tuple>

namespace kelo {

/// The workspace and user of a Slack connection and when its access token runs out.
struct SlackConnection {
    std::string teamName;
    std::string teamID;
    std::string userID;
    /// Seconds (fractions allowed) since 2001-01-01T00:00:00Z, the form the token record keeps.
    double expiresAt = 0;

    /// `time` as seconds since 2001-01-01T00:00:00Z.
    [[nodiscard]] static double referenceSeconds(std::chrono::system_clock::time_point time);

    friend bool operator==(const SlackConnection&, const SlackConnection&) = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::requiredField("teamName", &SlackConnection::teamName),
                          json::requiredField("teamID", &SlackConnection::teamID),
                          json::requiredField("userID", &SlackConnection::userID),
                          json::requiredField("expiresAt", &SlackConnection::expiresAt)};
    }
};

}  // namespace kelo
