#include "core/keyring.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "core/codec.hpp"

namespace kalvoro::crypto {

namespace {

class MemoryKeyring final : public Keyring {
 public:
  bool is_process_local() const override { return true; }
  KeyringResult<std::string> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::unexpected(KeyringError{KeyringErrorKind::NotFound, {}});
    return it->second;
  }
  KeyringResult<void> set(std::string_view service, std::string_view account, std::string_view value) override {
    std::lock_guard lock(mutex_);
    entries_[key(service, account)] = std::string(value);
    return {};
  }
  KeyringResult<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    entries_.erase(key(service, account));
    return {};
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// One item per (service, account), found by those two attributes.
const SecretSchema* kalvoro_schema() {
  static const SecretSchema schema = {
      "com.talmerin.kalvoro.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  KeyringError backend() const {
    return KeyringError{KeyringErrorKind::Backend, error && error->message ? error->message : "unknown error"};
  }
};

// true when the store holds an entry for (service, account) that is locked.
bool locked_entry_exists(const std::string& service, const std::string& account) {
  ErrorHolder err;
  SecretService* store = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
  if (!store) return false;
  GHashTable* attributes =
      secret_attributes_build(kalvoro_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GList* items = secret_service_search_sync(store, kalvoro_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &err.error);
  bool locked = false;
  for (GList* it = items; it; it = it->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(it->data))) locked = true;
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(store);
  return locked;
}

class SecretServiceKeyring final : public Keyring {
 public:
  KeyringResult<std::string> get(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    ErrorHolder err;
    SecretValue* value =
        secret_password_lookup_binary_sync(kalvoro_schema(), nullptr, &err.error, "service", s.c_str(), "account",
                                           a.c_str(), nullptr);
    if (err.error) {
      if (value) secret_value_unref(value);
      return std::unexpected(err.backend());
    }
    if (!value) {
      // A locked collection answers a lookup with nothing; that is no absent entry.
      if (locked_entry_exists(s, a)) {
        return std::unexpected(KeyringError{KeyringErrorKind::Backend, "the keychain holding the entry is locked"});
      }
      return std::unexpected(KeyringError{KeyringErrorKind::NotFound, {}});
    }
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string text(bytes ? bytes : "", bytes ? len : 0);
    secret_value_unref(value);
    return text;
  }

  KeyringResult<void> set(std::string_view service, std::string_view account, std::string_view value) override {
    const std::string s(service), a(account);
    const std::string label = s + " (" + a + ")";
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    ErrorHolder err;
    const gboolean stored = secret_password_store_binary_sync(kalvoro_schema(), SECRET_COLLECTION_DEFAULT,
                                                              label.c_str(), secret, nullptr, &err.error, "service",
                                                              s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(secret);
    if (!stored || err.error) return std::unexpected(err.backend());
    return {};
  }

  KeyringResult<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    ErrorHolder err;
    // FALSE without an error means there was nothing to delete, which counts as success.
    secret_password_clear_sync(kalvoro_schema(), nullptr, &err.error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (err.error) return std::unexpected(err.backend());
    return {};
  }
};

}  // namespace

std::string KeyringError::text() const {
  switch (kind) {
    case KeyringErrorKind::NotFound: return "keyring entry not found";
    case KeyringErrorKind::Backend: return "keyring backend error: " + detail;
    case KeyringErrorKind::InvalidFormat: return "invalid stored value format";
  }
  return "keyring backend error: " + detail;
}

std::shared_ptr<Keyring> make_memory_keyring() { return std::make_shared<MemoryKeyring>(); }

std::shared_ptr<Keyring> make_secret_service_keyring() { return std::make_shared<SecretServiceKeyring>(); }

bool memory_keyring_requested() {
  const char* value = std::getenv("KALVORO_KEYRING_MEMORY");
  return value != nullptr && is_valid_utf8(value);
}

std::shared_ptr<Keyring> keyring_from_environment() {
  return memory_keyring_requested() ? make_memory_keyring() : make_secret_service_keyring();
}

std::shared_ptr<Keyring> process_keyring() {
  static const std::shared_ptr<Keyring> keyring = keyring_from_environment();
  return keyring;
}

KeyringResult<std::string> keyring_get(Keyring& k, std::string_view service, std::string_view account) {
  return k.get(service, account);
}

KeyringResult<void> keyring_set(Keyring& k, std::string_view service, std::string_view account,
                                std::string_view value) {
  return k.set(service, account, value);
}

KeyringResult<void> keyring_delete(Keyring& k, std::string_view service, std::string_view account) {
  return k.remove(service, account);
}

KeyringResult<std::vector<std::uint8_t>> keyring_get_bytes(Keyring& k, std::string_view service,
                                                           std::string_view account) {
  auto text = k.get(service, account);
  if (!text) return std::unexpected(text.error());
  auto bytes = base64_decode(*text, Base64::Standard);
  if (!bytes) return std::unexpected(KeyringError{KeyringErrorKind::InvalidFormat, {}});
  return std::move(*bytes);
}

KeyringResult<void> keyring_set_bytes(Keyring& k, std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> bytes) {
  return k.set(service, account, base64_encode(bytes, Base64::Standard));
}

KeyringResult<void> store_sync_master_key(Keyring& k, std::string_view service, std::span<const std::uint8_t> key) {
  return keyring_set_bytes(k, service, "sync-master-key-v1", key);
}

}  // namespace kalvoro::crypto
