// SecretVault against a real Secret Service (gnome-keyring in a private D-Bus session, set up
// by tests/support/with-keyring): items, replacement, absence, sessions per relay address.
#include "kelo/auth/SecretVault.hpp"

#include "support/AsyncTestSupport.hpp"
#include "kelo/json/RecordCoding.hpp"
#include "kelo/platform/ChildProcess.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelo {
namespace {

using test::errorOf;

const std::string sessionJSON =
    R"({"accessToken":"token-1","expiresAt":"2027-01-01T00:00:00Z","employee":{"id":"m1","name":"Ada","email":"ada@example.com","availability":"online","capabilities":["rust"]},"workspace":{"id":"w1","name":"Acme"}})";

RelaySession sampleSession(const std::string& token = "token-1") {
    RelaySession session = json::decode<RelaySession>(sessionJSON);
    session.accessToken = token;
    return session;
}

boost::urls::url urlOf(const std::string& text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

/// How many keyring items carry these service and account attributes, whatever their schema:
/// asked of the Secret Service directly over D-Bus (SearchItems through dbus-send), beside the
/// vault. Both lists of the answer (unlocked and locked items) count.
std::size_t itemCount(const std::string& service, const std::string& account) {
    platform::ChildProcessRequest request;
    request.executable = "/usr/bin/dbus-send";
    request.arguments = {"--session",
                         "--print-reply",
                         "--dest=org.freedesktop.secrets",
                         "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service.SearchItems",
                         "dict:string:string:service," + service + ",account," + account};
    request.environment = platform::processEnvironment();
    request.input = platform::ChildStream::null;
    request.error = platform::ChildStream::null;
    auto child = platform::ChildProcess::launch(request);
    const platform::FileDescriptor output = child.takeOutput();
    std::string reply;
    for (;;) {
        pollfd ready{output.get(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) break;
        char buffer[4096];
        const ssize_t count = ::read(output.get(), buffer, sizeof buffer);
        if (count <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    while (!child.reap()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(reply.find("method return"), std::string::npos) << reply;
    std::size_t items = 0;
    for (auto at = reply.find("object path"); at != std::string::npos; at = reply.find("object path", at + 1)) ++items;
    return items;
}

// Another program's item, written through libsecret as `secret-tool store` writes it: the
// same "service" and "account" attributes under a schema name of its own.
void storeForeignItem(const std::string& schemaName, const std::string& service, const std::string& account,
                      const std::string& secret) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(schemaName.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // No schema: the attributes go to the keyring exactly as given, "xdg:schema" included.
    const gboolean stored = secret_service_store_sync(nullptr, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                                                      "Another tool's item", value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    const bool failed = error != nullptr;
    if (error) g_error_free(error);
    ASSERT_TRUE(stored && !failed) << "the foreign item was not stored";
}

/// Each test has a service name of its own, so runs sharing one keyring never meet.
class SecretVaultTest : public ::testing::Test {
protected:
    static std::string serviceName() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string("app.kelo.tests.") + info->test_suite_name() + "." + info->name();
    }

    void TearDown() override {
        for (const auto& account : {"a", "b", "relay-session:https://relay.example.com/team"}) vault.remove(account);
    }

    SecretVault vault{serviceName()};
};

// A first save creates one item; a second save under the same account replaces the bytes and
// still leaves exactly one item.
TEST_F(SecretVaultTest, SaveCreatesThenReplacesOneItem) {
    vault.save("first", "a");
    EXPECT_EQ(itemCount(vault.service(), "a"), 1U);
    EXPECT_EQ(vault.read("a"), "first");

    vault.save("second", "a");
    EXPECT_EQ(itemCount(vault.service(), "a"), 1U);
    EXPECT_EQ(vault.read("a"), "second");
}

// Bytes are opaque: NUL, bytes that are no UTF-8 and the empty value come back unchanged.
TEST_F(SecretVaultTest, BytesRoundTripUnchanged) {
    const std::vector<std::string> values = {std::string("\0\x01\xff\xfe tail", 9), "", std::string(70000, 'x')};
    for (const auto& bytes : values) {
        vault.save(bytes, "a");
        EXPECT_EQ(vault.read("a"), bytes) << bytes.size() << " bytes";
    }
}

// An account never saved reads as absent, not as an error; deleting it succeeds, and so does
// deleting twice.
TEST_F(SecretVaultTest, AbsentAccountReadsNothingAndDeletes) {
    EXPECT_EQ(vault.read("a"), std::nullopt);
    EXPECT_NO_THROW(vault.remove("a"));

    vault.save("value", "a");
    vault.remove("a");
    EXPECT_EQ(vault.read("a"), std::nullopt);
    EXPECT_EQ(itemCount(vault.service(), "a"), 0U);
    EXPECT_NO_THROW(vault.remove("a"));
}

// Two vaults with different service names never see each other's items, even under the same
// account; deleting in one leaves the other's.
TEST_F(SecretVaultTest, TwoServicesStayApart) {
    SecretVault other(serviceName() + ".other");
    vault.save("mine", "a");
    EXPECT_EQ(other.read("a"), std::nullopt);

    other.save("theirs", "a");
    EXPECT_EQ(vault.read("a"), "mine");
    EXPECT_EQ(other.read("a"), "theirs");

    other.remove("a");
    EXPECT_EQ(vault.read("a"), "mine");
}

// Accounts differ by every character: no prefix or case folding joins two of them.
TEST_F(SecretVaultTest, AccountsAreExact) {
    vault.save("1", "a");
    vault.save("2", "b");
    EXPECT_EQ(vault.read("a"), "1");
    EXPECT_EQ(vault.read("b"), "2");
    EXPECT_EQ(vault.read("A"), std::nullopt);
    EXPECT_EQ(vault.read("a "), std::nullopt);
}

// An account that could not travel to the keyring unchanged is refused before any call.
TEST_F(SecretVaultTest, UnsendableAccountIsRefused) {
    EXPECT_THROW(vault.save("x", std::string("a\0b", 3)), std::invalid_argument);
    EXPECT_THROW((void)vault.read("\xff"), std::invalid_argument);
    EXPECT_EQ(vault.read("a"), std::nullopt);
}

// A session saved under one spelling of a relay address is found under every spelling that
// differs only in "/" at the ends; a "/" inside the path names another address.
TEST_F(SecretVaultTest, SessionAccountIgnoresSlashesAtTheEnds) {
    vault.saveSession(sampleSession(), urlOf("https://relay.example.com/team/"));
    EXPECT_EQ(vault.read("relay-session:https://relay.example.com/team"), sessionJSON);

    for (const char* spelling :
         {"https://relay.example.com/team", "https://relay.example.com/team/", "https://relay.example.com/team///"}) {
        EXPECT_EQ(vault.loadSession(urlOf(spelling)), sampleSession()) << spelling;
    }
    for (const char* other : {"https://relay.example.com", "https://relay.example.com/te/am",
                              "https://relay.example.com/team/x"}) {
        EXPECT_EQ(vault.loadSession(urlOf(other)), std::nullopt) << other;
    }

    vault.deleteSession(urlOf("https://relay.example.com/team//"));
    EXPECT_EQ(vault.loadSession(urlOf("https://relay.example.com/team")), std::nullopt);
}

// An item is its service and account, whatever schema name it carries: another tool's item
// under the vault's service and account is read, replaced (leaving one item, also where two
// tools had each stored one) and deleted.
TEST_F(SecretVaultTest, AnotherToolsItemIsTheSameItem) {
    storeForeignItem("org.freedesktop.Secret.Generic", vault.service(), "a", "theirs");
    ASSERT_EQ(itemCount(vault.service(), "a"), 1U);
    EXPECT_EQ(vault.read("a"), "theirs");

    vault.save("mine", "a");
    EXPECT_EQ(itemCount(vault.service(), "a"), 1U);
    EXPECT_EQ(vault.read("a"), "mine");

    vault.remove("a");
    EXPECT_EQ(itemCount(vault.service(), "a"), 0U);
    EXPECT_EQ(vault.read("a"), std::nullopt);

    storeForeignItem("org.freedesktop.Secret.Generic", vault.service(), "b", "one");
    storeForeignItem("org.example.Other", vault.service(), "b", "two");
    ASSERT_EQ(itemCount(vault.service(), "b"), 2U);
    vault.save("mine", "b");
    EXPECT_EQ(itemCount(vault.service(), "b"), 1U);
    EXPECT_EQ(vault.read("b"), "mine");
}

// Saving a session again for the same address replaces it.
TEST_F(SecretVaultTest, SessionSaveReplaces) {
    const auto address = urlOf("https://relay.example.com/team");
    vault.saveSession(sampleSession("token-1"), address);
    vault.saveSession(sampleSession("token-2"), address);
    EXPECT_EQ(vault.loadSession(address), sampleSession("token-2"));
    EXPECT_EQ(itemCount(vault.service(), "relay-session:https://relay.example.com/team"), 1U);
}

// Bytes under a session account that are not a session's JSON make loadSession fail with the
// JSON reader's error instead of reading as absent.
TEST_F(SecretVaultTest, UnreadableSessionFailsToLoad) {
    const auto address = urlOf("https://relay.example.com/team");
    for (const char* bytes : {"not json", R"({"accessToken":"t"})", "", R"({"accessToken":1,"expiresAt":"x"})"}) {
        vault.save(bytes, "relay-session:https://relay.example.com/team");
        EXPECT_THROW((void)vault.loadSession(address), JSONReadError) << bytes;
    }
}

// The application's vault is one object, made once.
TEST(SecretVaultSharedTest, OneApplicationVault) {
    const auto& first = SecretVault::shared();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get(), SecretVault::shared().get());
    EXPECT_EQ(first->service(), std::string(SecretVault::applicationService));
}

// The keychain error's sentence carries the status in decimal, a negative one with its sign.
TEST(SecretVaultErrorTest, Descriptions) {
    EXPECT_EQ(SecretVaultError::keychain(-1).errorDescription(),
              "Kelo could not access its saved sign-in (Keychain -1).");
    EXPECT_STREQ(SecretVaultError::keychain(-25308).what(),
                 "Kelo could not access its saved sign-in (Keychain -25308).");
    EXPECT_EQ(SecretVaultError::keychain(2).errorDescription(), "Kelo could not access its saved sign-in (Keychain 2).");
    EXPECT_EQ(SecretVaultError::keychain(2), SecretVaultError::keychain(2));
    EXPECT_FALSE(SecretVaultError::keychain(2) == SecretVaultError::keychain(3));
}

}  // namespace
}  // namespace kelo
