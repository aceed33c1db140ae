// SecretServiceStore: generic-password items in the Secret Service through libsecret.
//
// Reads never ask the service to unlock anything. A search without SECRET_SEARCH_UNLOCK
// returns locked items as locked instead of prompting, and the collection's own Locked
// property is checked first, so a locked keyring always reads as "unavailable", even for an
// item that does not exist: an unlocked keyring is the only place where "no such item" can be
// trusted.
// Opening a collection by object path lives in libsecret's "subject to change" part; it has
// not changed since it appeared.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>

#include "platform/credential_store.h"

namespace platform {
namespace {

// Items carry the schema name as the attribute xdg:schema, and lookups match it, so items of
// other programs that happen to use the same attribute names are never read or replaced.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"quillspan.GenericPassword",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::unexpected<CredentialError> unavailable(std::string reason) {
  return std::unexpected(CredentialError{CredentialFault::unavailable, std::move(reason)});
}

std::unexpected<CredentialError> unavailable(std::string_view what, GError* raw) {
  ErrorPtr error(raw);
  std::string reason(what);
  if (error) {
    reason += ": ";
    reason += error->message;
  }
  return unavailable(std::move(reason));
}

HashPtr attributes(const CredentialKey& key) {
  return HashPtr(secret_attributes_build(schema(), "service", key.service.c_str(), "account",
                                         key.account.c_str(), nullptr));
}

// The collection the store works in, unlocked, with the service connection it belongs to.
// The collection only points weakly at its service, so the service reference is kept for as
// long as the collection is used: two threads connecting at once can each get a separate
// service object, and the one that is not cached dies with its last reference.
struct Opened {
  ObjectPtr<SecretService> service;
  ObjectPtr<SecretCollection> collection;
  SecretCollection* get() const { return collection.get(); }
};

std::expected<Opened, CredentialError> open_collection(const std::string& path) {
  GError* error = nullptr;
  // The shared service connection; OPEN_SESSION so secrets can be transferred.
  ObjectPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return unavailable("secret service unavailable", error);

  // A fresh proxy per call: its Locked property is read from the service now, not from a
  // cache that may have missed a change.
  ObjectPtr<SecretCollection> collection(
      path.empty() ? secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &error)
                   : secret_collection_new_for_dbus_path_sync(
                         service.get(), path.c_str(), SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) {
    if (error) return unavailable("collection unavailable", error);
    return unavailable("no default collection");
  }
  if (secret_collection_get_locked(collection.get())) return unavailable("collection is locked");
  return Opened{std::move(service), std::move(collection)};
}

std::expected<ItemList, CredentialError> search(SecretCollection* collection,
                                                const CredentialKey& key, bool load_secrets) {
  GError* error = nullptr;
  auto attrs = attributes(key);
  const int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  ItemList items(secret_collection_search_sync(
      collection, schema(), attrs.get(), static_cast<SecretSearchFlags>(flags), nullptr, &error));
  if (error) return unavailable("search failed", error);
  return items;
}

}  // namespace

SecretServiceStore::SecretServiceStore() = default;

SecretServiceStore::SecretServiceStore(std::string collection_path)
    : collection_path_(std::move(collection_path)) {}

std::expected<void, CredentialError> SecretServiceStore::check(const CredentialKey& key) {
  return check_credential_key(key);
}

std::expected<core::SecretBytes, CredentialError> SecretServiceStore::get(
    const CredentialKey& key) {
  if (auto r = check_credential_key(key); !r) return std::unexpected(std::move(r).error());
  auto collection = open_collection(collection_path_);
  if (!collection) return std::unexpected(std::move(collection).error());
  auto items = search(collection->get(), key, true);
  if (!items) return std::unexpected(std::move(items).error());
  GList* list = items->get();
  if (!list) return std::unexpected(CredentialError{CredentialFault::missing, "no such item"});
  // Replacing keeps one item per name; two mean someone else wrote one and the right answer
  // is unknown.
  if (list->next) return unavailable("several items have this name");
  auto* item = static_cast<SecretItem*>(list->data);
  if (secret_item_get_locked(item)) return unavailable("item is locked");
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return unavailable("secret was not delivered");
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (!data && length != 0) return unavailable("secret was not delivered");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  return core::SecretBytes(bytes, bytes + length);
}

std::expected<void, CredentialError> SecretServiceStore::set(const CredentialKey& key,
                                                             std::span<const std::uint8_t> secret) {
  if (auto r = check_credential_key(key); !r) return std::unexpected(std::move(r).error());
  auto collection = open_collection(collection_path_);
  if (!collection) return std::unexpected(std::move(collection).error());

  // secret_value_new copies into libsecret's own wiped memory.
  static const gchar kEmpty[] = "";
  ValuePtr value(
      secret_value_new(secret.empty() ? kEmpty : reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream"));
  auto attrs = attributes(key);
  const std::string label = key.service + " (" + key.account + ")";
  GError* error = nullptr;
  ObjectPtr<SecretItem> item(secret_item_create_sync(collection->get(), schema(), attrs.get(),
                                                     label.c_str(), value.get(),
                                                     SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
  if (!item) return unavailable("store failed", error);
  return {};
}

std::expected<Removal, CredentialError> SecretServiceStore::remove(const CredentialKey& key) {
  if (auto r = check_credential_key(key); !r) return std::unexpected(std::move(r).error());
  auto collection = open_collection(collection_path_);
  if (!collection) return std::unexpected(std::move(collection).error());
  auto items = search(collection->get(), key, false);
  if (!items) return std::unexpected(std::move(items).error());
  if (!items->get()) return Removal::absent;
  for (GList* l = items->get(); l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) return unavailable("item is locked");
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &error)) return unavailable("delete failed", error);
  }
  return Removal::removed;
}

}  // namespace platform
