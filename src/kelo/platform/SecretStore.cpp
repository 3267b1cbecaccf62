// SecretStore over libsecret's password API, binary values, synchronous calls.
#include "kelo/platform/SecretStore.hpp"

#include "kelo/platform/UTF8.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace kelo::platform {
namespace {

// An item is named by its service and account alone. The schema name goes into the items we
// create ("xdg:schema", which keyring managers show) but is never matched: an item that
// another tool stored under the same service and account (`secret-tool store service ...
// account ...` writes its own schema name) is the same item, found, replaced and deleted
// like ours, so one service and account never holds two items.
const SecretSchema& schema() {
    static const SecretSchema value = {
        "app.kelo.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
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
struct ItemListRelease {
    void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableRelease>;
using ItemList = std::unique_ptr<GList, ItemListRelease>;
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

/// Throws the error that a call reported, if any (taking ownership of it).
void failOn(GError* raw) {
    const Error error(raw);
    if (!error) return;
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

    // The existing item's secret is replaced, whoever created it: the keyring's own
    // replace-on-create compares every attribute, the schema name included, and would add a
    // second item beside another tool's.
    GError* raw = nullptr;
    const ItemList existing(secret_service_search_sync(
        nullptr, &schema(), table.get(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
        nullptr, &raw));
    failOn(raw);
    if (existing) {
        const gboolean replaced =
            secret_item_set_secret_sync(static_cast<SecretItem*>(existing->data), value.get(), nullptr, &raw);
        failOn(raw);
        if (!replaced) throw SecretStoreError(-1, "The keyring did not store the item.");
        // Further items under the same name, left by other writers, go: one item from now on.
        for (GList* other = existing->next; other != nullptr; other = other->next) {
            (void)secret_item_delete_sync(static_cast<SecretItem*>(other->data), nullptr, &raw);
            failOn(raw);
        }
        return;
    }

    const gboolean stored = secret_password_storev_binary_sync(&schema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                                               labelText.c_str(), value.get(), nullptr, &raw);
    failOn(raw);
    if (!stored) throw SecretStoreError(-1, "The keyring did not store the item.");
}

std::optional<std::string> SecretStore::lookup(std::string_view account) const {
    const Attributes table = attributes(service_, account);
    GError* raw = nullptr;
    const Value value(secret_password_lookupv_binary_sync(&schema(), table.get(), nullptr, &raw));
    failOn(raw);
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
    failOn(raw);
    return removed != FALSE;
}

}  // namespace kelo::platform
