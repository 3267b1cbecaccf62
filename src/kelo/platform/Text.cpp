// Text: grapheme clusters, White_Space words and lower-casing over ICU, with an ASCII path
// that needs no ICU at all.
#include "kelo/platform/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace kelo::platform {
namespace {

bool isASCII(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

[[noreturn]] void fail(const char* operation, UErrorCode status) {
    throw std::runtime_error(std::string(operation) + ": " + u_errorName(status));
}

/// The character-boundary iterator of this thread: making one loads ICU's rules, so each
/// thread makes it once and points it at new text for every call.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) fail("character break iterator", status);
        return made;
    }();
    return *iterator;
}

/// Calls `visit(start, end)` with the byte range of each character of `text` in order, until
/// `visit` returns false.
template <class Visit>
void forEachCharacter(std::string_view text, Visit visit) {
    if (isASCII(text)) {
        // In ASCII only CR LF joins two scalars into one character.
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t end = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
            if (!visit(i, end)) return;
            i = end;
        }
        return;
    }
    // ICU's iterators and case maps count in 32 bits.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for ICU");
    UErrorCode status = U_ZERO_ERROR;
    UText* raw = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> utf8(raw, &utext_close);
    if (U_FAILURE(status)) fail("UTF-8 text", status);
    icu::BreakIterator& iterator = characterIterator();
    iterator.setText(utf8.get(), status);
    if (U_FAILURE(status)) fail("character break iterator", status);
    // Over UTF-8 text the boundaries are byte offsets.
    std::int32_t start = iterator.first();
    for (std::int32_t end = iterator.next(); end != icu::BreakIterator::DONE; end = iterator.next()) {
        if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) break;
        start = end;
    }
}

bool startsWithWhiteSpace(std::string_view character) noexcept {
    std::size_t i = 0;
    const char32_t first = decodeUTF8(character, i);
    return u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_WHITE_SPACE) != 0;
}

}  // namespace

std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    return prefixCharacters(text, count, text.size());
}

std::string_view prefixCharacters(std::string_view text, std::size_t count, std::size_t maxBytes) {
    if (count == 0) return text.substr(0, 0);
    std::size_t kept = 0;
    std::size_t end = 0;
    forEachCharacter(text, [&](std::size_t, std::size_t characterEnd) {
        if (characterEnd > maxBytes) return false;
        end = characterEnd;
        return ++kept < count;
    });
    return text.substr(0, end);
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachCharacter(text, [&](std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t wordStart = 0;
    std::size_t wordEnd = 0;  // wordStart == wordEnd: no word open
    forEachCharacter(text, [&](std::size_t start, std::size_t end) {
        if (startsWithWhiteSpace(text.substr(start, end - start))) {
            if (wordEnd > wordStart) found.push_back(text.substr(wordStart, wordEnd - wordStart));
            wordStart = wordEnd = end;
        } else {
            wordEnd = end;
        }
        return true;
    });
    if (wordEnd > wordStart) found.push_back(text.substr(wordStart, wordEnd - wordStart));
    return found;
}

namespace {

using CaseMapping = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t, UErrorCode*);

/// `text` through an ICU case mapping of the root locale; ASCII needs only A-Z to a-z.
std::string caseMapped(std::string_view text, CaseMapping mapping, const char* operation) {
    std::string out(text);
    if (isASCII(text)) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for ICU");
    thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> caseMap = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The root locale ("", unlike a null locale, which means the process's default): the
        // default mapping, with no language's special rules.
        std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> made(ucasemap_open("", 0, &status), &ucasemap_close);
        if (U_FAILURE(status)) fail("case map", status);
        return made;
    }();
    // Case mapping rarely grows UTF-8 text; one retry covers the cases where it does.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = mapping(caseMap.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                            text.data(), static_cast<std::int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) fail(operation, status);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    fail(operation, U_BUFFER_OVERFLOW_ERROR);
}

using NormalizerInstance = const icu::Normalizer2* (*)(UErrorCode&);

/// `text` in the normalization form of `instance` (NFD, NFC).
std::string normalized(std::string_view text, NormalizerInstance instance, const char* operation) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for ICU");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status)) fail(operation, status);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
                              status);
    if (U_FAILURE(status)) fail(operation, status);
    return out;
}

}  // namespace

std::string lowercased(std::string_view text) { return caseMapped(text, &ucasemap_utf8ToLower, "lower-casing"); }

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string caseFolded(std::string_view text) {
    if (isASCII(text)) return asciiLowercased(text);
    // Folded from the decomposed form and composed again: canonical caseless matching, so a
    // letter typed precomposed and one typed as base and combining mark fold alike.
    const std::string decomposed = normalized(text, &icu::Normalizer2::getNFDInstance, "decomposition");
    const std::string folded = caseMapped(decomposed, &ucasemap_utf8FoldCase, "case folding");
    return normalized(folded, &icu::Normalizer2::getNFCInstance, "composition");
}

std::string removingNUL(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0') out.push_back(c);
    }
    return out;
}

}  // namespace kelo::platform
