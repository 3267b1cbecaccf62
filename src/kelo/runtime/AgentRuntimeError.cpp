// The runtime error's sentences.
#include "kelo/runtime/AgentRuntimeError.hpp"

#include <utility>

namespace kelo {

// The description becomes the LocalizedError's shown sentence. Only case, provider and text take
// part in operator==, so two errors of one case with different sentences still compare equal.
AgentRuntimeError::AgentRuntimeError(Case errorCase, std::string description, std::optional<AgentProvider> provider,
                                     std::string text)
    : LocalizedError(std::move(description)), case_(errorCase), provider_(provider), text_(std::move(text)) {}

// The sentence uses the provider's display name, not its raw value; for claude it reads "Install
// Claude Code, then choose its executable in Agent settings."
AgentRuntimeError AgentRuntimeError::executableMissing(AgentProvider provider) {
    return {Case::executableMissing,
            "Install " + std::string(displayName(provider)) + ", then choose its executable in Agent settings.",
            provider};
}

AgentRuntimeError AgentRuntimeError::notSignedIn(AgentProvider provider) {
    return {Case::notSignedIn, "Sign in directly to " + std::string(displayName(provider)) + ", then reconnect it in Kelo.",
            provider};
}

// The text is copied first because the original is moved into the text payload, so both the
// sentence and text() carry the same failure text.
AgentRuntimeError AgentRuntimeError::protocolFailure(std::string text) {
    std::string description = text;
    return {Case::protocolFailure, std::move(description), std::nullopt, std::move(text)};
}

AgentRuntimeError AgentRuntimeError::providerFailure(std::string text) {
    std::string description = text;
    return {Case::providerFailure, std::move(description), std::nullopt, std::move(text)};
}

// The cases without payload keep the defaults: no provider and empty text.
AgentRuntimeError AgentRuntimeError::alreadyRunning() {
    return {Case::alreadyRunning, "This agent is already working. Wait for it to finish or stop the current request."};
}

AgentRuntimeError AgentRuntimeError::workingDirectoryMissing() {
    return {Case::workingDirectoryMissing,
            "The selected context folder is unavailable. Choose a folder in Agent settings."};
}

AgentRuntimeError AgentRuntimeError::sourceSessionMissing() {
    return {Case::sourceSessionMissing,
            "Choose an existing session to branch from, or start a dedicated Kelo session."};
}

AgentRuntimeError AgentRuntimeError::connectionClosed() {
    return {Case::connectionClosed,
            "The local agent connection closed before the request finished. Your request was not marked complete."};
}

// The runner's cancel and its release end a run's stream with this error.
AgentRuntimeError AgentRuntimeError::interrupted() {
    return {Case::interrupted, "The agent stopped. Work that already happened has not been repeated."};
}

AgentRuntimeError AgentRuntimeError::timedOut() {
    return {Case::timedOut, "The local agent did not respond. Check its sign-in and connection, then try again."};
}

}  // namespace kelo
