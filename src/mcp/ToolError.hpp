// ToolError: a failure inside a tool call that the tool server detects itself.
#pragma once

#include "kelo/LocalizedError.hpp"

#include <string>

namespace kelo::mcp {

class ToolError : public LocalizedError {
public:
    enum class Case { invalid };

    /// The one case; its description is `text` exactly.
    static ToolError invalid(std::string text) { return ToolError(std::move(text)); }

    [[nodiscard]] Case errorCase() const noexcept { return Case::invalid; }
    [[nodiscard]] const std::string& text() const noexcept { return errorDescription(); }

private:
    explicit ToolError(std::string text) : LocalizedError(std::move(text)) {}
};

}  // namespace kelo::mcp
