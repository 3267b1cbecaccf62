// The only addresses that the tool server's loopback clients will post to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::platform {

struct LoopbackURL {
    /// The explicit port as written (it may still be out of range; connecting then fails).
    std::string port;
    /// The path, percent-encoded as written; "/" when empty.
    std::string target;
};

/// Accepts "http://127.0.0.1:PORT/any/path" and nothing looser: the scheme exactly
/// "http", the host exactly "127.0.0.1", an explicit non-empty port, and no user,
/// password, query or fragment.
[[nodiscard]] std::optional<LoopbackURL> parseLoopbackURL(std::string_view text);

}  // namespace kelo::platform
