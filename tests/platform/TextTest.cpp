// Text: cuts by user-perceived characters, White_Space words, lower-casing, NUL removal.
#include "kelo/platform/Text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo::platform {
namespace {

using namespace std::string_literals;

const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";                                         // 🇫🇷
const std::string eAcute = "e\xCC\x81";                                                               // e + U+0301
const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";                                    // L V T jamo

// Cuts keep whole characters: joined emoji, flags, combining marks, CR LF, jamo.
TEST(TextTest, PrefixCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    for (const Case& c : {
             Case{"hello", 3, "hel"},
             Case{"hello", 5, "hello"},
             Case{"hello", 9, "hello"},
             Case{"hello", 0, ""},
             Case{"", 4, ""},
             Case{"a\r\nb", 2, "a\r\n"},
             Case{"a\n\rb", 2, "a\n"},
             Case{family + family + "x", 2, family + family},
             Case{family + "x", 1, family},
             Case{flag + flag, 1, flag},
             Case{eAcute + eAcute + "\xCC\x81", 1, eAcute},
             Case{eAcute + "\xCC\x81\xCC\x82z", 1, eAcute + "\xCC\x81\xCC\x82"},
             Case{hangul + "a", 1, hangul},
             Case{"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
             Case{"a\xff\xfe" "b", 2, "a\xff"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(prefixCharacters(c.text, c.count), c.expected);
    }
}

TEST(TextTest, CharacterCount) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("abc"), 3u);
    EXPECT_EQ(characterCount("a\r\n"), 2u);
    EXPECT_EQ(characterCount(family + flag + eAcute + hangul), 4u);
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += family;
    EXPECT_EQ(characterCount(forty), 40u);
}

// Words split at characters whose first scalar is White_Space; empty words are dropped.
TEST(TextTest, Words) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    for (const Case& c : {
             Case{"", {}},
             Case{" \t\n ", {}},
             Case{"one", {"one"}},
             Case{"  Ada \t   Lovelace ", {"Ada", "Lovelace"}},
             Case{"a\r\nb\x0B" "c\x0C" "d", {"a", "b", "c", "d"}},
             Case{"a\xC2\xA0" "b\xC2\x85" "c\xE2\x80\xA8" "d\xE2\x80\xA9" "e\xE3\x80\x80" "f\xE2\x80\x83g",
                  {"a", "b", "c", "d", "e", "f", "g"}},
             // A space carrying a combining mark is one white-space character, mark and all.
             Case{"a \xCC\x81" "b", {"a", "b"}},
             // U+200B ZERO WIDTH SPACE and U+180E are not White_Space.
             Case{"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},
             Case{family + " " + eAcute, {family, eAcute}},
         }) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string_view> found = words(c.text);
        EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.words);
    }
}

// The default lower-case mapping, without any language's rules.
TEST(TextTest, Lowercased) {
    struct Case {
        std::string text;
        std::string expected;
    };
    for (const Case& c : {
             Case{"", ""},
             Case{"Ocean", "ocean"},
             Case{"SUN.MAX", "sun.max"},
             Case{"\xC3\x80\xC3\x89\xC3\x96", "\xC3\xA0\xC3\xA9\xC3\xB6"},      // ÀÉÖ
             Case{"I", "i"},                                                    // not Turkish
             Case{"\xC4\xB0", "i\xCC\x87"},                                     // İ
             Case{"S\xE2\x84\xAAY", "sky"},                                     // Kelvin sign
             Case{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
             Case{"Rose " + family, "rose " + family},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowercased(c.text), c.expected);
    }
}

// Full case folding: letters that lower-case apart fold together.
TEST(TextTest, CaseFolded) {
    struct Case {
        std::string text;
        std::string expected;
    };
    for (const Case& c : {
             Case{"", ""},
             Case{"Ada@Example.COM", "ada@example.com"},
             Case{"Stra\xC3\x9F" "e", "strasse"},                          // Straße
             Case{"STRASSE", "strasse"},
             Case{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},  // ΟΔΟΣ -> οδοσ
             Case{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},  // οδος -> οδοσ
             Case{"I", "i"},                                                  // not Turkish
             // Canonically equivalent text folds alike, composed.
             Case{"Rene\xCC\x81", "ren\xC3\xA9"},                                // René, e + U+0301
             Case{"REN\xC3\x89", "ren\xC3\xA9"},                                 // RENÉ, U+00C9
             Case{"ZOE\xCC\x88", "zo\xC3\xAB"},                                  // ZOË, E + U+0308
             Case{"\xE2\x84\xAB", "\xC3\xA5"},                                    // Å, U+212B
             Case{"\xC3\xA9\xFF\xC3", "\xC3\xA9\xFF\xC3"},                          // bytes that are not UTF-8 kept
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(caseFolded(c.text), c.expected);
    }
}

TEST(TextTest, RemovingNUL) {
    EXPECT_EQ(removingNUL("a\0b\0"s), "ab");
    EXPECT_EQ(removingNUL("\0\0"s), "");
    EXPECT_EQ(removingNUL("plain"), "plain");
}

// Trimming stays in UTF8.hpp: white space and line breaks at both ends, scalar by scalar.
TEST(TextTest, TrimSet) {
    EXPECT_EQ(trimWhiteSpace("\t\n\x0B\x0C\r \xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80x y\xE1\x9A\x80"),
              "x y");
    EXPECT_EQ(trimWhiteSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
}

}  // namespace
}  // namespace kelo::platform
