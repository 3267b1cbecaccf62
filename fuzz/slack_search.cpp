// Fuzzes the shaping of Slack's search answers: the input is the answer's JSON text. Whatever
// it holds, the results keep their limits: at most 20, a title of at most 200 characters and
// 800 bytes, a text of at most 2,000 characters and 8,000 bytes plus at most four context
// lines of at most 400 characters and 1,600 bytes, every cut valid UTF-8, and only https links
// into Slack's domains, each of which passes the link check again. The bridge's reply to the
// page always fits the search tool's answer limit.
#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Text.hpp"
#include "kelo/platform/UTF8.hpp"
#include "kelo/slack/SlackContextBridge.hpp"
#include "kelo/slack/SlackContextTool.hpp"
#include "kelo/slack/SlackService.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using kelo::SlackService;

void check(const kelo::SlackSearchResult& result) {
    if (result.title.size() > SlackService::maxTitleBytes) __builtin_trap();
    if (kelo::platform::characterCount(result.title) > SlackService::maxTitleCharacters) __builtin_trap();
    // The reader keeps only valid UTF-8, and a cut on a character boundary keeps it valid.
    if (!kelo::platform::isValidUTF8(result.title) || !kelo::platform::isValidUTF8(result.text)) __builtin_trap();
    // The hit's own text may hold line breaks, so the bounds are on the whole: the text's limit
    // plus four context lines, each a line break and a cut line.
    constexpr std::size_t lines = SlackService::maxContextMessages;
    if (kelo::platform::characterCount(result.text) >
        SlackService::maxTextCharacters + lines * (1 + SlackService::maxContextCharacters))
        __builtin_trap();
    if (result.text.size() > SlackService::maxTextBytes + lines * (1 + SlackService::maxContextBytes))
        __builtin_trap();
    if (result.permalink) {
        if (result.permalink->scheme() != "https") __builtin_trap();
        if (!SlackService::safePermalink(result.permalink->buffer())) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The same text as a link: the check never throws.
    (void)SlackService::safePermalink(input);
    kelo::JSONValue answer;
    try {
        answer = kelo::JSONValue::parse(input);
    } catch (const kelo::JSONReadError&) {
        return 0;
    }
    kelo::SlackSearchPage page;
    page.results = SlackService::parseSearchResponse(answer);
    if (page.results.size() > SlackService::maxHits) __builtin_trap();
    for (const auto& result : page.results) check(result);

    // Small inputs never reach the answer limit; the same page's results repeated up to 20,
    // and the input itself as the cursor, come nearer.
    for (std::size_t i = 0; !page.results.empty() && page.results.size() < SlackService::maxHits; ++i) {
        kelo::SlackSearchResult copy = page.results[i];
        page.results.push_back(std::move(copy));
    }
    page.nextCursor = std::string(input);
    const kelo::JSONValue reply = kelo::SlackContextBridge::successReply(page);
    if (reply.encodedSize() > kelo::SlackContextTool::maxAnswerBytes) __builtin_trap();
    return 0;
}
