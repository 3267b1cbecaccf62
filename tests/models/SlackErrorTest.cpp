// SlackError's sentences, byte for byte.
#include "kelo/models/SlackError.hpp"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// Every case gives its fixed sentence, with the code or number inserted unchanged.
TEST(SlackErrorTest, Descriptions) {
    // Each case pairs an error built by one factory with the exact sentence it must produce,
    // compared byte for byte.
    struct Case {
        SlackError error;
        const char* description;
    };
    // The empty code, the code with spaces and a quote, and the counts 1 and -5 show the value is
    // inserted as given: it is not trimmed, escaped, pluralised or range-checked.
    const Case cases[] = {
        {SlackError::response("unknown_error"),
         "Slack could not complete this request (unknown_error). Check the app\xE2\x80\x99s read-only scopes and "
         "workspace approval."},
        {SlackError::response(""),
         "Slack could not complete this request (). Check the app\xE2\x80\x99s read-only scopes and workspace approval."},
        {SlackError::response(" a\"b "),
         "Slack could not complete this request ( a\"b ). Check the app\xE2\x80\x99s read-only scopes and workspace "
         "approval."},
        {SlackError::rateLimited(30), "Slack's search limit was reached. Try again in 30 seconds."},
        {SlackError::rateLimited(1), "Slack's search limit was reached. Try again in 1 seconds."},
        {SlackError::rateLimited(-5), "Slack's search limit was reached. Try again in -5 seconds."},
        {SlackError::notConfigured(), "Add the client ID of your internal Slack app, with public-client PKCE enabled."},
        {SlackError::notConnected(), "Connect your Slack account to search the conversations you can access."},
        {SlackError::expired(), "Your Slack connection has expired. Connect Slack again."},
        {SlackError::reconnectRequired(),
         "Reconnect Slack to authorize private channels, DMs, group chats, and file search."},
    };
    for (const auto& c : cases) {
        // The description and what() must carry the same text; what() is a C string, so it is
        // compared with EXPECT_STREQ.
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
    }
    // The accessors give back the case, code and seconds the factory received, separately from the
    // sentence.
    EXPECT_EQ(SlackError::response("x").errorCase(), SlackError::Case::response);
    EXPECT_EQ(SlackError::response("x").code(), "x");
    EXPECT_EQ(SlackError::rateLimited(7).seconds(), 7);
    EXPECT_EQ(SlackError::expired().errorCase(), SlackError::Case::expired);
}

}  // namespace
}  // namespace kelo
