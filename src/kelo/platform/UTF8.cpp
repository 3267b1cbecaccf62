// UTF-8 repair, decoding and the White_Space set.
#include "kelo/platform/UTF8.hpp"

namespace kelo::platform {
namespace {

constexpr char32_t replacement = 0xFFFD;

/// Length of the well-formed sequence that starts at `i`, or 0 with `invalidLength` set to
/// the maximal subpart to replace.
std::size_t sequenceLength(std::string_view text, std::size_t i, std::size_t& invalidLength) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    invalidLength = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) return 0;
        const unsigned char c = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) return 0;
        invalidLength = k + 1;
    }
    return length;
}

}  // namespace

char32_t decodeUTF8(std::string_view text, std::size_t& i) noexcept {
    std::size_t invalidLength = 1;
    const std::size_t length = sequenceLength(text, i, invalidLength);
    if (length == 0) {
        i += invalidLength;
        return replacement;
    }
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    char32_t c = 0;
    switch (length) {
        case 1: c = byte(0); break;
        case 2: c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
        case 3: c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
        default: c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
    i += length;
    return c;
}

bool isValidUTF8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t invalidLength = 0;
        const std::size_t length = sequenceLength(bytes, i, invalidLength);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string repairUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalidLength = 0;
        const std::size_t length = sequenceLength(bytes, i, invalidLength);
        if (length == 0) {
            appendUTF8(out, replacement);
            i += invalidLength;
        } else {
            out.append(bytes.data() + i, length);
            i += length;
        }
    }
    return out;
}

bool isWhiteSpace(char32_t c) noexcept {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isWhiteSpace(decodeUTF8(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        const char32_t c = decodeUTF8(text, next);
        if (next != end || !isWhiteSpace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void BlankDetector::feed(char byte) noexcept {
    if (!blank_) return;
    pending_[pendingLength_++] = static_cast<unsigned char>(byte);
    const std::string_view sequence(reinterpret_cast<const char*>(pending_), pendingLength_);
    std::size_t invalidLength = 0;
    if (sequenceLength(sequence, 0, invalidLength) == 0) {
        // A valid prefix waits for its next byte; anything else decodes to U+FFFD.
        const bool incomplete = pending_[0] >= 0xC2 && pending_[0] <= 0xF4 && invalidLength == pendingLength_;
        if (!incomplete) blank_ = false;
        return;
    }
    std::size_t i = 0;
    blank_ = isWhiteSpace(decodeUTF8(sequence, i));
    pendingLength_ = 0;
}

}  // namespace kelo::platform
