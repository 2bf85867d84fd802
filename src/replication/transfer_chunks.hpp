#pragma once
// Reassembly of the bulk transfers that travel in 65,536-byte chunks: the snapshot a joining device
// receives and the attachments both ends ask each other for. A peer's counts are checked against
// fixed caps before anything is kept; base64 texts longer than a full chunk are refused before they
// are decoded, so nothing a peer claims decides how much is allocated.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/result.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

inline constexpr std::size_t kChunkBytes = 65536;
inline constexpr std::size_t kChunkBase64Chars = 87384;
// A snapshot is at most 100 MiB before sealing: 1,601 chunks and the envelope's base64 growth.
inline constexpr std::uint32_t kMaxSnapshotChunks = 2200;
inline constexpr std::uint32_t kMaxAttachmentChunks = 4096;
inline constexpr std::uint64_t kMaxAttachmentBytes = 268435456;

// The joining device's side of a snapshot transfer: chunks kept in arrival order, then joined.
class SnapshotAssembly {
 public:
  // Keeps a chunk when its total is above 0 and within the cap and fewer chunks than it announces are
  // kept; false when the chunk is dropped.
  bool keep(SnapshotChunkPayload chunk);
  std::size_t kept() const { return chunks_.size(); }
  // Refuses a snapshot that is not sealed (the plain key fields of SnapshotCompletePayload are never
  // taken either). Checks every kept chunk (total, base64, checksum, repeats), joins them in index order and checks
  // the final checksum. The kept chunks are released either way.
  Result<Bytes> finish(const SnapshotCompletePayload& complete);

 private:
  std::vector<SnapshotChunkPayload> chunks_;
};

// One attachment being received on one connection.
class AttachmentAssembly {
 public:
  // Takes a chunk; an error drops the whole transfer. Complete when every index has arrived. The
  // first chunk taken fixes the id, digest, type and count; later chunks' own claims are ignored.
  Status add(const AttachmentChunkPayload& chunk);
  bool complete() const { return expected_ && parts_.size() == *expected_; }
  const std::string& attachment_id() const { return id_; }
  std::uint32_t total_chunks() const { return expected_.value_or(0); }
  // Decoded bytes held, a repeated index counted once.
  std::uint64_t received() const { return total_; }
  // The lowest index not yet received, if any.
  std::optional<std::uint32_t> first_missing() const;
  const std::string& sha256() const { return sha256_; }
  const std::optional<std::string>& mime_type() const { return mime_type_; }
  // The bytes in index order, once complete.
  Bytes join() const;

 private:
  std::optional<std::uint32_t> expected_;
  std::string id_;
  std::string sha256_;
  std::optional<std::string> mime_type_;
  std::map<std::uint32_t, Bytes> parts_;
  std::uint64_t total_ = 0;
};

}  // namespace kalvoro::local_sync
