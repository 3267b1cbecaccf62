// Fuzzes the shaping of Slack's search answers: the input is the answer's JSON text. Whatever
// it holds, the results keep their limits: at most 20, a title of at most 200 characters, a
// text of at most 2,000 characters plus at most four context lines of at most 400, and only
// https links into Slack's domains, each of which passes the link check again.
#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Text.hpp"
#include "kelo/slack/SlackService.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(const kelo::SlackSearchResult& result) {
    using kelo::SlackService;
    if (kelo::platform::characterCount(result.title) > SlackService::maxTitleCharacters) __builtin_trap();
    std::string_view text = result.text;
    if (text.empty()) __builtin_trap();
    // The hit's own text may hold line breaks, so the bound is on the whole: the text's limit
    // plus four context lines, each a line break and at most 400 characters.
    const std::size_t bound = SlackService::maxTextCharacters +
                              SlackService::maxContextMessages * (1 + SlackService::maxContextCharacters);
    if (kelo::platform::characterCount(text) > bound) __builtin_trap();
    if (result.permalink) {
        if (result.permalink->scheme() != "https") __builtin_trap();
        if (!SlackService::safePermalink(result.permalink->buffer())) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The same text as a link: the check never throws.
    (void)kelo::SlackService::safePermalink(input);
    kelo::JSONValue answer;
    try {
        answer = kelo::JSONValue::parse(input);
    } catch (const kelo::JSONReadError&) {
        return 0;
    }
    const auto results = kelo::SlackService::parseSearchResponse(answer);
    if (results.size() > kelo::SlackService::maxHits) __builtin_trap();
    for (const auto& result : results) check(result);
    return 0;
}
