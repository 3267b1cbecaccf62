// The runtime's vocabulary: providers, context modes, events and the runtime error.
#include "kelo/runtime/AgentContextMode.hpp"
#include "kelo/runtime/AgentEvent.hpp"
#include "kelo/runtime/AgentProvider.hpp"
#include "kelo/runtime/AgentRuntimeError.hpp"
#include "kelo/runtime/AgentSession.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelo {
namespace {

// Raw values match exactly and case-sensitively, in both directions.
TEST(AgentRuntimeRecordsTest, ProviderRawValues) {
    EXPECT_EQ(fromRawValue<AgentProvider>("codex"), AgentProvider::codex);
    EXPECT_EQ(fromRawValue<AgentProvider>("claude"), AgentProvider::claude);
    EXPECT_EQ(fromRawValue<AgentProvider>("Codex"), std::nullopt);
    EXPECT_EQ(fromRawValue<AgentProvider>(""), std::nullopt);
    // The display name need not match the raw value: for claude it is "Claude Code", while for
    // codex the two read the same.
    EXPECT_EQ(displayName(AgentProvider::claude), "Claude Code");
    EXPECT_EQ(displayName(AgentProvider::codex), "Codex");
    EXPECT_EQ(id(AgentProvider::claude), "claude");
    // allCases lists exactly two providers, and codex comes first, so anything that iterates it
    // sees codex before claude.
    ASSERT_EQ(allCases<AgentProvider>.size(), 2U);
    EXPECT_EQ(allCases<AgentProvider>[0], AgentProvider::codex);
    // Context modes use camelCase raw values, so a snake_case spelling finds no case.
    EXPECT_EQ(fromRawValue<AgentContextMode>("existingSession"), AgentContextMode::existingSession);
    EXPECT_EQ(fromRawValue<AgentContextMode>("existing_session"), std::nullopt);
    EXPECT_EQ(rawValue(AgentContextMode::dedicated), "dedicated");
}

// In JSON a provider or context mode is its raw value; any other string fails the read
// rather than falling back to a default case.
TEST(AgentRuntimeRecordsTest, RawValuesInJSON) {
    // decode takes a complete JSON document, so the raw value must arrive as a quoted string;
    // encode writes it back in the same quoted form.
    EXPECT_EQ(json::decode<AgentProvider>(R"("claude")"), AgentProvider::claude);
    EXPECT_EQ(json::encode(AgentProvider::claude), R"("claude")");
    EXPECT_EQ(json::decode<AgentContextMode>(R"("existingSession")"), AgentContextMode::existingSession);
    // A misspelling, a wrong letter case, an empty string, a number and null each throw
    // JSONReadError; none of them yields a provider.
    for (const char* text : {R"("claudex")", R"("Codex")", R"("")", "1", "null"}) {
        EXPECT_THROW((void)json::decode<AgentProvider>(text), JSONReadError) << text;
    }
    EXPECT_THROW((void)json::decode<AgentContextMode>(R"("existing_session")"), JSONReadError);
    // One unknown element fails the whole array read; it is not skipped while the valid elements
    // are kept.
    EXPECT_THROW((void)json::decode<std::vector<AgentProvider>>(R"(["codex","claude2"])"), JSONReadError);
}

// Every case's sentence, the provider's display name inserted where it belongs.
TEST(AgentRuntimeRecordsTest, ErrorDescriptions) {
    // Each pair is an error and its exact sentence. Errors that carry a provider show its display
    // name, such as "Claude Code", not its raw value.
    const std::pair<AgentRuntimeError, const char*> cases[] = {
        {AgentRuntimeError::executableMissing(AgentProvider::claude),
         "Install Claude Code, then choose its executable in Agent settings."},
        {AgentRuntimeError::notSignedIn(AgentProvider::codex), "Sign in directly to Codex, then reconnect it in Kelo."},
        {AgentRuntimeError::protocolFailure("Bad frame."), "Bad frame."},
        {AgentRuntimeError::providerFailure(""), ""},
        {AgentRuntimeError::alreadyRunning(),
         "This agent is already working. Wait for it to finish or stop the current request."},
        {AgentRuntimeError::workingDirectoryMissing(),
         "The selected context folder is unavailable. Choose a folder in Agent settings."},
        {AgentRuntimeError::sourceSessionMissing(),
         "Choose an existing session to branch from, or start a dedicated Kelo session."},
        {AgentRuntimeError::connectionClosed(),
         "The local agent connection closed before the request finished. Your request was not marked complete."},
        {AgentRuntimeError::interrupted(), "The agent stopped. Work that already happened has not been repeated."},
        {AgentRuntimeError::timedOut(),
         "The local agent did not respond. Check its sign-in and connection, then try again."},
    };
    // what() must give the same text as errorDescription(), so anything that catches the error as
    // a std::exception shows the same sentence. Failure messages are passed through unchanged,
    // even when empty.
    for (const auto& [error, description] : cases) {
        EXPECT_EQ(error.errorDescription(), description);
        EXPECT_STREQ(error.what(), description);
    }
}

// Equality takes the case and the payload into account.
TEST(AgentRuntimeRecordsTest, ErrorEquality) {
    // Cases without a payload are equal to a fresh copy of the same case.
    EXPECT_EQ(AgentRuntimeError::timedOut(), AgentRuntimeError::timedOut());
    EXPECT_NE(AgentRuntimeError::protocolFailure("a"), AgentRuntimeError::protocolFailure("b"));
    // The same message under two different failure cases still makes two unequal errors.
    EXPECT_NE(AgentRuntimeError::protocolFailure("a"), AgentRuntimeError::providerFailure("a"));
    EXPECT_NE(AgentRuntimeError::executableMissing(AgentProvider::codex),
              AgentRuntimeError::executableMissing(AgentProvider::claude));
    EXPECT_NE(AgentRuntimeError::executableMissing(AgentProvider::codex),
              AgentRuntimeError::notSignedIn(AgentProvider::codex));
    // provider() gives back the provider that the case was built with.
    EXPECT_EQ(AgentRuntimeError::notSignedIn(AgentProvider::codex).provider(), AgentProvider::codex);
}

// Events compare by case and payload, so equal texts of different cases differ.
TEST(AgentRuntimeRecordsTest, EventEquality) {
    EXPECT_EQ(AgentEvent::textDelta("a"), AgentEvent::textDelta("a"));
    EXPECT_NE(AgentEvent::textDelta("a"), AgentEvent::activity("a"));
    EXPECT_NE(AgentEvent::session("a"), AgentEvent::completed("a"));
    const AgentApproval approval{"1", "Run ls", true};
    EXPECT_EQ(AgentEvent::approval(approval), AgentEvent::approval(approval));
    // The flag alone tells the two approvals apart.
    EXPECT_NE(AgentEvent::approval(approval), AgentEvent::approval({"1", "Run ls", false}));
    // approvalRequest() points at the stored approval, and text() gives nullptr for a case that
    // carries no text.
    EXPECT_EQ(*AgentEvent::approval(approval).approvalRequest(), approval);
    EXPECT_EQ(AgentEvent::approval(approval).text(), nullptr);
    // Two sessions built from the same three values compare equal.
    EXPECT_EQ((AgentSession{"s", "t", "/w"}), (AgentSession{"s", "t", "/w"}));
}

}  // namespace
}  // namespace kelo
