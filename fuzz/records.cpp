// Fuzzes the record readers: the first byte picks a record or list of records ("0" to "?" in
// the seeds), the rest is JSON text read as that. A record that reads must write text that
// reads back to the same text, and its JSONValue conversion must equal that text read back.
#include "kelo/models/AgentPersona.hpp"
#include "kelo/models/RelayClaim.hpp"
#include "kelo/models/RelayEventBatch.hpp"
#include "kelo/models/RelayHealth.hpp"
#include "kelo/models/RelayIdentity.hpp"
#include "kelo/models/RelayMCPToken.hpp"
#include "kelo/models/RelayPermissions.hpp"
#include "kelo/models/RelaySession.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <class T>
void check(std::string_view text) {
    T record;
    try {
        record = kelo::json::decode<T>(text);
    } catch (const kelo::JSONReadError&) {
        return;  // refused input is fine; any other exception is a finding
    }
    const std::string written = kelo::json::encode(record);
    if (kelo::json::json(record) != kelo::JSONValue::parse(written)) __builtin_trap();
    if (kelo::json::encode(kelo::json::decode<T>(written)) != written) __builtin_trap();
    // The same text as a JSONValue reads too (its numbers may have been rounded on the way).
    try {
        (void)kelo::json::decode<T>(kelo::JSONValue::parse(text));
    } catch (const kelo::JSONReadError&) {
    }
}

// The persona's normalisation may need more than one pass to settle on a name (a cut that ends
// in a space), so only the conversion and the runtime instructions are checked.
void checkPersona(std::string_view text) {
    kelo::AgentPersona persona;
    try {
        persona = kelo::json::decode<kelo::AgentPersona>(text);
    } catch (const kelo::JSONReadError&) {
        return;
    }
    const std::string written = kelo::json::encode(persona);
    if (kelo::json::json(persona) != kelo::JSONValue::parse(written)) __builtin_trap();
    if (persona.runtimeInstructions().find("\nContinue to obey") == std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 16) {
        case 0: check<kelo::RelayEventBatch>(text); break;
        case 1: check<kelo::RelayEvent>(text); break;
        case 2: check<kelo::RelayClaim>(text); break;
        case 3: check<kelo::RelaySession>(text); break;
        case 4: check<kelo::RelayIdentity>(text); break;
        case 5: check<kelo::RelayHealth>(text); break;
        case 6: check<std::vector<kelo::WorkspaceMember>>(text); break;
        case 7: check<std::vector<kelo::RelayTask>>(text); break;
        case 8: check<kelo::RelayPermissions>(text); break;
        case 9: check<kelo::RelayMCPToken>(text); break;
        case 10: check<std::vector<kelo::RelayConversation>>(text); break;
        case 11: check<std::vector<kelo::RelayMessage>>(text); break;
        case 12: check<std::vector<kelo::RelaySource>>(text); break;
        case 13: check<kelo::AgentAppearance>(text); break;
        case 14: checkPersona(text); break;
        default: check<kelo::WorkspaceMember>(text); break;
    }
    return 0;
}
