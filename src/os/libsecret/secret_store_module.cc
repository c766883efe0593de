// The loadable secret store module: the protection key in the Secret Service
// (libsecret). Built as its own shared object (halvit-secret-store.so), linked
// against libsecret and nothing of ours but header-only types (secret_store.h).
// Every call is bounded by a watchdog that cancels it, and nothing asks for an
// unlock or a new collection: a locked or missing default collection means
// "no key here".
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "os/secret_store.h"
#include "os/thread_checker_marks.h"

namespace halvit::os {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(5);
constexpr char kLabel[] = "Halvit Deck protected data key";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.halvit.Deck.ProtectedData";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Cancels `cancellable` when the scope has not ended within kCallLimit
// (a Secret Service being activated, or one that never answers).
class Watchdog {
 public:
  Watchdog() : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, kCallLimit, [this] { return done_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string encodeKey(const ProtectionKey& key) {
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::optional<ProtectionKey> decodeKey(const char* text, std::size_t length) {
  // 32 bytes are 44 characters with one "=" of padding.
  if (length != 44) return std::nullopt;
  unsigned char out[48];
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text), 44) != 33)
    return std::nullopt;
  ProtectionKey key;
  std::memcpy(key.data(), out, key.size());
  return key;
}

GHashTable* attributes() {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("purpose"), const_cast<char*>("protected-files"));
  return a;
}

std::vector<ProtectionKey> searchKeys(SecretService* service, GCancellable* cancel) {
  std::vector<ProtectionKey> keys;
  GHashTable* attrs = attributes();
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      service, schema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancel,
      &error);
  g_hash_table_unref(attrs);
  g_clear_error(&error);
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    if (auto key = decodeKey(text, length)) keys.push_back(*key);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return keys;
}

std::optional<ProtectionKey> createKey(SecretService* service, GCancellable* cancel) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &error);
  g_clear_error(&error);
  if (!collection) return std::nullopt;
  std::optional<ProtectionKey> result;
  ProtectionKey key;
  if (!secret_collection_get_locked(collection) && RAND_bytes(key.data(), key.size()) == 1) {
    const std::string text = encodeKey(key);
    SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
    GHashTable* attrs = attributes();
    SecretItem* item = secret_item_create_sync(collection, schema(), attrs, kLabel, value,
                                               SECRET_ITEM_CREATE_NONE, cancel, &error);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    g_clear_error(&error);
    if (item) {
      result = key;
      g_object_unref(item);
    }
  }
  g_object_unref(collection);
  return result;
}

std::vector<ProtectionKey> serviceKeys(bool create) {
  Watchdog watchdog;
  std::vector<ProtectionKey> keys;
  {
    // The calls run in libsecret and GIO, which hand them to GLib's D-Bus
    // worker thread through locks a thread checker cannot see.
    const UnseenByThreadChecker unseen;
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, watchdog.get(), &error);
    g_clear_error(&error);
    if (!service) return {};
    keys = searchKeys(service, watchdog.get());
    if (keys.empty() && create) {
      if (auto key = createKey(service, watchdog.get())) keys.push_back(*key);
    }
    g_object_unref(service);
  }
  return keys;
}

const SecretStoreModule kModule{&serviceKeys};

}  // namespace
}  // namespace halvit::os

extern "C" __attribute__((visibility("default"))) const halvit::os::SecretStoreModule* halvit_secret_store_module_1() {
  return &halvit::os::kModule;
}
