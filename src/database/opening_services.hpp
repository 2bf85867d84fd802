#pragma once
// What opening a database uses from other areas of the program: the built-in record templates, the
// derived indexes, the organization's chat room, the attachment store and the sweep of legacy
// document files into it, and the key escrow (the recovery blob). Each is a small interface that its
// own module fills in at start-up (app/commands/database.cpp); a missing one is skipped, and none of
// them can make an opening fail. Opening itself writes no table of any domain.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/encryption.hpp"
#include "database/migrations/runner.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

struct StoredAttachment {
  std::string id;
  std::string sha256;  // of the stored bytes, 64 lower-case hex digits
  std::uint64_t size = 0;
  bool existed = false;  // identical bytes were already held
};

// The attachment store of the organization whose database is being opened.
class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;
  virtual Result<StoredAttachment> store(std::span<const std::uint8_t> bytes, const std::optional<std::string>& mime_type) = 0;
  // The stored bytes, or none when the store holds no such attachment.
  virtual Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view attachment_id) = 0;
};

struct AttachmentStoreService {
  // Opens the store that belongs to the database behind `pool`.
  std::function<Result<std::unique_ptr<AttachmentStore>>(const AppContext&, const PoolHandle&)> open;
  // Deletes the attachment when no live row of the database refers to it any more.
  std::function<Status(const PoolHandle&, AttachmentStore&, std::string_view attachment_id)> delete_if_unreferenced;
};

// The escrow of the database key under the account recovery key.
struct KeyEscrow {
  // The account recovery key this device keeps, or none. When unset, the keyring account
  // "account-recovery-key-v1" is read.
  std::function<std::optional<std::string>(const AppContext&)> device_recovery_key;
  // Wraps `key` under `recovery_key` into "db-key-recovery.json" in `data_dir`; with `keep_existing`
  // a readable blob already there stays as it is. Unset: nothing is written.
  std::function<Status(const std::filesystem::path& data_dir, const DatabaseKey& key, std::string_view recovery_key,
                       bool keep_existing)>
      write_recovery_blob;
  // true when a blob is present and parses, false when there is none, an error when it cannot be read
  // or parsed. When unset, a file holding a JSON object counts as a blob.
  std::function<Result<bool>(const std::filesystem::path& blob_path)> read_recovery_blob;
};

inline constexpr std::string_view kRecoveryKeyAccount = "account-recovery-key-v1";

// The runner's hooks with the real field-capture triggers: removed before the steps, installed after.
migrations::MigrationHooks opening_migration_hooks();

struct OpeningServices {
  // Inserts the built-in record templates that are missing.
  std::function<Status(const PoolHandle&)> seed_system_record_templates;
  // Indexes the pages' lists need beyond the versioned schema; rebuilt whenever one is missing. Each
  // structure is told to `progress` (its place, their number, its name) before it is made.
  using DerivedProgress = std::function<void(std::size_t done, std::size_t total, std::string_view name)>;
  std::function<Status(const PoolHandle&, const DerivedProgress& progress)> install_derived_indexes;
  // Makes the organization's shared chat room when it is missing; run for organizations only.
  std::function<Status(const PoolHandle&, std::string_view organization_id)> ensure_org_room;
  // Moves the document files of older versions into `attachments`; reports what it did itself.
  std::function<void(const AppContext&, const PoolHandle&, const AttachmentStoreService&)> sweep_legacy_documents;
  AttachmentStoreService attachments;
  KeyEscrow escrow;
  // Around the schema steps: the field-capture triggers and the change log of repairing steps.
  migrations::MigrationHooks migration_hooks = opening_migration_hooks();
};

}  // namespace kalvoro::db
