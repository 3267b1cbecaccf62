// Fuzzes the reader of the agent programs' output: each line that Codex or Claude Code writes
// is read as one RuntimeJSON value. A value that reads must write text (all its numbers are
// finite) that reads back to an equal value and writes the same text again; member access and
// the JSON-RPC identifier form must agree with the value.
#include "kelo/runtime/RuntimeJSON.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void checkIdentifier(const kelo::RuntimeJSON& value) {
    const std::optional<std::string> identifier = value.identifier();
    if (const std::string* text = value.string()) {
        if (identifier != *text) __builtin_trap();
        return;
    }
    const std::optional<double> number = value.number();
    if (!identifier) return;
    if (!number) __builtin_trap();  // only strings and numbers have an identifier
    std::int64_t integer = 0;
    const auto [end, status] = std::from_chars(identifier->data(), identifier->data() + identifier->size(), integer);
    if (status != std::errc() || end != identifier->data() + identifier->size()) __builtin_trap();
    if (static_cast<double>(integer) != *number) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kelo::RuntimeJSON value;
    try {
        value = kelo::RuntimeJSON::parse(text);
    } catch (const kelo::JSONReadError&) {
        return 0;  // refused input is fine; any other exception is a finding
    }

    const std::string written = value.encoded();  // a JSONWriteError here is a finding
    if (value.encodedString() != written) __builtin_trap();
    const kelo::RuntimeJSON reread = kelo::RuntimeJSON::parse(written);
    if (!(reread == value)) __builtin_trap();
    if (reread.encoded() != written) __builtin_trap();

    checkIdentifier(value);
    if (const kelo::RuntimeJSON::Object* members = value.object()) {
        for (const auto& [name, member] : *members) {
            if (!(value[name] == member)) __builtin_trap();
        }
        checkIdentifier(value["id"]);
    } else if (!value["id"].isNull()) {
        __builtin_trap();  // only an object has members
    }
    return 0;
}
