// The loopback request parser's rules.
#include "kelo/runtime/LoopbackRequestParser.hpp"

#include "kelo/platform/Text.hpp"
#include "kelo/platform/UTF8.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <vector>

namespace kelo {
namespace {

constexpr std::string_view crlf = "\r\n";

ParsedRequest rejected(int status) { return {ParsedRequest::Kind::rejected, status, {}}; }

/// Tab and the Unicode space separators (Zs); line breaks are not spaces here.
bool isSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

/// `text` (valid UTF-8) without spaces and tabs at either end.
std::string_view trimSpaces(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!isSpace(platform::decodeUTF8(text, next))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the first byte of the last scalar.
        std::size_t first = end - 1;
        while (first > start && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
        std::size_t next = first;
        if (!isSpace(platform::decodeUTF8(text, next))) break;
        end = first;
    }
    return text.substr(start, end - start);
}

/// `text` (valid UTF-8) lower-cased; ASCII, which real header names are, without ICU.
std::string lowerCased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (static_cast<unsigned char>(c) >= 0x80) return platform::lowercased(text);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

/// An optional sign and one or more ASCII digits within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that -2^63 fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = INT64_MIN;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == lowest) return std::nullopt;
    return -value;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The length is public (the token's length is fixed); the contents are not.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ParsedRequest LoopbackRequestParser::parse(std::string_view bytes, std::string_view token, std::string_view path) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return {};
    const std::string_view head = bytes.substr(0, headEnd);
    if (!platform::isValidUTF8(head)) return rejected(400);

    std::size_t lineEnd = head.find(crlf);
    const std::string_view requestLine = head.substr(0, lineEnd);
    if (requestLine.size() != path.size() + 14 || !requestLine.starts_with("POST ") ||
        requestLine.substr(5, path.size()) != path || !requestLine.ends_with(" HTTP/1.1")) {
        return rejected(405);
    }

    struct Header {
        std::string name;
        std::string_view value;
    };
    std::vector<Header> headers;
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + crlf.size();
        lineEnd = head.find(crlf, start);
        const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return rejected(400);
        std::string name = lowerCased(line.substr(0, colon));
        for (const Header& seen : headers) {
            if (seen.name == name) return rejected(400);
        }
        headers.push_back({std::move(name), trimSpaces(line.substr(colon + 1))});
    }
    auto find = [&](std::string_view name) -> std::optional<std::string_view> {
        for (const Header& header : headers) {
            if (header.name == name) return header.value;
        }
        return std::nullopt;
    };

    const std::optional<std::string_view> authorization = find("authorization");
    const std::string expected = "Bearer " + std::string(token);
    if (!authorization || !constantTimeEquals(*authorization, expected)) return rejected(401);
    if (find("origin")) return rejected(401);
    if (find("transfer-encoding")) return rejected(400);
    const std::optional<std::string_view> lengthText = find("content-length");
    const std::optional<std::int64_t> length = lengthText ? parseDecimal(*lengthText) : std::nullopt;
    if (!length || *length <= 0 || *length > maxContentLength) return rejected(400);

    const std::string_view body = bytes.substr(headEnd + 4);
    const auto expectedLength = static_cast<std::size_t>(*length);
    if (body.size() < expectedLength) return {};
    if (body.size() > expectedLength) return rejected(400);
    return {ParsedRequest::Kind::complete, 200, body};
}

}  // namespace kelo
