// Text: the Unicode rules over UTF-8 text that the system's own behaviour names: cutting by
// user-perceived characters, words split at white space, the default lower-case mapping.
//
// "Character" here is a user-perceived character, an extended grapheme cluster: a cut never
// splits one, and one made of several scalars (an emoji joined by U+200D, a letter with its
// combining marks, CR LF) counts once. Trimming is trimWhiteSpace of platform/UTF8.hpp.
// Bytes that are not UTF-8 are taken as U+FFFD, each maximal invalid run one character, and
// are kept as they are in every result. Text of 2 GiB or more that needs ICU throws
// std::length_error.
#pragma once

#include "kelo/platform/UTF8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

/// The first `count` characters of `text`, or all of it when it has no more: a prefix of
/// `text`, never ending inside a character.
[[nodiscard]] std::string_view prefixCharacters(std::string_view text, std::size_t count);

/// The first `count` characters of `text` that together take at most `maxBytes` bytes: the
/// longest such prefix, never ending inside a character (so empty when the first character
/// alone is longer than `maxBytes`). A character can be any length ("a" followed by any
/// number of combining marks is one), so only a byte limit bounds the size of a cut.
[[nodiscard]] std::string_view prefixCharacters(std::string_view text, std::size_t count, std::size_t maxBytes);

/// The number of characters in `text`.
[[nodiscard]] std::size_t characterCount(std::string_view text);

/// The words of `text`, in order: the runs of characters between white-space characters,
/// empty runs dropped. A character is white space when its first scalar has the Unicode
/// White_Space property, so CR LF is one separator and a space that carries a combining mark
/// is a separator, mark and all. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> words(std::string_view text);

/// `text` with the Unicode default lower-case mapping (full mappings, independent of the
/// locale: "İ" becomes "i̇", "ΟΔΟΣ" becomes "οδος" with a final "ς").
[[nodiscard]] std::string lowercased(std::string_view text);

/// `text` with only "A" to "Z" mapped to "a" to "z" and every other byte kept: for names that
/// protocols compare without ASCII letter case (host names, schemes), not for people's words.
[[nodiscard]] std::string asciiLowercased(std::string_view text);

/// `text` with Unicode full case folding (locale-independent), for comparing people's words
/// without letter case: "Straße" and "STRASSE" both fold to "strasse", "Σ" and "ς" both to
/// "σ". Canonically equivalent texts fold alike: the result is composed (NFC), so "é" typed
/// as U+00E9 and as "e" followed by U+0301 both fold to U+00E9.
[[nodiscard]] std::string caseFolded(std::string_view text);

/// `text` without any U+0000.
[[nodiscard]] std::string removingNUL(std::string_view text);

}  // namespace kelo::platform
