// AllowList: matching a user's choice of name against a fixed list, with a fallback.
#pragma once

#include "kelo/platform/Text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelo {

/// `text` trimmed (white space and line breaks at both ends) and lower-cased by the default
/// mapping when that is one of `allowed`; otherwise `fallback`.
template <std::size_t N>
[[nodiscard]] std::string allowedOrFallback(std::string_view text, const std::array<std::string_view, N>& allowed,
                                            std::string_view fallback) {
    std::string name = platform::lowercased(platform::trimWhiteSpace(text));
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return name;
    return std::string(fallback);
}

}  // namespace kelo
