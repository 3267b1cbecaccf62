// Slack search: the guarded call against the fake Slack, and the shaping of answers.
#include "slack/SlackTestSupport.hpp"

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kelo {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeSlack;
using test::slackFailure;

// Builds the smallest hit that shaping accepts: an object whose only member is a string "text".
JSONValue message(const std::string& text) { return JSONObject{{"text", text}}; }

// Lets each case be written as a raw JSON literal. The text is parsed first, then shaped by the
// same static function the service uses.
std::vector<SlackSearchResult> parse(const std::string& json) {
    return SlackService::parseSearchResponse(JSONValue::parse(json));
}

// The checks come in order: blank query, lengths in UTF-8 bytes, scopes, the rate-limit gate;
// nothing is sent before they all pass.
TEST(SlackSearchTest, OrderOfChecks) {
    test::SlackHarness harness;
    // Runs one searchPage and returns slackFailure's name for the error it raises. The query and
    // cursor are taken by value, so moving them into the call leaves the caller's strings alone.
    const auto searchFails = [&](std::string query, std::optional<std::string> cursor = std::nullopt) {
        return slackFailure([&] { harness.await(harness.service->searchPage(std::move(query), std::move(cursor))); });
    };
    // Not connected: a blank query is still an empty page, a long one still too long.
    const SlackSearchPage blank = harness.await(harness.service->searchPage(" \n\t", std::nullopt));
    EXPECT_TRUE(blank.results.empty());
    EXPECT_FALSE(blank.nextCursor);
    // 4001 bytes is refused while the 4000-byte query sent below is accepted, so the query limit
    // is 4000 bytes.
    EXPECT_EQ(searchFails(std::string(4001, 'q')), "response(query_too_long)");
    // The cursor has its own limit and the same error name: 2001 bytes fails and 2000 is sent
    // below.
    EXPECT_EQ(searchFails("q", std::string(2001, 'c')), "response(query_too_long)");
    std::string threeByte;
    // U+20AC is three bytes in UTF-8, so 1334 × 3 = 4002 bytes exceeds the 4000 limit with only
    // 1334 characters; the limit counts bytes.
    for (int i = 0; i < 1334; ++i) threeByte += "\u20AC";  // 1334 characters, 4002 bytes
    EXPECT_EQ(searchFails(threeByte), "response(query_too_long)");
    // Only a short, non-blank query gets as far as the connection check.
    EXPECT_EQ(searchFails("q"), "notConnected");
    // None of the refusals above reached the fake server.
    EXPECT_TRUE(harness.slack.calls("assistant.search.context").empty());

    // Connected without every scope: reconnect.
    harness.store->put("slack-user-connection",
                       R"({"accessToken":"t","clientID":"c","connection":{"teamName":"A","teamID":"T","userID":"U",)"
                       R"("expiresAt":9e9},"scopes":["search:read.public","search:read.private","search:read.im",)"
                       R"("search:read.mpim"]})");
    // The new service reads the stored connection, whose scope list lacks one the service asks
    // for. Search then fails with reconnectRequired instead of sending.
    const auto partial = harness.makeService();
    EXPECT_EQ(slackFailure([&] { harness.await(partial->search("q")); }), "reconnectRequired");

    // connect() stores a connection that has every scope, so the following searches are sent.
    harness.connect();
    const std::string exact(4000, 'q');
    // Passing an empty cursor string gives a body with no "cursor" member, as the exact comparison
    // below shows; empty counts as no cursor.
    harness.await(harness.service->searchPage(exact, std::string()));
    // The query is sent untrimmed; trimming only decides whether it is blank.
    harness.await(harness.service->searchPage(" padded ", std::string(2000, 'c')));
    const auto calls = harness.slack.calls("assistant.search.context");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
    // Whole-body equality, so any extra or renamed field fails here. The page size sent is 10.
    EXPECT_EQ(JSONValue::parse(calls[0].body),
              JSONValue(JSONObject{{"query", exact},
                                   {"channel_types", JSONArray{"public_channel", "private_channel", "mpim", "im"}},
                                   {"content_types", JSONArray{"messages", "files"}},
                                   {"include_context_messages", true},
                                   {"include_archived_channels", true},
                                   {"include_bots", true},
                                   {"limit", 10}}));
    const JSONValue second = JSONValue::parse(calls[1].body);
    EXPECT_EQ(*second.member("query"), JSONValue(" padded "));
    EXPECT_EQ(*second.member("cursor"), JSONValue(std::string(2000, 'c')));

    // A 429 closes the gate: the next search fails with the seconds left, without a call.
    harness.slack.enqueue("assistant.search.context", FakeSlack::rateLimited("3"));
    // This search makes the third call and receives the 429 itself. Its Retry-After of 3 seconds
    // becomes the error.
    EXPECT_EQ(searchFails("q"), "rateLimited(3)");
    // The gate is closed now, so this search fails before sending. The call count stays at 3: two
    // successful calls and the 429.
    EXPECT_EQ(searchFails("q"), "rateLimited(3)");
    EXPECT_EQ(harness.slack.calls("assistant.search.context").size(), 3u);
    // A blank query still returns an empty page while the gate is closed, because the blank check
    // comes before the gate.
    const auto blankAgain = harness.await(harness.service->searchPage("  ", std::nullopt));
    EXPECT_TRUE(blankAgain.results.empty());
}

// A page carries the shaped results and the next cursor; Slack refusing the token
// disconnects, other codes do not; a disconnect during the call discards the answer.
TEST(SlackSearchTest, Pages) {
    test::SlackHarness harness;
    harness.connect();
    // Sets the answer the fake gives to every search that has nothing queued.
    harness.slack.setSearchAnswer(
        R"({"ok":true,"results":{"messages":[{"text":"hello","channel":{"name":"general"},)"
        R"("permalink":"https://acme.slack.com/archives/C1/p1"},{"text":"bye","permalink":"https://evil.example/"}]},)"
        R"("response_metadata":{"next_cursor":"n2"}})");
    const SlackSearchPage page = harness.await(harness.service->searchPage("hello", std::nullopt));
    ASSERT_EQ(page.results.size(), 2u);
    // The title comes from channel.name. The second hit has no channel, so its title is the
    // default "Slack".
    EXPECT_EQ(page.results[0].title, "general");
    EXPECT_EQ(page.results[0].text, "hello");
    ASSERT_TRUE(page.results[0].permalink);
    EXPECT_EQ(page.results[0].permalink->buffer(), "https://acme.slack.com/archives/C1/p1");
    EXPECT_EQ(page.results[1].title, "Slack");
    // A permalink outside Slack's domains is dropped but the hit itself is kept.
    EXPECT_FALSE(page.results[1].permalink);
    // Each hit gets its own id, even within one page.
    EXPECT_NE(page.results[0].id, page.results[1].id);
    EXPECT_EQ(page.nextCursor, "n2");

    // A missing response_metadata, an empty next_cursor and a response_metadata that is a string
    // all leave nextCursor unset.
    for (const char* answer : {R"({"ok":true})", R"({"ok":true,"response_metadata":{"next_cursor":""}})",
                               R"({"ok":true,"response_metadata":"n"})"}) {
        harness.slack.enqueue("assistant.search.context", FakeResponse::json(answer));
        const SlackSearchPage empty = harness.await(harness.service->searchPage("q", std::nullopt));
        EXPECT_TRUE(empty.results.empty());
        EXPECT_FALSE(empty.nextCursor);
    }

    // An error code unrelated to the token fails the search as response(code) but leaves the
    // connection in place.
    harness.slack.enqueue("assistant.search.context", FakeSlack::error("ratelimited_workspace"));
    EXPECT_EQ(slackFailure([&] { harness.await(harness.service->search("q")); }), "response(ratelimited_workspace)");
    harness.onMain([&] { EXPECT_TRUE(harness.service->connection()); });

    // The answer arrives after a disconnect: discarded.
    FakeResponse late = FakeResponse::json(R"({"ok":true})");
    // The delay keeps the request in flight long enough for the disconnect to happen before the
    // answer arrives.
    late.delay = 300ms;
    harness.slack.enqueue("assistant.search.context", late);
    // The count taken first lets waitForRequests(sent + 1) wait until this search's request has
    // reached the server, so the disconnect comes after sending.
    const std::size_t sent = harness.slack.server().requests().size();
    auto waiting = harness.begin(harness.service->search("q"));
    ASSERT_TRUE(harness.slack.server().waitForRequests(sent + 1));
    harness.onMain([&] { harness.service->disconnect(); });
    // The server answered ok, yet the search reports notConnected because the connection went away
    // while it was waiting.
    EXPECT_EQ(slackFailure([&] { waiting.get(); }), "notConnected");

    // Each of these codes clears the stored connection. That is why every iteration connects again
    // before it searches.
    for (const std::string code : {"invalid_auth", "token_revoked", "account_inactive"}) {
        SCOPED_TRACE(code);
        harness.connect();
        harness.slack.enqueue("assistant.search.context", FakeSlack::error(code));
        EXPECT_EQ(slackFailure([&] { harness.await(harness.service->search("q")); }), "response(" + code + ")");
        EXPECT_FALSE(harness.store->item("slack-user-connection"));
    }
    // A token that Slack no longer knows, as the fake answers it by itself.
    harness.connect();
    // After this, the fake rejects the current token with invalid_auth without anything being
    // queued.
    harness.slack.revokeTokens();
    EXPECT_EQ(slackFailure([&] { harness.await(harness.service->search("q")); }), "response(invalid_auth)");
    // The connection is read through onMain, as the other checks of connection state are.
    harness.onMain([&] { EXPECT_FALSE(harness.service->connection()); });
}

// Only the first 20 hits count, messages before files, before any is dropped.
TEST(SlackSearchTest, FirstTwentyHits) {
    JSONArray messages;
    // 25 messages, with empty objects at indices 3 and 7. Empty objects have no text and get
    // dropped.
    for (int i = 0; i < 25; ++i) messages.push_back(i == 3 || i == 7 ? JSONValue(JSONObject{}) : message("m" + std::to_string(i)));
    const JSONArray files = {message("f0"), message("f1"), message("f2")};
    const auto results = SlackService::parseSearchResponse(
        JSONObject{{"results", JSONObject{{"messages", messages}, {"files", files}}}});
    // Only messages m0 to m19 fall inside the first 20 hits; dropping the two empty ones leaves
    // 18. The three files are past the cap and never appear.
    ASSERT_EQ(results.size(), 18u);
    EXPECT_EQ(results.front().text, "m0");
    EXPECT_EQ(results.back().text, "m19");

    // Files follow messages; answers without "results" are read from the root.
    const auto mixed = parse(R"({"messages":[{"text":"m"}],"files":[{"title":"report.pdf","preview":"p"}]})");
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[1].text, "p");
    EXPECT_EQ(mixed[1].title, "report.pdf");
    // A root that is not an object yields no hits.
    EXPECT_TRUE(parse(R"([1,2])").empty());
    // A non-object "results" and a root "messages" that is not an array both yield nothing.
    EXPECT_TRUE(parse(R"({"results":[{"text":"x"}],"messages":"x"})").empty());
}

// One hit's text, context lines and title.
TEST(SlackSearchTest, HitShaping) {
    // A missing text means the hit is expected to be dropped. The title defaults to "Slack" when a
    // case gives none.
    struct Case {
        const char* name;
        const char* hit;
        std::optional<std::string> text;
        std::string title = "Slack";
    };
    // Text sources are tried in order: text, content, preview_plain_text, then title. An empty
    // string ends the search and drops the hit, while a non-string is skipped. Context adds at
    // most 4 lines, taken from before first and then after. Entries without text use up a slot,
    // and a "before" that is not an array is ignored.
    const std::vector<Case> cases = {
        {"not an object", R"("text")", std::nullopt},
        {"empty text, content not tried", R"({"text":"","content":"c"})", std::nullopt},
        {"numeric text, content used", R"({"text":5,"content":"c"})", "c"},
        {"preview_plain_text", R"({"preview_plain_text":"p"})", "p"},
        {"title as the text and the title", R"({"title":"t"})", "t", "t"},
        {"no text at all", R"({"channel_name":"c"})", std::nullopt},
        {"channel name", R"({"text":"x","channel":{"name":"general"},"channel_name":"other"})", "x", "general"},
        {"channel without a name", R"({"text":"x","channel":{"id":"C1"},"channel_name":"other"})", "x", "other"},
        {"channel as text", R"({"text":"x","channel":"general","title":"T"})", "x", "T"},
        {"context: 3 before, 3 after",
         R"({"text":"x","context_messages":{"before":[{"text":"b1"},{"text":"b2"},{"text":"b3"}],)"
         R"("after":[{"text":"a1"},{"text":"a2"},{"text":"a3"}]}})",
         "x\nb1\nb2\nb3\na1"},
        {"context entries without text count",
         R"({"text":"x","context_messages":{"before":[1,{"user":"U"}],"after":[{"text":"a1"},{"text":"a2"},{"text":"a3"}]}})",
         "x\na1\na2"},
        {"context not arrays", R"({"text":"x","context_messages":{"before":{"text":"b"},"after":[{"text":"a"}]}})",
         "x\na"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each hit is wrapped in a root "messages" array so that it is shaped as a single message.
        const auto results = parse(std::string(R"({"messages":[)") + c.hit + "]}");
        if (!c.text) {
            EXPECT_TRUE(results.empty());
            continue;
        }
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].text, *c.text);
        EXPECT_EQ(results[0].title, c.title);
    }
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Cuts count user-perceived characters and never split one, and stop at a byte limit as well
// (four bytes a character): one character can be any length. So text of one-scalar
// characters keeps every character up to the limit, and longer characters fewer.
TEST(SlackSearchTest, Cuts) {
    const std::string emoji = "\U0001F600";                                       // 4 bytes
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 18 bytes
    const std::string accented = "e\u0301\u0301\u0301";                         // one character, 7 bytes
    // 'a' plus 100,000 combining acutes of two bytes each is one character of 200,001 bytes.
    const std::string endless = "a" + repeated("\u0301", 100000);                 // one character, 200,001 bytes
    enum class Field { text, context, title };
    struct Case {
        const char* name;
        Field field;
        std::string given;
        std::string kept;
    };
    // Text keeps 2000 characters within 8000 bytes: 444 × 18 = 7992 fits and 445 would be 8010.
    // After 1000 × 7 = 7000 bytes, the next 2001-byte character would cross 8000, so it is dropped
    // whole. Context keeps 400 characters within 1600 bytes, so 88 families (1584 bytes). Titles
    // keep 200 characters within 800 bytes, so 44 families (792 bytes). A cut to nothing still
    // leaves the hit, with an empty text or title.
    const std::vector<Case> cases = {
        {"2,001 four-byte characters", Field::text, repeated(emoji, 2001), repeated(emoji, 2000)},
        {"long characters, to the byte limit", Field::text, repeated(family, 2001), repeated(family, 444)},
        {"a character across the byte limit", Field::text, repeated(accented, 1000) + "e" + repeated("\u0301", 1000),
         repeated(accented, 1000)},
        {"one character past the limit", Field::text, endless, ""},
        {"a context line by characters", Field::context, std::string(399, 'c') + "e\u0301zz",
         std::string(399, 'c') + "e\u0301"},
        {"401 four-byte characters in context", Field::context, repeated(emoji, 401), repeated(emoji, 400)},
        {"a context line to the byte limit", Field::context, repeated(family, 100), repeated(family, 88)},
        {"a title by characters", Field::title, repeated("\u00E9", 250), repeated("\u00E9", 200)},
        {"a title to the byte limit", Field::title, repeated(family, 50), repeated(family, 44)},
        {"a title of one endless character", Field::title, endless, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For context and title cases the text is a plain "t", so the hit survives and only the
        // field under test is cut.
        JSONObject hit{{"text", c.field == Field::text ? c.given : "t"}};
        if (c.field == Field::context)
            hit.insert_or_assign("context_messages",
                                 JSONObject{{"before", JSONArray{JSONObject{{"text", c.given}}}}});
        if (c.field == Field::title) hit.insert_or_assign("channel_name", c.given);
        const auto results = SlackService::parseSearchResponse(JSONObject{{"messages", JSONArray{JSONValue(hit)}}});
        ASSERT_EQ(results.size(), 1u);
        const std::string& text = results[0].text;
        // For context, the text is "t\n" followed by the single context line, so everything after
        // the first newline is that line.
        const std::string kept = c.field == Field::text    ? text
                                 : c.field == Field::title ? results[0].title
                                                           : text.substr(text.find('\n') + 1);
        // Comparing sizes first, then using EXPECT_TRUE on equality, keeps gtest from printing
        // strings of up to 200,001 bytes when a case fails.
        EXPECT_EQ(kept.size(), c.kept.size());
        EXPECT_TRUE(kept == c.kept);
    }
}

// Links are kept only when they are plain https links into Slack's domains.
TEST(SlackSearchTest, Permalinks) {
    // Accepted: https, with a host of slack.com, slack-files.com or one of their subdomains, in
    // any letter case and with any port. Refused: other schemes, any userinfo (even an empty one),
    // look-alike hosts, a trailing dot, a percent-encoded host, an empty host, scheme-relative or
    // bare text, and IP addresses.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://slack.com/archives/C1/p1", true},
        {"https://acme.slack.com/archives/C1/p1?thread_ts=1#x", true},
        {"https://ACME.Slack.COM/archives", true},
        {"https://files.slack-files.com/F1/report.pdf", true},
        {"https://slack-files.com:8443/x", true},
        {"http://acme.slack.com/archives", false},
        {"https://user@acme.slack.com/", false},
        {"https://user:pw@acme.slack.com/", false},
        {"https://@acme.slack.com/", false},
        {"https://evilslack.com/", false},
        {"https://slack.com.evil.example/", false},
        {"https://acme.slack.com./", false},
        {"https://slack%2Ecom/", false},
        {"https:///slack.com", false},
        {"//acme.slack.com/x", false},
        {"slack.com", false},
        {"https://127.0.0.1/", false},
        {"not a url at all", false},
        {"", false},
    };
    for (const auto& [text, kept] : cases) {
        SCOPED_TRACE(text);
        const auto link = SlackService::safePermalink(text);
        EXPECT_EQ(link.has_value(), kept);
        // A kept link is the input unchanged, so an upper-case host stays upper-case.
        if (link) { EXPECT_EQ(link->buffer(), text); }
    }
    // A refused "permalink" is not replaced by "url"; without "permalink", "url" is used.
    const auto results = parse(R"({"messages":[{"text":"a","permalink":"http://slack.com/","url":"https://slack.com/u"},)"
                               R"({"text":"b","permalink":7,"url":"https://slack.com/u"}]})");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].permalink);
    ASSERT_TRUE(results[1].permalink);
    EXPECT_EQ(results[1].permalink->buffer(), "https://slack.com/u");
}

}  // namespace
}  // namespace kelo
