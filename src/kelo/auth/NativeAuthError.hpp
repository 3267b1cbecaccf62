// NativeAuthError: how one sign-in attempt (PKCE, browser sheet, callback) failed.
#pragma once

#include "kelo/LocalizedError.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelo {

class NativeAuthError : public LocalizedError {
public:
    enum class Case : std::uint8_t { randomness, invalidCallback, stateMismatch, cancelled, alreadyActive, startFailed };
    static constexpr std::array<Case, 6> allCases = {Case::randomness,    Case::invalidCallback, Case::stateMismatch,
                                                     Case::cancelled,     Case::alreadyActive,   Case::startFailed};

    /// The system's secure random generator failed.
    static NativeAuthError randomness() { return NativeAuthError(Case::randomness); }
    /// The callback is not the expected one or carries no single non-empty code, or the sheet
    /// ended with neither URL nor error.
    static NativeAuthError invalidCallback() { return NativeAuthError(Case::invalidCallback); }
    /// The callback's state is missing, repeated or different.
    static NativeAuthError stateMismatch() { return NativeAuthError(Case::stateMismatch); }
    /// The user closed the sheet, or the callback reports an error.
    static NativeAuthError cancelled() { return NativeAuthError(Case::cancelled); }
    /// This coordinator's sheet is still open.
    static NativeAuthError alreadyActive() { return NativeAuthError(Case::alreadyActive); }
    /// The sheet could not be started.
    static NativeAuthError startFailed() { return NativeAuthError(Case::startFailed); }

    explicit NativeAuthError(Case errorCase);

    [[nodiscard]] Case errorCase() const noexcept { return case_; }

    friend bool operator==(const NativeAuthError& a, const NativeAuthError& b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace kelo

template <>
struct std::hash<kelo::NativeAuthError> {
    std::size_t operator()(const kelo::NativeAuthError& error) const noexcept {
        return std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(error.errorCase()));
    }
};
