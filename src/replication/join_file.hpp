#pragma once
// The practice file a host makes for one new device when the practice is too large to send over the
// network. It holds the document a snapshot carries, cut into pieces of 1 MiB, each sealed
// (XChaCha20-Poly1305) under a key drawn for this file alone; that key is sealed to the joining key
// the device proved on the connection the host refused, so only that device opens it. The plain
// header names the device, its key, the practice and the host's change-log position in the same read
// as the rows; every piece is bound to the header, its index and whether it is the last, so a header
// changed, a piece moved, cut off or added does not open.
//
// Layout: kJoinFileMagic, the header's JSON on one line, then the pieces, each its plaintext plus the
// 16-byte tag, every one but the last full and the last always shorter than a full one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "crypto/secret.hpp"
#include "replication/snapshot_document.hpp"
#include "replication/snapshot_stream.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kJoinFileMagic = "KALVORO-PRACTICE-FILE 1\n";
inline constexpr std::size_t kJoinFilePieceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxJoinFileHeaderBytes = 16 * 1024;

inline constexpr std::string_view kJoinFileNotOne =
    "This is not a practice file made for a new device. On the hosting device, open Sync & Devices and make the "
    "file for this device there.";
inline constexpr std::string_view kJoinFileForAnotherDevice =
    "This practice file was made for another device. On the hosting device, make a file for this device.";
inline constexpr std::string_view kJoinFileOtherPractice =
    "This practice file belongs to another practice than the one this device is joining.";
inline constexpr std::string_view kNoFileOnHost =
    "The hosting device has no practice file made for this device. Make the file for it on the hosting device, "
    "then open it here.";
inline constexpr std::string_view kJoinFileDamaged =
    "The practice file is damaged or incomplete. Copy it again from the hosting device.";

struct JoinFileHeader {
  std::string org_hash;
  std::string for_device;
  std::string recipient_pubkey_b64;  // the joining key the host's refusal proved
  std::string host_device;
  std::int64_t position = 0;  // the host's change-log head in the read the rows came from
  std::string position_change_id;
  std::string created_at;
  std::string nonce_b64;       // 16 bytes; a piece's nonce is these and its index
  std::string sealed_key_b64;  // the file's key sealed to recipient_pubkey_b64
  bool operator==(const JoinFileHeader&) const = default;
  KALVORO_JSON_RECORD(JoinFileHeader, org_hash, for_device, recipient_pubkey_b64, host_device, position,
                      position_change_id, created_at, nonce_b64, sealed_key_b64)
};

struct JoinFileTarget {
  std::string device_id;
  std::string recipient_pubkey_b64;
  std::string org_hash;
};

struct MadeJoinFile {
  JoinFileHeader header;
  std::uint64_t size_bytes = 0;
  SnapshotMetadata metadata;
};

// Written under a temporary name beside `path` (0600), flushed and renamed; a failure leaves nothing.
// `progress` hears the document's bytes written so far.
Result<MadeJoinFile> write_join_file(const db::PoolHandle& pool, const Clock& clock, std::string_view host_device_id,
                                     std::string_view organization_id, const JoinFileTarget& target,
                                     const std::filesystem::path& path,
                                     const std::function<void(std::uint64_t)>& progress = {});

// The document of an opened file, read at any offset by opening the piece that holds it.
class JoinFileSource final : public SnapshotSource {
 public:
  ~JoinFileSource() override;
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override;
  std::uint64_t document_size() const { return document_size_; }

 private:
  friend struct JoinFileOpener;
  JoinFileSource() = default;
  Status load_piece(std::uint64_t index);

  int fd_ = -1;
  std::uint64_t data_start_ = 0;
  std::uint64_t pieces_ = 0;
  std::uint64_t last_piece_bytes_ = 0;  // sealed, tag included
  std::uint64_t document_size_ = 0;
  std::string header_digest_;
  std::array<std::uint8_t, 16> nonce_{};
  crypto::Key32 key_{};
  crypto::SecretBytes piece_;
  std::uint64_t piece_index_ = UINT64_MAX;
  std::function<void(std::uint64_t)> progress_;
};

struct OpenedJoinFile {
  JoinFileHeader header;
  std::unique_ptr<JoinFileSource> source;
};

// Opens a file for this device: its header must name `device_id`, `org_hash` and the public key of
// `joining_secret`, and the file's key must open with that secret (each refused with the kind
// NotForThisDevice); a file of another kind is Invalid, a damaged one Corrupt, a read that fails Io.
// `progress` hears the offsets read as the pieces open.
Result<OpenedJoinFile> open_join_file(const std::filesystem::path& path, std::string_view device_id,
                                      std::string_view org_hash, const crypto::Key32& joining_secret,
                                      const std::function<void(std::uint64_t)>& progress = {});

// What a device that took in a file keeps until the host gives it its keys (a device setting): the
// host that made it and the position its catch-up starts from.
struct PendingFileJoin {
  std::string host_device;
  std::int64_t position = 0;
  std::string position_change_id;
  bool operator==(const PendingFileJoin&) const = default;
  KALVORO_JSON_RECORD(PendingFileJoin, host_device, position, position_change_id)
};
inline constexpr std::string_view kPendingFileJoinSetting = "lan_file_join";
Status note_pending_file_join(const db::PoolHandle& pool, const Clock& clock, const PendingFileJoin& pending);
std::optional<PendingFileJoin> pending_file_join(const db::PoolHandle& pool);
Status forget_pending_file_join(const db::PoolHandle& pool);

// What the host keeps of a device it refused for size, to make its file: a device setting
// "lan_file_route:<device id>".
struct FileRouteRequest {
  std::string device_id;
  std::optional<std::string> device_name;
  std::string recipient_pubkey_b64;
  std::string refused_at;
  std::optional<std::string> file_made_at;
  bool operator==(const FileRouteRequest&) const = default;
  KALVORO_JSON_RECORD(FileRouteRequest, device_id, device_name, recipient_pubkey_b64, refused_at, file_made_at)
};
std::string file_route_setting_key(std::string_view device_id);
Status note_file_route_request(const db::PoolHandle& pool, const Clock& clock, const FileRouteRequest& request);
std::optional<FileRouteRequest> file_route_request(const db::PoolHandle& pool, std::string_view device_id);
Result<std::vector<FileRouteRequest>> file_route_requests(const db::PoolHandle& pool);
Status forget_file_route_request(const db::PoolHandle& pool, std::string_view device_id);

}  // namespace kalvoro::local_sync
