// The process environment as a map, read once by whoever needs it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

using Environment = std::map<std::string, std::string, std::less<>>;

namespace platform {

/// Every variable of this process's environment.
[[nodiscard]] Environment processEnvironment();

/// The value of `name`, or nothing when the variable is not set.
[[nodiscard]] std::optional<std::string> lookup(const Environment& environment, std::string_view name);

}  // namespace platform
}  // namespace kelo
