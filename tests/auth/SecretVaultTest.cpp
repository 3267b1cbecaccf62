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

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <poll.h>
#include <stdexcept>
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

struct ProgramRun {
    std::string output;
    std::optional<int> status;
};

/// Runs a program with this process's environment to its end: its standard output is
/// collected, its standard error passes through.
ProgramRun runProgram(const std::string& executable, std::vector<std::string> arguments) {
    platform::ChildProcessRequest request;
    request.executable = executable;
    request.arguments = std::move(arguments);
    request.environment = platform::processEnvironment();
    request.input = platform::ChildStream::null;
    request.error = platform::ChildStream::inherit;
    auto child = platform::ChildProcess::launch(request);
    const platform::FileDescriptor output = child.takeOutput();
    ProgramRun run;
    for (;;) {
        pollfd ready{output.get(), POLLIN, 0};
        if (::poll(&ready, 1, 30000) <= 0) break;
        char buffer[4096];
        const ssize_t count = ::read(output.get(), buffer, sizeof buffer);
        if (count <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(count));
    }
    while (!(run.status = child.reap())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return run;
}

/// How many keyring items carry these service and account attributes, whatever their schema:
/// asked of the Secret Service directly over D-Bus (SearchItems through dbus-send), beside the
/// vault. Both lists of the answer (unlocked and locked items) count.
std::size_t itemCount(const std::string& service, const std::string& account) {
    const std::string reply =
        runProgram("/usr/bin/dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                          "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                                          "dict:string:string:service," + service + ",account," + account})
            .output;
    EXPECT_NE(reply.find("method return"), std::string::npos) << reply;
    std::size_t items = 0;
    for (auto at = reply.find("object path"); at != std::string::npos; at = reply.find("object path", at + 1)) ++items;
    return items;
}

using AttributeSet = std::map<std::string, std::string>;

/// Writes an item with exactly these attributes through libsecret, as another program would:
/// no schema, so nothing is added ("xdg:schema" only where given). Like `secret-tool store`,
/// the keyring replaces an item that already carries every one of these attributes.
void storeItem(const AttributeSet& attributes, const std::string& secret) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto& [name, value] : attributes) {
        g_hash_table_insert(table, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    }
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(nullptr, nullptr, table, SECRET_COLLECTION_DEFAULT,
                                                      "Another program's item", value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(table);
    const std::string message = error != nullptr ? error->message : "";
    if (error) g_error_free(error);
    ASSERT_TRUE(stored && message.empty()) << "the foreign item was not stored: " << message;
}

// Another program's item as `secret-tool store` writes it: the same "service" and "account"
// attributes under a schema name of its own.
void storeForeignItem(const std::string& schemaName, const std::string& service, const std::string& account,
                      const std::string& secret) {
    storeItem({{"xdg:schema", schemaName}, {"service", service}, {"account", account}}, secret);
}

/// One keyring item as the tests compare it: its attributes without the keyring's own
/// "xdg:" ones, and its secret.
struct KeyringItem {
    AttributeSet attributes;
    std::string secret;
    auto operator<=>(const KeyringItem&) const = default;
};

void PrintTo(const KeyringItem& item, std::ostream* out) {
    *out << "{";
    for (const auto& [name, value] : item.attributes) *out << name << "=" << value << " ";
    *out << "secret=" << item.secret << "}";
}

/// Every item carrying this service attribute, whatever else it carries, read through
/// libsecret beside the vault; sorted, so that lists compare whatever the keyring's order.
std::vector<KeyringItem> itemsOfService(const std::string& service) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    GError* error = nullptr;
    GList* found = secret_service_search_sync(
        nullptr, nullptr, table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(table);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    std::vector<KeyringItem> items;
    for (GList* at = found; at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        KeyringItem copy;
        GHashTable* attributes = secret_item_get_attributes(item);
        GHashTableIter iterator;
        gpointer name = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iterator, attributes);
        while (g_hash_table_iter_next(&iterator, &name, &value)) {
            const std::string text(static_cast<const char*>(name));
            if (!text.starts_with("xdg:")) copy.attributes.emplace(text, static_cast<const char*>(value));
        }
        g_hash_table_unref(attributes);
        if (SecretValue* secret = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            copy.secret.assign(bytes, length);
            secret_value_unref(secret);
        } else {
            ADD_FAILURE() << "an item's secret was not loaded";
        }
        items.push_back(std::move(copy));
    }
    g_list_free_full(found, g_object_unref);
    std::sort(items.begin(), items.end());
    return items;
}

/// Deletes every item carrying this service attribute, the vault's and others' alike.
void clearService(const std::string& service) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    GError* error = nullptr;
    (void)secret_service_clear_sync(nullptr, nullptr, table, nullptr, &error);
    g_hash_table_unref(table);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
}

/// Restarts the keyring daemon of this with-keyring session (tests/support/keyring-daemon):
/// "locked", the new daemon loads the login keyring locked, as a second daemon on the same
/// HOME does when it is not given the password; "unlocked", it is given the password again.
void restartKeyring(const std::string& mode) {
    const char* daemon = std::getenv("KELO_KEYRING_DAEMON");
    if (daemon == nullptr) throw std::runtime_error("not run under tests/support/with-keyring");
    if (runProgram(daemon, {"restart", mode}).status != 0) {
        throw std::runtime_error("the keyring daemon did not restart " + mode);
    }
    // libsecret keeps the session it opened with the last daemon: the next call opens one
    // with this daemon.
    secret_service_disconnect();
}

/// The desktop's unlock prompt, played on with-keyring's bus (which starts no prompter of its
/// own): gnome-keyring asks the system prompter that gcr-prompter serves. Each prompt is
/// counted and refused, which the keyring takes as dismissed, as on a machine without a
/// display. A granting prompter first unlocks the login keyring with its password (through
/// gnome-keyring's own call), as a user typing it in would; the keyring still reports the
/// prompt dismissed, so what tells is the item's state afterwards. Serves on a thread and a
/// bus connection of its own until it goes away.
class Prompter {
public:
    enum class Answer : std::uint8_t { decline, grant };

    explicit Prompter(Answer answer)
        : answer_(answer), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<std::string> started;
        std::future<std::string> failure = started.get_future();
        thread_ = std::thread([this](std::promise<std::string> promise) { serve(promise); }, std::move(started));
        if (const std::string message = failure.get(); !message.empty()) {
            thread_.join();
            release();
            throw std::runtime_error("the prompter could not start: " + message);
        }
    }

    ~Prompter() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        release();
    }

    Prompter(const Prompter&) = delete;
    Prompter& operator=(const Prompter&) = delete;

    /// How many prompts the keyring asked for.
    [[nodiscard]] int prompts() const { return prompts_; }

private:
    static constexpr const char* busName = "org.gnome.keyring.SystemPrompter";
    static constexpr const char* objectPath = "/org/gnome/keyring/Prompter";
    static constexpr const char* introspection =
        "<node><interface name='org.gnome.keyring.internal.Prompter'>"
        "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
        "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
        "</interface></node>";

    void release() {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    /// One call to the bus or the keyring; failures become the test's.
    static GVariant* call(GDBusConnection* connection, const char* destination, const char* path,
                          const char* interface, const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    void serve(std::promise<std::string>& started) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* connection = nullptr;
        if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        guint registration = 0;
        if (connection != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
            static const GDBusInterfaceVTable table = {&Prompter::onCall, nullptr, nullptr, {}};
            if (node != nullptr) {
                registration = g_dbus_connection_register_object(connection, objectPath, node->interfaces[0], &table,
                                                                 this, nullptr, &error);
                g_dbus_node_info_unref(node);
            }
        }
        bool owned = false;
        if (registration != 0) {
            // Refused, not queued, when a prompter is there already.
            if (GVariant* reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", busName, 4U))) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        if (owned) {
            started.set_value({});
            g_main_loop_run(loop_);
            // Given back before the connection closes, so that the next prompter finds the
            // name free.
            if (GVariant* reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", busName))) {
                g_variant_unref(reply);
            }
        } else {
            started.set_value(error != nullptr ? error->message : "the prompter's name is taken");
        }
        if (error != nullptr) g_error_free(error);
        if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
        if (connection != nullptr) {
            (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context_);
    }

    static void onCall(GDBusConnection* connection, const gchar* /*sender*/, const gchar* /*path*/,
                       const gchar* /*interface*/, const gchar* method, GVariant* /*parameters*/,
                       GDBusMethodInvocation* invocation, gpointer self) {
        auto& prompter = *static_cast<Prompter*>(self);
        if (g_strcmp0(method, "BeginPrompting") == 0) {
            ++prompter.prompts_;
            if (prompter.answer_ == Answer::grant) unlockLoginKeyring(connection);
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.keyring.Prompter.Failed",
                                                   "No prompt is shown here.");
    }

    /// What a user typing the password in would do: the login keyring unlocked with it.
    static void unlockLoginKeyring(GDBusConnection* connection) {
        const char* state = std::getenv("KELO_KEYRING_STATE");
        std::ifstream file(std::string(state != nullptr ? state : "") + "/password");
        std::string password;
        if (!std::getline(file, password) || password.empty()) {
            ADD_FAILURE() << "no keyring password";
            return;
        }
        constexpr const char* service = "org.freedesktop.secrets";
        constexpr const char* servicePath = "/org/freedesktop/secrets";
        GVariant* opened = call(connection, service, servicePath, "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (opened == nullptr) return;
        const gchar* session = nullptr;
        g_variant_get_child(opened, 1, "&o", &session);
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
        GVariant* unlocked =
            call(connection, service, servicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword",
                 g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret));
        if (unlocked != nullptr) g_variant_unref(unlocked);
        if (GVariant* reply = call(connection, service, session, "org.freedesktop.Secret.Session", "Close", nullptr)) {
            g_variant_unref(reply);
        }
        g_variant_unref(opened);
    }

    Answer answer_;
    std::atomic<int> prompts_{0};
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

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

// An item is the vault's only when its attributes, besides the keyring's own "xdg:" ones, are
// exactly the service and the account. Another program's items under the same two, told
// apart by attributes of their own (or carrying fewer), are never read, replaced or deleted:
// the vault's item is made beside them and goes alone.
TEST_F(SecretVaultTest, ItemsWithOtherAttributesAreNotTheVaults) {
    struct Case {
        const char* name;
        std::vector<AttributeSet> foreign;  // each also gets the row's "service"
    };
    const std::string generic = "org.freedesktop.Secret.Generic";
    const std::vector<Case> cases = {
        // A program that keeps two tokens apart by a third attribute, as `secret-tool store`
        // writes them.
        {"two kinds",
         {{{"xdg:schema", generic}, {"account", "a"}, {"kind", "access"}},
          {{"xdg:schema", generic}, {"account", "a"}, {"kind", "refresh"}}}},
        // Our own schema name with one attribute more: the keyring's replace-on-create takes
        // any item that has every attribute of the new one.
        {"our schema name and more", {{{"xdg:schema", "app.kelo.Secret"}, {"account", "a"}, {"kind", "access"}}}},
        // No schema name at all, one attribute more.
        {"no schema name", {{{"account", "a"}, {"kind", "access"}}}},
        // Fewer attributes: the service alone.
        {"service only", {{{"xdg:schema", generic}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string service = vault.service() + "." + c.name;
        clearService(service);
        SecretVault rowVault(service);

        std::vector<KeyringItem> theirs;
        for (std::size_t index = 0; index < c.foreign.size(); ++index) {
            AttributeSet attributes = c.foreign[index];
            attributes["service"] = service;
            const std::string secret = "their secret " + std::to_string(index);
            storeItem(attributes, secret);
            std::erase_if(attributes, [](const auto& entry) { return entry.first.starts_with("xdg:"); });
            theirs.push_back({attributes, secret});
        }
        std::sort(theirs.begin(), theirs.end());
        ASSERT_EQ(itemsOfService(service), theirs);

        EXPECT_EQ(rowVault.read("a"), std::nullopt);
        rowVault.remove("a");
        EXPECT_EQ(itemsOfService(service), theirs);

        rowVault.save("mine", "a");
        rowVault.save("mine again", "a");
        std::vector<KeyringItem> both = theirs;
        both.push_back({{{"service", service}, {"account", "a"}}, "mine again"});
        std::sort(both.begin(), both.end());
        EXPECT_EQ(itemsOfService(service), both);
        EXPECT_EQ(rowVault.read("a"), "mine again");

        rowVault.remove("a");
        EXPECT_EQ(itemsOfService(service), theirs);
        EXPECT_EQ(rowVault.read("a"), std::nullopt);
        clearService(service);
    }
}

/// Tests that find the keyring locked: its daemon restarted without the password, as a
/// second daemon on the same HOME loads it. Each leaves the keyring unlocked.
class SecretVaultLockedTest : public SecretVaultTest {
protected:
    void TearDown() override {
        if (restarted_) restartKeyring("unlocked");
        SecretVaultTest::TearDown();
    }

    void lockKeyring() {
        restarted_ = true;
        restartKeyring("locked");
    }
    void unlockKeyring() { restartKeyring("unlocked"); }

    /// The vault's item under account "a", as the tests compare items.
    [[nodiscard]] KeyringItem ours(const std::string& secret) const {
        return {{{"service", vault.service()}, {"account", "a"}}, secret};
    }

private:
    bool restarted_ = false;
};

std::vector<KeyringItem> sorted(std::vector<KeyringItem> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// A keyring loaded locked shows the vault's item only by its attributes' names (the values
// hashed): the vault still knows it as its own and asks for it to be unlocked. When that does
// not happen (no prompter at all, as without a display, or the prompt refused), read, save
// and remove fail instead of finding nothing or succeeding, and the item is still there,
// alone, once the keyring is unlocked again. When the prompt is granted, each does its work
// on the item. Another program's item under the same service and account stays as it was.
TEST_F(SecretVaultLockedTest, LockedItemIsUnlockedOrTheCallFails) {
    struct Case {
        const char* name;
        std::function<void(SecretVault&)> operation;
        std::optional<std::string> afterward;  // the vault's secret once the operation is granted
    };
    const std::vector<Case> cases = {
        {"read", [](SecretVault& v) { EXPECT_EQ(v.read("a"), "mine"); }, "mine"},
        {"save", [](SecretVault& v) { v.save("replaced", "a"); }, "replaced"},
        {"remove", [](SecretVault& v) { v.remove("a"); }, std::nullopt},
    };
    const std::string service = vault.service();
    const KeyringItem theirs{{{"service", service}, {"account", "a"}, {"kind", "access"}}, "theirs"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearService(service);
        storeItem({{"xdg:schema", "org.freedesktop.Secret.Generic"},
                   {"service", service},
                   {"account", "a"},
                   {"kind", "access"}},
                  "theirs");
        vault.save("mine", "a");
        const std::vector<KeyringItem> before = sorted({theirs, ours("mine")});

        lockKeyring();
        EXPECT_THROW(c.operation(vault), SecretVaultError);
        {
            const Prompter refusing(Prompter::Answer::decline);
            EXPECT_THROW(c.operation(vault), SecretVaultError);
            EXPECT_EQ(refusing.prompts(), 1);
        }
        unlockKeyring();
        EXPECT_EQ(itemsOfService(service), before);

        lockKeyring();
        {
            const Prompter granting(Prompter::Answer::grant);
            c.operation(vault);
            EXPECT_EQ(granting.prompts(), 1);
        }
        std::vector<KeyringItem> after = {theirs};
        if (c.afterward) after.push_back(ours(*c.afterward));
        EXPECT_EQ(itemsOfService(service), sorted(after));
    }
}

// Another program's locked items under the vault's service and account show their own
// attribute too (hashed): they are not the vault's, so reading finds nothing and removing has
// nothing to do, neither asking for an unlock. A save needs the keyring unlocked to make the
// vault's item beside them: refused, it fails; granted, the item is made and theirs stay.
TEST_F(SecretVaultLockedTest, OtherProgramsLockedItemsAreNotAskedFor) {
    struct Case {
        const char* name;
        std::vector<AttributeSet> foreign;  // each also gets the test's service and account "a"
    };
    const std::vector<Case> cases = {
        {"nothing stored", {}},
        {"another program's items",
         {{{"xdg:schema", "org.freedesktop.Secret.Generic"}, {"kind", "access"}},
          {{"xdg:schema", "app.kelo.Secret"}, {"kind", "refresh"}}}},
    };
    const std::string service = vault.service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearService(service);
        std::vector<KeyringItem> theirs;
        for (AttributeSet attributes : c.foreign) {
            attributes["service"] = service;
            attributes["account"] = "a";
            storeItem(attributes, "theirs");
            std::erase_if(attributes, [](const auto& entry) { return entry.first.starts_with("xdg:"); });
            theirs.push_back({attributes, "theirs"});
        }

        lockKeyring();
        {
            const Prompter granting(Prompter::Answer::grant);
            EXPECT_EQ(vault.read("a"), std::nullopt);
            EXPECT_NO_THROW(vault.remove("a"));
            EXPECT_EQ(granting.prompts(), 0);
        }
        {
            const Prompter refusing(Prompter::Answer::decline);
            EXPECT_THROW(vault.save("mine", "a"), SecretVaultError);
            EXPECT_EQ(refusing.prompts(), 1);
        }
        {
            const Prompter granting(Prompter::Answer::grant);
            vault.save("mine", "a");
            EXPECT_EQ(granting.prompts(), 1);
        }
        theirs.push_back(ours("mine"));
        EXPECT_EQ(itemsOfService(service), sorted(theirs));
    }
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
