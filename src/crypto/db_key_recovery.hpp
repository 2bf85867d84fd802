#pragma once
// Getting the database key back when the keyring lost it: the key is kept beside the databases in
// "db-key-recovery.json", wrapped under a key derived from the account recovery key; the account
// recovery key is typed by the user or fetched from the account's key listing of the cloud.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/cipher.hpp"
#include "crypto/secret.hpp"
#include "database/encryption.hpp"
#include "database/opening_services.hpp"
#include "net/cloud_endpoint.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::crypto {

// The associated data of the wrapped key: one fixed 28-byte text on every device.
inline constexpr std::string_view kRecoveryLabel = "kalvoro/db-key-recovery/v1.0";
static_assert(kRecoveryLabel.size() == 28);

inline constexpr std::string_view kRecoveryTempFileName = "db-key-recovery.json.tmp";
inline constexpr std::string_view kNoRecoveryData = "No recovery data was found on this device.";
inline constexpr std::string_view kRecoveryKeyEmpty = "The account recovery key is empty.";
inline constexpr std::string_view kRecoveryKeyMismatch =
    "This key does not match this database, or the recovery data is corrupt. Copy the exact recovery key from your "
    "account's web dashboard and try again.";
inline constexpr std::string_view kRecoveredKeyWrongLength = "recovered database key has the wrong length";
inline constexpr std::string_view kAccountKeysPath = "/account/api-keys";
inline constexpr std::string_view kProductId = "kalvoro";
inline constexpr std::size_t kMaxAccountKeysTried = 20;

struct RecoveryBlob {
  std::uint8_t v = 1;
  std::string salt;  // base64 of 16 bytes
  Ciphertext wrapped;
};

// Pretty-printed with two-space indentation, no line break at the end.
std::string serialize_recovery_blob(const RecoveryBlob& blob);
Result<RecoveryBlob> deserialize_recovery_blob(std::string_view text);

// A blob, nothing when no file is there, or "read recovery blob: ..." / "parse recovery blob: ...".
Result<std::optional<RecoveryBlob>> read_recovery_blob(const std::filesystem::path& path);
// Wraps `database_key` under `account_recovery_key` into <dir>/db-key-recovery.json through its .tmp
// file. A blank recovery key writes nothing; with `keep_existing` a readable blob stays.
Status write_recovery_blob(const std::filesystem::path& dir, std::span<const std::uint8_t, 32> database_key,
                           std::string_view account_recovery_key, bool keep_existing);
Result<Key32> derive_recovery_wrapping_key(std::string_view account_recovery_key, std::span<const std::uint8_t> salt);
Result<Key32> unwrap_recovery_blob(const RecoveryBlob& blob, std::string_view account_recovery_key);

// The usable keys of a key listing's `data` array: objects of this product with a non-empty, unmasked
// key, in order, at most 20.
std::vector<std::string> pick_account_recovery_keys(const json::Json& entries);

// "Unlocked <n> database(s)." and, with files that did not open, the list of them.
std::string summarize_unlocked_databases(const db::KeyProbeReport& report);

// The cloud calls of the recovery, each limited to 25 seconds.
struct RecoveryCloud {
  net::CloudEndpoint endpoint;
};
Result<std::vector<std::string>> fetch_account_recovery_keys(const RecoveryCloud& cloud, std::string_view access_token);

// The commands' bodies.
Status recover_database_key(const AppContext& ctx, std::string_view recovery_key);
Result<std::string> recover_with_account_keys(const AppContext& ctx, const std::vector<std::string>& keys);
Result<std::string> recover_database_key_with_account(const AppContext& ctx, const RecoveryCloud& cloud,
                                                      std::string_view email, std::string_view password);
Result<std::optional<std::string>> recover_database_key_with_session(const AppContext& ctx, const RecoveryCloud& cloud);
Status refresh_database_recovery(const AppContext& ctx, std::string_view recovery_key);

// The escrow an opening uses: the blob writer and reader above.
db::KeyEscrow key_escrow_service();

}  // namespace kalvoro::crypto
