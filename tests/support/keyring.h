// The real Secret Service of the private test session (scripts/test starts one with an
// unlocked keyring), and throwaway collections that a test may lock and unlock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

namespace test_support {

inline bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

#define REQUIRE_KEYRING()                                            \
  do {                                                               \
    if (!::test_support::have_session_bus())                         \
      GTEST_SKIP() << "no D-Bus session (run through scripts/test)"; \
  } while (0)

// A throwaway collection with a known password, made through gnome-keyring's own
// non-interactive interface, so a test can lock and unlock it without any prompt and without
// touching the login collection other tests use at the same time. It talks to the service over
// the session bus directly, with a plain session of its own: no libsecret object of the test's
// is left listening for the service's signals on the test's main loop.
class TestCollection {
 public:
  static constexpr const char* kBus = "org.freedesktop.secrets";
  static constexpr const char* kService = "/org/freedesktop/secrets";
  static constexpr const char* kInternal =
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  TestCollection() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      fail(error);
      return;
    }
    GVariant* opened = call(kService, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!opened) return;
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    session_ = session;
    g_variant_unref(output);
    g_variant_unref(opened);

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(
        &props, "{sv}", "org.freedesktop.Secret.Collection.Label",
        g_variant_new_string(("quillspan test " + std::to_string(getpid())).c_str()));
    GVariant* reply = call(kService, kInternal, "CreateWithMasterPassword",
                           g_variant_new("(a{sv}@(oayays))", &props, master()), "(o)");
    if (!reply) return;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    path_ = path;
    g_variant_unref(reply);
  }
  ~TestCollection() {
    if (!path_.empty()) {
      unlock();
      if (GVariant* r =
              call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)"))
        g_variant_unref(r);
    }
    if (!session_.empty()) {
      if (GVariant* r = call(session_.c_str(), "org.freedesktop.Secret.Session", "Close",
                             nullptr, nullptr))
        g_variant_unref(r);
    }
    if (bus_) g_object_unref(bus_);
  }
  TestCollection(const TestCollection&) = delete;
  TestCollection& operator=(const TestCollection&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  bool lock() {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path_.c_str());
    GVariant* r = call(kService, "org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(ao)", &objects), "(aoo)");
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  bool unlock() {
    GVariant* r = call(kService, kInternal, "UnlockWithMasterPassword",
                       g_variant_new("(o@(oayays))", path_.c_str(), master()), nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  // The collection's password as the service takes a secret over a plain session.
  GVariant* master() {
    static constexpr char kPassword[] = "quillspan-test-collection";
    return g_variant_new(
        "(o@ay@ays)", session_.c_str(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1),
        "text/plain");
  }
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kBus, path, iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) fail(error);
    return reply;
  }
  void fail(GError* error) {
    why_ = error ? error->message : "unknown error";
    if (error) g_error_free(error);
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string path_;
  std::string why_;
};

}  // namespace test_support
