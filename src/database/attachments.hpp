#pragma once
// The attachment store: "attachments.db" in the data directory, one SQLCipher file (keyed with the
// device's database key) shared by every organization opened on this device. A row belongs to one
// organization and holds one copy of one content; equal bytes are kept once per organization. The
// clinical tables (documents, dental images, chat messages) name a row by its `attachment_id`.
//
// Files of older versions have a single `attachments` table without organizations: it becomes
// `attachments_shared`, and once per process its rows are handed to the organizations whose
// databases name them (the split). Rows nobody can claim stay shared; an organization reads a shared
// row only when its own database names that id.
//
// The file's `user_version`: 0 new or not yet migrated, 1 shared rows wait for a split, 2 nothing
// left to split.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/opening_services.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

inline constexpr std::string_view kAttachmentsFileName = "attachments.db";

// "abc.db" gives "abc"; "attachments.db", ".db" and names not ending in ".db" give none.
std::optional<std::string> org_id_from_database_file_name(std::string_view file_name);

// One connection, 5 s to obtain it.
PoolOptions attachment_pool_options();

// Opens (creating, encrypting a plaintext file in place, and migrating) the store file at `path`.
Result<PoolHandle> open_attachments_database(const AppContext& ctx, const std::filesystem::path& path);

// The store of one organization. Dropping it closes its connection.
class SqlAttachmentStore final : public AttachmentStore {
 public:
  SqlAttachmentStore(std::string org_id, PoolHandle pool, PoolHandle clinical, std::filesystem::path file);
  ~SqlAttachmentStore() override;
  SqlAttachmentStore(const SqlAttachmentStore&) = delete;
  SqlAttachmentStore& operator=(const SqlAttachmentStore&) = delete;

  // Hashes the bytes; answers the organization's row with that digest when there is one (nothing
  // written), else inserts a new row with a fresh id.
  Result<StoredAttachment> store(std::span<const std::uint8_t> bytes, const std::optional<std::string>& mime_type) override;
  // The organization's row first; a shared row only when the clinical database names the id.
  Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view attachment_id) override;
  // Removes the organization's row; a shared row only once nothing is left to split.
  Status remove(std::string_view attachment_id);

  // Held around "store, then write the row that names it" and around "count the references, then
  // delete", so a delete never takes bytes that an upload has just reused. Reentrant.
  std::unique_lock<std::recursive_mutex> lock_references() const;

  const std::string& org_id() const { return org_id_; }
  const PoolHandle& pool() const { return pool_; }
  const PoolHandle& clinical() const { return clinical_; }

 private:
  std::string org_id_;
  PoolHandle pool_;
  PoolHandle clinical_;
  std::filesystem::path file_;
};

// The store of the organization whose database `clinical` is. Runs the split once per process and
// data directory (never failing the open because of it).
Result<std::unique_ptr<SqlAttachmentStore>> open_attachment_store(const AppContext& ctx, const PoolHandle& clinical);

struct SplitReport {
  bool ran = false;  // false: already tried in this process, or nothing to split
  std::int64_t assigned = 0;
  std::int64_t copies = 0;
  std::int64_t kept_shared = 0;
  std::int64_t unreadable = 0;
};
// The split on its own (what open_attachment_store runs); for tests that need its counts.
SplitReport split_shared_attachments(const AppContext& ctx, const PoolHandle& store_pool);
// Forgets which data directories were split in this process (tests only).
void forget_attachment_splits_for_tests();

}  // namespace kalvoro::db
