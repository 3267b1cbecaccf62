// AgentRuntimeError: how the local agent runtime fails, with the sentence shown for each case.
#pragma once

#include "kelo/LocalizedError.hpp"
#include "kelo/runtime/AgentProvider.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kelo {

class AgentRuntimeError : public LocalizedError {
public:
    enum class Case : std::uint8_t {
        executableMissing,
        notSignedIn,
        protocolFailure,
        providerFailure,
        alreadyRunning,
        workingDirectoryMissing,
        sourceSessionMissing,
        connectionClosed,
        interrupted,
        timedOut,
    };

    static AgentRuntimeError executableMissing(AgentProvider provider);
    static AgentRuntimeError notSignedIn(AgentProvider provider);
    /// The description is `text` itself.
    static AgentRuntimeError protocolFailure(std::string text);
    /// The description is `text` itself.
    static AgentRuntimeError providerFailure(std::string text);
    static AgentRuntimeError alreadyRunning();
    static AgentRuntimeError workingDirectoryMissing();
    static AgentRuntimeError sourceSessionMissing();
    static AgentRuntimeError connectionClosed();
    static AgentRuntimeError interrupted();
    static AgentRuntimeError timedOut();

    [[nodiscard]] Case errorCase() const noexcept { return case_; }
    /// The provider of `executableMissing` and `notSignedIn`; nothing for the other cases.
    [[nodiscard]] std::optional<AgentProvider> provider() const noexcept { return provider_; }
    /// The failure text of `protocolFailure` and `providerFailure`; empty for the other cases.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

    /// Same case and equal payloads.
    friend bool operator==(const AgentRuntimeError& a, const AgentRuntimeError& b) noexcept {
        return a.case_ == b.case_ && a.provider_ == b.provider_ && a.text_ == b.text_;
    }

private:
    AgentRuntimeError(Case errorCase, std::string description, std::optional<AgentProvider> provider = std::nullopt,
                      std::string text = {});

    Case case_;
    std::optional<AgentProvider> provider_;
    std::string text_;
};

}  // namespace kelo
