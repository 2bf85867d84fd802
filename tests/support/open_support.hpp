#pragma once
// Fakes for opening databases in tests: a keyring that behaves like the OS store (its keys outlive
// the process, so escrow applies) and an attachment store kept in memory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/keyring.hpp"
#include "database/opening_services.hpp"

namespace kalvoro::testing {

// A private folder on a memory file system where there is one: databases created there are real
// SQLCipher files, without the cost of a disk flush at every schema step.
class MemoryTempDir {
 public:
  MemoryTempDir() {
    std::filesystem::path base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "kalvoro-open-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~MemoryTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  MemoryTempDir(const MemoryTempDir&) = delete;
  MemoryTempDir& operator=(const MemoryTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class PersistentTestKeyring final : public crypto::Keyring {
 public:
  crypto::KeyringResult<std::string> get(std::string_view s, std::string_view a) override { return inner_->get(s, a); }
  crypto::KeyringResult<void> set(std::string_view s, std::string_view a, std::string_view v) override {
    return inner_->set(s, a, v);
  }
  crypto::KeyringResult<void> remove(std::string_view s, std::string_view a) override { return inner_->remove(s, a); }
  bool is_process_local() const override { return false; }

 private:
  std::shared_ptr<crypto::Keyring> inner_ = crypto::make_memory_keyring();
};

// Content-addressed like the real store: identical bytes give the same id.
struct MemoryAttachments {
  std::map<std::string, std::vector<std::uint8_t>> by_id;
  std::vector<std::string> deleted;
  bool fail_store = false;
  bool corrupt_reads = false;
};

class MemoryAttachmentStore final : public db::AttachmentStore {
 public:
  explicit MemoryAttachmentStore(std::shared_ptr<MemoryAttachments> data) : data_(std::move(data)) {}
  Result<db::StoredAttachment> store(std::span<const std::uint8_t> bytes, const std::optional<std::string>&) override {
    if (data_->fail_store) return fail(std::string("store refused"));
    std::string digest = sha256_hex_bytes(bytes);
    std::string id = "att-" + digest.substr(0, 16);
    bool existed = data_->by_id.contains(id);
    data_->by_id[id] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return db::StoredAttachment{id, digest, bytes.size(), existed};
  }
  Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view id) override {
    auto it = data_->by_id.find(std::string(id));
    if (it == data_->by_id.end()) return std::optional<std::vector<std::uint8_t>>{};
    auto copy = it->second;
    if (data_->corrupt_reads && !copy.empty()) copy[0] ^= 0xFF;
    return std::optional<std::vector<std::uint8_t>>{copy};
  }

 private:
  std::shared_ptr<MemoryAttachments> data_;
};

inline db::AttachmentStoreService memory_attachment_service(std::shared_ptr<MemoryAttachments> data) {
  db::AttachmentStoreService s;
  s.open = [data](const AppContext&, const db::PoolHandle&) -> Result<std::unique_ptr<db::AttachmentStore>> {
    return std::unique_ptr<db::AttachmentStore>(new MemoryAttachmentStore(data));
  };
  s.delete_if_unreferenced = [data](const db::PoolHandle&, db::AttachmentStore&, std::string_view id) -> Status {
    data->deleted.emplace_back(id);
    return ok();
  };
  return s;
}

}  // namespace kalvoro::testing
