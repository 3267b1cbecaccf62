// UTF-8 helpers shared by every reader of outside text: repair, white space, trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::platform {

/// `bytes` as valid UTF-8: returned unchanged when already valid, otherwise with each
/// maximal invalid subpart replaced by U+FFFD (the Unicode-recommended substitution).
[[nodiscard]] std::string repairUTF8(std::string_view bytes);

/// Whether `bytes` is well-formed UTF-8.
[[nodiscard]] bool isValidUTF8(std::string_view bytes) noexcept;

/// Unicode White_Space: tab, U+000A to U+000D, space, U+0085, every Zs character,
/// U+2028 and U+2029. This is the set that trimming removes from both ends.
[[nodiscard]] bool isWhiteSpace(char32_t c) noexcept;

/// `text` (valid UTF-8) without white space and line breaks at either end.
[[nodiscard]] std::string_view trimWhiteSpace(std::string_view text) noexcept;

/// Decodes one well-formed scalar at `text[i]`, advancing `i`; returns U+FFFD and
/// advances past the maximal invalid subpart when the bytes there are not well-formed.
char32_t decodeUTF8(std::string_view text, std::size_t& i) noexcept;

/// Appends the UTF-8 encoding of `c`.
void appendUTF8(std::string& out, char32_t c);

/// Tells, byte by byte, whether a stream of bytes decodes to white space only; used where
/// the bytes cannot be kept (an over-long input line).
class BlankDetector {
public:
    void feed(char byte) noexcept;
    /// Whether everything fed so far, taken as complete, was white space.
    [[nodiscard]] bool blank() const noexcept { return blank_ && pendingLength_ == 0; }
    void reset() noexcept { *this = BlankDetector(); }

private:
    bool blank_ = true;
    unsigned char pending_[4] = {};
    std::size_t pendingLength_ = 0;
};

}  // namespace kelo::platform
