// RelayError: descriptions and which failures ask for a new sign-in.
#include "kelo/relay/RelayError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo {
namespace {

struct ErrorCase {
    RelayError error;
    std::string description;
    bool requiresSignIn;
};

// Every case gives its fixed sentence (or the relay's message) and the sign-in verdict.
TEST(RelayErrorTest, DescriptionsAndSignIn) {
    const std::string expired = "Your workspace sign-in has expired. Sign in again to continue.";
    const std::vector<ErrorCase> cases = {
        {RelayError::invalidURL(), "Use an HTTPS relay address, or localhost for development.", false},
        {RelayError::invalidResponse(), "Kelo received an unreadable response from the workspace.", false},
        {RelayError::signedOut(), expired, true},
        {RelayError::membershipRevoked(),
         "Your workspace access has been removed. Contact your workspace administrator.", true},
        {RelayError::server(401, "token expired"), expired, true},
        {RelayError::server(403, "Forbidden."), "Forbidden.", false},
        {RelayError::server(500, ""), "", false},
        {RelayError::server(302, "The workspace could not complete this request (302)."),
         "The workspace could not complete this request (302).", false},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.requiresSignIn(), c.requiresSignIn) << c.description;
    }
}

// A 401 keeps the relay's message for whoever inspects it, though the description hides it.
TEST(RelayErrorTest, UnauthorizedKeepsMessage) {
    const RelayError error = RelayError::server(401, "token expired");
    EXPECT_EQ(error.errorCase(), RelayError::Case::server);
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.message(), "token expired");
    EXPECT_EQ(error, RelayError::server(401, "token expired"));
    EXPECT_NE(error, RelayError::server(401, "other"));
    EXPECT_NE(RelayError::signedOut(), RelayError::membershipRevoked());
}

}  // namespace
}  // namespace kelo
