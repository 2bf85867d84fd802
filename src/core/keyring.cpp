#include "core/keyring.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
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

// The Secret Service is asked asynchronously on a context of the calling thread's own, so that no
// call waits past its deadline: a bus that never answers, a stopped keyring daemon or a prompt
// nobody can see (a keyring dialog on a display without anyone at it) all end in an error. At the
// deadline the call is cancelled, which also dismisses an open prompt; a call that does not finish
// even then is left to its context, which nothing runs any more.
struct PendingCall {
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

void on_call_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  if (call->abandoned) {
    delete call;
    return;
  }
  call->result = G_ASYNC_RESULT(g_object_ref(result));
}

using Clock = std::chrono::steady_clock;
// How long a cancelled call may take to wind down (its prompt dismissed) before it is left.
constexpr std::chrono::milliseconds kCancelGrace{1500};

struct CallResult {
  GAsyncResult* result = nullptr;  // owned; null when the call was left unfinished
  bool late = false;               // the deadline passed (a result then is the cancellation's)
  ~CallResult() {
    if (result) g_object_unref(result);
  }
};

template <class Start>
void run_bounded(CallResult& out, Clock::time_point deadline, Start&& start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  auto* call = new PendingCall;
  start(cancel, &on_call_ready, call);
  std::optional<Clock::time_point> give_up;
  while (!call->result) {
    const auto now = Clock::now();
    if (!give_up && now >= deadline) {
      out.late = true;
      g_cancellable_cancel(cancel);
      give_up = now + kCancelGrace;
    }
    if (give_up && now >= *give_up) break;
    const auto until = give_up ? *give_up : deadline;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    GSource* wake = g_timeout_source_new(static_cast<guint>(std::max<long long>(1, wait)));
    g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  out.result = call->result;
  if (out.result) {
    delete call;
  } else {
    call->abandoned = true;  // the call still holds it, and its context
  }
  g_main_context_pop_thread_default(context);
  g_object_unref(cancel);
  g_main_context_unref(context);
}

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::chrono::milliseconds limit) : limit_(limit) {}

  KeyringResult<std::string> get(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    const auto deadline = start_call();
    if (!deadline) return std::unexpected(stalled());
    CallResult lookup;
    run_bounded(lookup, *deadline, [&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
      secret_password_lookup(kalvoro_schema(), cancel, ready, data, "service", s.c_str(), "account", a.c_str(), nullptr);
    });
    if (!lookup.result || lookup.late) return std::unexpected(timed_out());
    ErrorHolder err;
    SecretValue* value = secret_password_lookup_binary_finish(lookup.result, &err.error);
    if (err.error) {
      if (value) secret_value_unref(value);
      return std::unexpected(err.backend());
    }
    if (!value) {
      // A locked collection answers a lookup with nothing; that is no absent entry.
      auto locked = locked_entry_exists(s, a, *deadline);
      if (!locked) return std::unexpected(locked.error());
      if (*locked) {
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
    const auto deadline = start_call();
    if (!deadline) return std::unexpected(stalled());
    // Without a default collection the service would ask, in a dialog, for a new keyring to be made:
    // where nobody answers it that waits for ever, and a keyring made that way is none the desktop
    // unlocks at sign-in. Such a store is refused at once instead.
    auto store = connect(*deadline);
    if (!store) return std::unexpected(store.error());
    CallResult alias;
    run_bounded(alias, *deadline, [&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
      secret_collection_for_alias(store->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, ready, data);
    });
    if (!alias.result || alias.late) return std::unexpected(timed_out());
    ErrorHolder alias_err;
    SecretCollection* collection = secret_collection_for_alias_finish(alias.result, &alias_err.error);
    const bool has_default = collection != nullptr;
    if (collection) g_object_unref(collection);
    if (alias_err.error) return std::unexpected(alias_err.backend());
    if (!has_default) {
      return std::unexpected(KeyringError{KeyringErrorKind::Backend,
                                          "the keyring service has no default keyring to keep the entry in"});
    }
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    CallResult stored;
    run_bounded(stored, *deadline, [&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
      secret_password_store_binary(kalvoro_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, cancel, ready,
                                   data, "service", s.c_str(), "account", a.c_str(), nullptr);
    });
    secret_value_unref(secret);
    if (!stored.result || stored.late) return std::unexpected(timed_out());
    ErrorHolder err;
    const gboolean ok = secret_password_store_finish(stored.result, &err.error);
    if (!ok || err.error) return std::unexpected(err.backend());
    return {};
  }

  KeyringResult<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    const auto deadline = start_call();
    if (!deadline) return std::unexpected(stalled());
    CallResult cleared;
    run_bounded(cleared, *deadline, [&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
      secret_password_clear(kalvoro_schema(), cancel, ready, data, "service", s.c_str(), "account", a.c_str(), nullptr);
    });
    if (!cleared.result || cleared.late) return std::unexpected(timed_out());
    ErrorHolder err;
    // FALSE without an error means there was nothing to delete, which counts as success.
    secret_password_clear_finish(cleared.result, &err.error);
    if (err.error) return std::unexpected(err.backend());
    return {};
  }

 private:
  struct ServiceRef {
    SecretService* service = nullptr;
    explicit ServiceRef(SecretService* s) : service(s) {}
    ServiceRef(ServiceRef&& o) noexcept : service(std::exchange(o.service, nullptr)) {}
    ~ServiceRef() {
      if (service) g_object_unref(service);
    }
    SecretService* get() const { return service; }
  };

  KeyringResult<ServiceRef> connect(Clock::time_point deadline) {
    CallResult got;
    run_bounded(got, deadline, [&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
      secret_service_get(SECRET_SERVICE_NONE, cancel, ready, data);
    });
    if (!got.result || got.late) return std::unexpected(timed_out());
    ErrorHolder err;
    SecretService* store = secret_service_get_finish(got.result, &err.error);
    if (!store) return std::unexpected(err.backend());
    return ServiceRef(store);
  }

  // true when the store holds an entry for (service, account) that is locked.
  KeyringResult<bool> locked_entry_exists(const std::string& service, const std::string& account,
                                          Clock::time_point deadline) {
    auto store = connect(deadline);
    if (!store) return false;
    GHashTable* attributes =
        secret_attributes_build(kalvoro_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    CallResult searched;
    run_bounded(searched, deadline, [&](GCancellable* cancel, GAsyncReadyCallback ready, gpointer data) {
      secret_service_search(store->get(), kalvoro_schema(), attributes, SECRET_SEARCH_ALL, cancel, ready, data);
    });
    g_hash_table_unref(attributes);
    if (!searched.result || searched.late) return std::unexpected(timed_out());
    ErrorHolder err;
    GList* items = secret_service_search_finish(store->get(), searched.result, &err.error);
    bool locked = false;
    for (GList* it = items; it; it = it->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(it->data))) locked = true;
    }
    g_list_free_full(items, g_object_unref);
    return locked;
  }

  // The deadline of a call starting now, or none while an earlier call's time-out still stands:
  // a service that did not answer is not waited for again at every read of a start.
  std::optional<Clock::time_point> start_call() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (stalled_until_ && now < *stalled_until_) return std::nullopt;
    stalled_until_.reset();
    return now + limit_;
  }

  KeyringError timed_out() {
    {
      std::lock_guard lock(mutex_);
      stalled_until_ = Clock::now() + kStallMemory;
    }
    return stalled();
  }

  KeyringError stalled() const {
    const auto tenths = (limit_.count() + 50) / 100;
    const std::string seconds = std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
    return KeyringError{KeyringErrorKind::Backend, "the keyring service did not answer within " + seconds + " seconds"};
  }

  // How long a time-out is taken as the answer for the calls that follow.
  static constexpr std::chrono::seconds kStallMemory{60};
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::optional<Clock::time_point> stalled_until_;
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

std::shared_ptr<Keyring> make_secret_service_keyring(std::chrono::milliseconds limit) {
  return std::make_shared<SecretServiceKeyring>(limit);
}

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
