// SecretStore over libsecret's password API, binary values, synchronous calls.
#include "kelo/platform/SecretStore.hpp"

#include "kelo/platform/UTF8.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace kelo::platform {
namespace {

// Our own schema name goes into every item ("xdg:schema") and is matched on lookup, so items
// of other programs that happen to use the same attribute names stay out of reach.
const SecretSchema& schema() {
    static const SecretSchema value = {
        "app.kelo.Secret",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return value;
}

struct HashTableRelease {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ValueRelease {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
struct ErrorRelease {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableRelease>;
using Value = std::unique_ptr<SecretValue, ValueRelease>;
using Error = std::unique_ptr<GError, ErrorRelease>;

// D-Bus carries only valid UTF-8 strings, and attribute values end at their first NUL: text
// that cannot travel unchanged would name a different item, so it is refused here.
void requireAttributeText(std::string_view text, const char* what) {
    if (!isValidUTF8(text) || text.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(std::string("The keyring ") + what + " is not valid text.");
    }
}

Attributes attributes(const std::string& service, std::string_view account) {
    requireAttributeText(service, "service");
    requireAttributeText(account, "account");
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
    return table;
}

[[noreturn]] void fail(Error error) {
    // Code 0 is each domain's generic failure; 0 must never read as success.
    const std::int32_t status = error->code != 0 ? static_cast<std::int32_t>(error->code) : -1;
    throw SecretStoreError(status, error->message != nullptr ? error->message : "The keyring call failed.");
}

}  // namespace

void SecretStore::store(std::string_view account, std::string_view secret, std::string_view label) const {
    const Attributes table = attributes(service_, account);
    requireAttributeText(label, "label");
    const std::string labelText(label);
    const Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    GError* raw = nullptr;
    // Replaces the secret of an item with the same attributes instead of adding a second one.
    const gboolean stored = secret_password_storev_binary_sync(&schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                                               labelText.c_str(), value.get(), nullptr, &raw);
    Error error(raw);
    if (error) fail(std::move(error));
    if (!stored) throw SecretStoreError(-1, "The keyring did not store the item.");
}

std::optional<std::string> SecretStore::lookup(std::string_view account) const {
    const Attributes table = attributes(service_, account);
    GError* raw = nullptr;
    const Value value(secret_password_lookupv_binary_sync(&schema(), table.get(), nullptr, &raw));
    Error error(raw);
    if (error) fail(std::move(error));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr || length == 0) return std::string();
    return std::string(bytes, length);
}

bool SecretStore::clear(std::string_view account) const {
    const Attributes table = attributes(service_, account);
    GError* raw = nullptr;
    const gboolean removed = secret_password_clearv_sync(&schema(), table.get(), nullptr, &raw);
    Error error(raw);
    if (error) fail(std::move(error));
    return removed != FALSE;
}

}  // namespace kelo::platform
