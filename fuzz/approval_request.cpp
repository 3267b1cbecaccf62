// Fuzzes the loopback request parser with arbitrary bytes as the buffer read so far, and
// checks what any outcome promises: a known refusal status, or a body of an accepted
// length that lies at the end of the input.
#include "kelo/runtime/LoopbackRequestParser.hpp"

#include <cstdint>
#include <string_view>

namespace {

// A fixed token (72 characters, as the endpoint's are) so that seeds can carry it.
constexpr std::string_view token = "0F8E3A52-5D1C-4B7E-9A0D-3C2B1E4F5A6B5B2C4D6E-7F80-4A1B-8C2D-3E4F5A6B7C8D";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The endpoint caps its buffer at 65,536 bytes before parsing; larger inputs never reach the parser.
    if (bytes.size() > 65'536) return 0;
    for (std::string_view path : {std::string_view("/approve"), std::string_view("/slack/search")}) {
        const kelo::ParsedRequest parsed = kelo::LoopbackRequestParser::parse(bytes, token, path);
        switch (parsed.kind) {
            case kelo::ParsedRequest::Kind::rejected:
                if (parsed.status != 400 && parsed.status != 401 && parsed.status != 405) __builtin_trap();
                break;
            case kelo::ParsedRequest::Kind::complete:
                if (parsed.body.empty() || parsed.body.size() > 60'000) __builtin_trap();
                if (parsed.body.data() + parsed.body.size() != bytes.data() + bytes.size()) __builtin_trap();
                break;
            case kelo::ParsedRequest::Kind::incomplete:
                break;
        }
    }
    return 0;
}
