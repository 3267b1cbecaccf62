// The Slack token record in a real Secret Service (run under tests/support/with-keyring).
#include "slack/SlackTestSupport.hpp"

#include "kelo/auth/SecretVault.hpp"
#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/Random.hpp"

#include <gtest/gtest.h>

namespace kelo {
namespace {

// A connection saves the record under "slack-user-connection", a new service (also the
// application's constructor) starts connected from it, and a disconnect deletes it.
TEST(SlackVaultTest, TokenRecordInTheKeyring) {
    test::SlackHarness harness;
    const auto vault = std::make_shared<SecretVault>("app.kelo.Tests." + platform::uuidString());
    const auto service = harness.makeService(vault);
    const SlackConnection connection = harness.await(service->connect("client-1"));

    const auto item = vault->read("slack-user-connection");
    ASSERT_TRUE(item);
    EXPECT_EQ(*JSONValue::parse(*item).member("accessToken"), JSONValue(harness.slack.currentAccessToken()));

    const auto reloaded = harness.makeService(vault);
    const auto application = SlackService::make(harness.main, vault, harness.sheet);
    harness.onMain([&] {
        EXPECT_EQ(reloaded->connection(), connection);
        EXPECT_EQ(application->connection(), connection);
    });
    harness.await(reloaded->search("q"));

    harness.onMain([&] { reloaded->disconnect(); });
    EXPECT_FALSE(vault->read("slack-user-connection"));
    const auto after = harness.makeService(vault);
    harness.onMain([&] { EXPECT_FALSE(after->connection()); });
    // Another vault's items stay apart.
    EXPECT_FALSE(SecretVault("app.kelo.Tests." + platform::uuidString()).read("slack-user-connection"));
}

}  // namespace
}  // namespace kelo
