// SlackError's sentences.
#include "kelo/models/SlackError.hpp"

#include <utility>

namespace kelo {

// Private, so every SlackError comes from one of the factories below; `code` and `seconds` default
// to empty and 0, which is what code() and seconds() report for the cases that give neither.
SlackError::SlackError(Case errorCase, std::string description, std::string code, std::int64_t seconds)
    : LocalizedError(std::move(description)), case_(errorCase), code_(std::move(code)), seconds_(seconds) {}

SlackError SlackError::response(std::string code) {
    // The apostrophe of "app’s" is U+2019.
    std::string text = "Slack could not complete this request (" + code +
                       "). Check the app\u2019s read-only scopes and workspace approval.";
    // `text` is built from `code` before `code` is moved into the error, so the sentence still
    // quotes it.
    return SlackError(Case::response, std::move(text), std::move(code));
}

SlackError SlackError::rateLimited(std::int64_t seconds) {
    // `seconds` goes into the sentence unformatted: 30 reads "Try again in 30 seconds.", while the
    // code stays empty.
    return SlackError(Case::rateLimited,
                      "Slack's search limit was reached. Try again in " + std::to_string(seconds) + " seconds.", {},
                      seconds);
}

// This case and the three below carry only a fixed sentence, with an empty code and 0 seconds.
SlackError SlackError::notConfigured() {
    return SlackError(Case::notConfigured, "Add the client ID of your internal Slack app, with public-client PKCE enabled.");
}

SlackError SlackError::notConnected() {
    return SlackError(Case::notConnected, "Connect your Slack account to search the conversations you can access.");
}

SlackError SlackError::expired() {
    return SlackError(Case::expired, "Your Slack connection has expired. Connect Slack again.");
}

SlackError SlackError::reconnectRequired() {
    return SlackError(Case::reconnectRequired,
                      "Reconnect Slack to authorize private channels, DMs, group chats, and file search.");
}

}  // namespace kelo
