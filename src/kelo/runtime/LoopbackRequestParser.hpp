// The loopback request parser: one POST with a bearer token and a JSON body, judged from
// the bytes read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelo {

struct ParsedRequest {
    enum class Kind : std::uint8_t {
        /// The request is refused with `status` (400, 401 or 405).
        rejected,
        /// The request is whole and acceptable; `body` views the body in the parsed bytes.
        complete,
        /// More bytes are needed.
        incomplete,
    };

    Kind kind = Kind::incomplete;
    int status = 0;
    std::string_view body;
};

/// Pure and stateless, so it can be driven without sockets; the endpoint calls it on the
/// whole buffer after every read. The caller caps the buffer (65,536 bytes) before parsing.
struct LoopbackRequestParser {
    /// Largest accepted Content-Length.
    static constexpr std::int64_t maxContentLength = 60'000;

    /// Applies the protocol's rules in their order; the first that applies decides:
    /// no blank line yet: incomplete; head not UTF-8: 400; request line other than
    /// "POST <path> HTTP/1.1": 405; a header line without ":" or a repeated name: 400;
    /// wrong or missing bearer token, or any Origin: 401; Transfer-Encoding: 400;
    /// Content-Length missing, malformed or outside 1...60,000: 400; body shorter than
    /// Content-Length: incomplete; longer: 400; exactly as long: complete.
    /// The token is compared in constant time.
    [[nodiscard]] static ParsedRequest parse(std::string_view bytes, std::string_view token, std::string_view path);
};

}  // namespace kelo
