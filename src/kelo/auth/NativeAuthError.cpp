// NativeAuthError's sentences.
#include "kelo/auth/NativeAuthError.hpp"

namespace kelo {
namespace {

const char* description(NativeAuthError::Case errorCase) {
    switch (errorCase) {
        case NativeAuthError::Case::randomness: return "Kelo could not create a secure sign-in request. Try again.";
        case NativeAuthError::Case::invalidCallback: return "The sign-in response was not intended for Kelo.";
        case NativeAuthError::Case::stateMismatch:
            return "This sign-in response does not match your request. Start sign-in again.";
        case NativeAuthError::Case::cancelled: return "Sign-in was cancelled.";
        case NativeAuthError::Case::alreadyActive: return "A sign-in is already open. Complete or close it first.";
        case NativeAuthError::Case::startFailed: return "Kelo could not open the sign-in window.";
    }
    return "";
}

}  // namespace

NativeAuthError::NativeAuthError(Case errorCase) : LocalizedError(description(errorCase)), case_(errorCase) {}

}  // namespace kelo
