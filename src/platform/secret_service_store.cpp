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

// The calling thread's own main context for the length of one store call. libsecret's objects
// are D-Bus proxies: each listens for its object's signals and has them delivered on the context
// that was the thread's default when it was made, which is the application's main loop unless
// the caller has one of its own. There libsecret's handlers would run while a worker thread
// still uses the objects, and its handler of an item (or collection) deleted that the object
// had not listed yet, as when another program removes one just as a call begins, loses the list
// it was building. On a context of their own the signals wait until the call is over and are
// dropped unseen once the objects are gone.
class CallContext {
 public:
  CallContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~CallContext() {
    // What the proxies left queued: their signals (now for nobody) and the release of their
    // subscriptions, which GIO runs on this context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

 private:
  GMainContext* context_;
};

// The service connection of one call, on the call's context. Not libsecret's shared connection:
// that one lives as long as the process, listening for every collection's signals on whichever
// context the first caller had; this one is gone with the call, and the session it opened with
// the service (for moving secrets, which the service otherwise keeps until the process leaves
// the bus) is closed first.
class ServiceConnection {
 public:
  static std::expected<ServiceConnection, CredentialError> open(bool transfer_secrets) {
    GError* error = nullptr;
    ObjectPtr<SecretService> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr,
        transfer_secrets ? SECRET_SERVICE_OPEN_SESSION : SECRET_SERVICE_NONE, nullptr, &error));
    if (!service) return unavailable("secret service unavailable", error);
    return ServiceConnection(std::move(service));
  }
  ServiceConnection(ServiceConnection&&) = default;
  ServiceConnection& operator=(ServiceConnection&&) = delete;
  ~ServiceConnection() {
    if (!service_) return;
    const gchar* session = secret_service_get_session_dbus_path(service_.get());
    if (session == nullptr) return;
    auto* proxy = G_DBUS_PROXY(service_.get());
    // The answer does not matter: a session the service no longer has is closed as well.
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), session,
        "org.freedesktop.Secret.Session", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  SecretService* get() const { return service_.get(); }

 private:
  explicit ServiceConnection(ObjectPtr<SecretService> service) : service_(std::move(service)) {}
  ObjectPtr<SecretService> service_;
};

// The collection the store works in, unlocked, with the connection it belongs to, all on the
// call's own context (declared first, so it outlives them). The collection only points weakly at
// its service, so the service is kept for as long as the collection is used.
struct Opened {
  std::unique_ptr<CallContext> context;
  ServiceConnection service;
  ObjectPtr<SecretCollection> collection;
  SecretCollection* get() const { return collection.get(); }
};

// `transfer_secrets`: whether the call reads or writes a secret, which needs a session.
std::expected<Opened, CredentialError> open_collection(const std::string& path,
                                                       bool transfer_secrets) {
  auto context = std::make_unique<CallContext>();
  auto service = ServiceConnection::open(transfer_secrets);
  if (!service) return std::unexpected(std::move(service).error());

  // A fresh proxy per call: its Locked property is read from the service now, not from a
  // cache that may have missed a change.
  GError* error = nullptr;
  ObjectPtr<SecretCollection> collection(
      path.empty() ? secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &error)
                   : secret_collection_new_for_dbus_path_sync(
                         service->get(), path.c_str(), SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) {
    if (error) return unavailable("collection unavailable", error);
    return unavailable("no default collection");
  }
  if (secret_collection_get_locked(collection.get())) return unavailable("collection is locked");
  return Opened{std::move(context), std::move(*service), std::move(collection)};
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
  auto collection = open_collection(collection_path_, true);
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
  auto collection = open_collection(collection_path_, true);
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
  auto collection = open_collection(collection_path_, false);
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
