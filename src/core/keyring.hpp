#pragma once
// The one layer through which secrets reach the OS keyring (Secret Service over the session bus),
// or a process-local store when KALVORO_KEYRING_MEMORY is set.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvoro::crypto {

inline constexpr std::string_view kAppService = "com.talmerin.kalvoro";
inline constexpr std::string_view kDatabaseKeyAccount = "db-encryption-key";
inline constexpr std::string_view kSyncMasterKeyAccount = "sync-master-key-v1";

enum class KeyringErrorKind { NotFound, Backend, InvalidFormat };

struct KeyringError {
  KeyringErrorKind kind;
  std::string detail;  // the backend's own text, for Backend
  // "keyring entry not found" / "keyring backend error: <detail>" / "invalid stored value format"
  std::string text() const;
};

template <class T>
using KeyringResult = std::expected<T, KeyringError>;

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual KeyringResult<std::string> get(std::string_view service, std::string_view account) = 0;
  virtual KeyringResult<void> set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // A missing entry is success.
  virtual KeyringResult<void> remove(std::string_view service, std::string_view account) = 0;
  // true for a store that ends with the process (KALVORO_KEYRING_MEMORY): its keys are throw-away, so
  // nothing may be escrowed for them.
  virtual bool is_process_local() const { return false; }
};

// Process-local map behind a mutex.
std::shared_ptr<Keyring> make_memory_keyring();
// How long one keyring operation may take, prompts included, before it fails: an unlock dialog the
// member answers fits; a service that never answers does not hold the start.
inline constexpr std::chrono::milliseconds kSecretServiceLimit{10000};
// Secret Service through libsecret; every operation ends within `limit` (and a short wind-down),
// and after one that did not, the next ones of the following minute fail at once.
std::shared_ptr<Keyring> make_secret_service_keyring(std::chrono::milliseconds limit = kSecretServiceLimit);
// The store chosen once per process from KALVORO_KEYRING_MEMORY; every later call gives the same one.
std::shared_ptr<Keyring> process_keyring();
// Whether KALVORO_KEYRING_MEMORY asks for the in-memory store right now (present, valid UTF-8).
bool memory_keyring_requested();
// A new store of the kind the environment asks for right now.
std::shared_ptr<Keyring> keyring_from_environment();

KeyringResult<std::string> keyring_get(Keyring& k, std::string_view service, std::string_view account);
KeyringResult<void> keyring_set(Keyring& k, std::string_view service, std::string_view account, std::string_view value);
KeyringResult<void> keyring_delete(Keyring& k, std::string_view service, std::string_view account);
// Bytes travel as standard padded base64; reading requires canonical padding.
KeyringResult<std::vector<std::uint8_t>> keyring_get_bytes(Keyring& k, std::string_view service, std::string_view account);
KeyringResult<void> keyring_set_bytes(Keyring& k, std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> bytes);
KeyringResult<void> store_sync_master_key(Keyring& k, std::string_view service, std::span<const std::uint8_t> key);

}  // namespace kalvoro::crypto
