// SecretStore over libsecret's item API, binary values, synchronous calls.
#include "kelo/platform/SecretStore.hpp"

#include "kelo/platform/UTF8.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace kelo::platform {
namespace {

// Our items are those whose attributes, leaving out the keyring's own "xdg:" ones, are exactly
// "service" and "account". The schema name goes into the items we create ("xdg:schema", which
// keyring managers show) but is never matched, so an item that `secret-tool store service ...
// account ...` wrote (under its own schema name) is ours too. An item that carries anything
// more (another program keeping two items apart by a third attribute) or less is not: it is
// never read, replaced or deleted here.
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
struct ObjectRelease {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct ItemListRelease {
    void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
};
struct ListRelease {
    void operator()(GList* list) const noexcept { g_list_free(list); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableRelease>;
using ItemList = std::unique_ptr<GList, ItemListRelease>;
using BorrowedList = std::unique_ptr<GList, ListRelease>;  // the list only, not the objects in it
using Service = std::unique_ptr<SecretService, ObjectRelease>;
using Collection = std::unique_ptr<SecretCollection, ObjectRelease>;
using Item = std::unique_ptr<SecretItem, ObjectRelease>;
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

// While its collection is locked, a gnome-keyring item shows each attribute under this
// prefix and its name, with the value hashed ("gkr:compat:hashed:xdg:schema" included; a
// plain "xdg:schema" may come besides).
constexpr char hashedPrefix[] = "gkr:compat:hashed:";

/// Whether the item's attributes, besides "xdg:" ones, are exactly these (the search matches
/// every item that carries them, whatever else it carries). A locked item is judged by the
/// names it shows: its values, hashed, have been matched by the search already.
bool isNamedBy(SecretItem* item, GHashTable* wanted) {
    const Attributes carried(secret_item_get_attributes(item));
    if (!carried) return false;
    const bool locked = secret_item_get_locked(item) != FALSE;
    guint named = 0;
    GHashTableIter iterator;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iterator, carried.get());
    while (g_hash_table_iter_next(&iterator, &key, &value)) {
        const auto* name = static_cast<const char*>(key);
        const bool hashed = locked && g_str_has_prefix(name, hashedPrefix);
        if (hashed) name += sizeof hashedPrefix - 1;
        if (g_str_has_prefix(name, "xdg:")) continue;
        const auto* expected = static_cast<const char*>(g_hash_table_lookup(wanted, name));
        if (expected == nullptr) return false;
        if (!hashed && g_strcmp0(expected, static_cast<const char*>(value)) != 0) return false;
        ++named;
    }
    return named == g_hash_table_size(wanted);
}

/// Our items under the service and account, in the keyring's order, locked or not.
ItemList searchOurs(GHashTable* table) {
    GError* raw = nullptr;
    ItemList found(secret_service_search_sync(nullptr, &schema(), table, SECRET_SEARCH_ALL, nullptr, &raw));
    failOn(raw);
    GList* ours = nullptr;
    for (GList* at = found.get(); at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (isNamedBy(item, table)) ours = g_list_prepend(ours, g_object_ref(item));
    }
    return ItemList(g_list_reverse(ours));
}

BorrowedList lockedAmong(GList* items) {
    GList* locked = nullptr;
    for (GList* at = items; at != nullptr; at = at->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(at->data))) locked = g_list_prepend(locked, at->data);
    }
    return BorrowedList(locked);
}

/// Asks the Secret Service to unlock these items or collections, which may make the desktop
/// prompt for their collection. What it reports unlocked is not taken on trust: a prompt
/// that is dismissed, or that cannot be shown at all (no display), ends without an error,
/// so callers look at the objects again.
void requestUnlock(GList* objects) {
    GError* raw = nullptr;
    (void)secret_service_unlock_sync(nullptr, objects, nullptr, nullptr, &raw);
    failOn(raw);
}

/// Our items under the service and account, in the keyring's order, each unlocked. Only our
/// locked items are asked for (other programs' are left as found); then the search runs
/// again, so that each is judged by its real attributes (the first search's proxies keep
/// what the locked item showed). An item of ours that stays locked fails the call: it is
/// there, only out of reach.
ItemList ourItems(GHashTable* table) {
    ItemList ours = searchOurs(table);
    {
        const BorrowedList locked = lockedAmong(ours.get());
        if (!locked) return ours;
        requestUnlock(locked.get());
    }
    ours = searchOurs(table);
    if (lockedAmong(ours.get())) {
        throw SecretStoreError(SECRET_ERROR_IS_LOCKED, "The keyring holding the item is locked.");
    }
    return ours;
}

/// The default collection (the login keyring), made when there is none, as libsecret's own
/// store does.
Collection defaultCollection() {
    GError* raw = nullptr;
    const Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    failOn(raw);
    if (!service) throw SecretStoreError(-1, "The keyring could not be reached.");
    Collection collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &raw));
    failOn(raw);
    if (collection) return collection;
    collection.reset(secret_collection_create_sync(service.get(), "Default keyring", SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_CREATE_NONE, nullptr, &raw));
    failOn(raw);
    if (!collection) throw SecretStoreError(-1, "The keyring has no default collection.");
    return collection;
}

}  // namespace

void SecretStore::store(std::string_view account, std::string_view secret, std::string_view label) const {
    const Attributes table = attributes(service_, account);
    requireAttributeText(label, "label");
    const std::string labelText(label);
    const Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));

    GError* raw = nullptr;
    const ItemList existing = ourItems(table.get());
    if (existing) {
        const gboolean replaced =
            secret_item_set_secret_sync(static_cast<SecretItem*>(existing->data), value.get(), nullptr, &raw);
        failOn(raw);
        if (!replaced) throw SecretStoreError(-1, "The keyring did not store the item.");
        // Further items of ours, left by other writers, go: one item from now on.
        for (GList* other = existing->next; other != nullptr; other = other->next) {
            (void)secret_item_delete_sync(static_cast<SecretItem*>(other->data), nullptr, &raw);
            failOn(raw);
        }
        return;
    }

    // A new item, never the keyring's replace-on-create: that takes over any item carrying
    // every attribute of the new one, another program's with one attribute more included.
    // A locked collection is asked for first; one that stays locked refuses the item.
    const Collection collection = defaultCollection();
    if (secret_collection_get_locked(collection.get())) {
        const BorrowedList only(g_list_prepend(nullptr, collection.get()));
        requestUnlock(only.get());
    }
    const Item created(secret_item_create_sync(collection.get(), &schema(), table.get(), labelText.c_str(),
                                               value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &raw));
    failOn(raw);
    if (!created) throw SecretStoreError(-1, "The keyring did not store the item.");
}

std::optional<std::string> SecretStore::lookup(std::string_view account) const {
    const Attributes table = attributes(service_, account);
    const ItemList ours = ourItems(table.get());
    if (!ours) return std::nullopt;
    auto* item = static_cast<SecretItem*>(ours->data);
    GError* raw = nullptr;
    (void)secret_item_load_secret_sync(item, nullptr, &raw);
    failOn(raw);
    const Value value(secret_item_get_secret(item));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr || length == 0) return std::string();
    return std::string(bytes, length);
}

bool SecretStore::clear(std::string_view account) const {
    const Attributes table = attributes(service_, account);
    const ItemList ours = ourItems(table.get());
    GError* raw = nullptr;
    for (GList* at = ours.get(); at != nullptr; at = at->next) {
        (void)secret_item_delete_sync(static_cast<SecretItem*>(at->data), nullptr, &raw);
        failOn(raw);
    }
    return ours != nullptr;
}

}  // namespace kelo::platform
