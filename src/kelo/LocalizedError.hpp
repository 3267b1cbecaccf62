// Base of every error type of the system: a fixed, user-facing sentence per case.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kelo {

/// An error whose description is shown to the employee (or returned to an agent as the
/// text of a failed tool call). Derived types build the sentence from their case and
/// payload when constructed; `what()` returns the same text as `errorDescription()`.
class LocalizedError : public std::exception {
public:
    [[nodiscard]] const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

protected:
    explicit LocalizedError(std::string description) : description_(std::move(description)) {}

private:
    std::string description_;
};

}  // namespace kelo
