/*
 * Snapshot chunks are stored undecoded by `keep`, and `finish` later decodes, verifies, orders and
 * joins them, so a bad chunk surfaces only at the end. Attachment chunks are decoded on arrival by
 * `add` and held by index, so `first_missing` can name a gap and `join` merely concatenates. Both
 * paths share one length check ahead of decoding.
 */
#include "replication/transfer_chunks.hpp"

#include <fmt/format.h>

#include <set>

#include "core/hash.hpp"

namespace kalvoro::local_sync {

namespace {

// A chunk's bytes; a text longer than a full chunk's base64 is refused before it is decoded.
Result<Bytes> chunk_bytes(const std::string& data) {
  // 65,536 bytes make 21,846 groups of three, the last one padded, and so 21,846 * 4 = 87,384
  // characters; a text of exactly that length still passes.
  if (data.size() > kChunkBase64Chars) return fail(fmt::format("{} base64 characters exceed a chunk", data.size()));
  return base64_decode(data);
}

}  // namespace

bool SnapshotAssembly::keep(SnapshotChunkPayload chunk) {
  if (chunk.total_chunks == 0 || chunk.total_chunks > kMaxSnapshotChunks) return false;
  // The count includes repeats: with a total of 3, a fourth chunk is dropped even if two of the
  // three kept share an index, which `finish` then reports.
  if (chunks_.size() >= chunk.total_chunks) return false;
  chunks_.push_back(std::move(chunk));
  return true;
}

Result<Bytes> SnapshotAssembly::finish(const SnapshotCompletePayload& complete) {
  std::vector<SnapshotChunkPayload> chunks = std::move(chunks_);
  chunks_.clear();
  // Only a snapshot sealed to this device's recipient key is taken: patient data never arrives plain.
  if (!complete.snapshot_encrypted) return fail("Snapshot is not sealed to this device; refusing plaintext patient data");
  if (chunks.empty()) return fail("No snapshot chunks received");
  const std::uint32_t expected = chunks.front().total_chunks;
  std::vector<const Bytes*> by_index(expected, nullptr);
  std::vector<Bytes> decoded;
  // `by_index` points into this vector, so it must not reallocate while chunks are added; without
  // the reserve, earlier pointers would dangle.
  decoded.reserve(chunks.size());  // at most `expected`, itself within the cap
  std::size_t distinct = 0;
  for (const auto& c : chunks) {
    if (c.total_chunks != expected) {
      return fail(fmt::format("Inconsistent total_chunks: chunk {} says {}, expected {}", c.chunk_index, c.total_chunks,
                              expected));
    }
    auto bytes = chunk_bytes(c.data);
    if (!bytes) return fail(fmt::format("Chunk {} base64 decode failed: {}", c.chunk_index, bytes.error()));
    if (sha256_hex_bytes(*bytes) != c.checksum) return fail(fmt::format("Checksum mismatch for chunk {}", c.chunk_index));
    if (c.chunk_index < expected && by_index[c.chunk_index]) {
      return fail(fmt::format("Duplicate chunk index {}", c.chunk_index));
    }
    decoded.push_back(std::move(*bytes));
    // An index outside the range is decoded but not counted, so it ends in the missing-chunks
    // error below.
    if (c.chunk_index < expected) {
      by_index[c.chunk_index] = &decoded.back();
      ++distinct;
    }
  }
  if (distinct != expected) return fail(fmt::format("Missing snapshot chunks: got {} of {}", distinct, expected));
  Bytes joined;
  std::size_t size = 0;
  for (std::uint32_t i = 0; i < expected; ++i) {
    if (!by_index[i]) return fail(fmt::format("Missing snapshot chunk {}", i));
    size += by_index[i]->size();
  }
  joined.reserve(size);
  for (const Bytes* part : by_index) joined.insert(joined.end(), part->begin(), part->end());
  // The chunk checksums cover only their own bytes; this one also covers the indexes, since
  // swapped pieces would join into different bytes.
  const std::string digest = sha256_hex_bytes(joined);
  if (digest != complete.final_checksum) {
    return fail(fmt::format("Final snapshot checksum mismatch: expected {}, got {}", complete.final_checksum, digest));
  }
  return joined;
}

Status AttachmentAssembly::add(const AttachmentChunkPayload& chunk) {
  if (expected_ && chunk.attachment_id != id_) return fail(std::string("attachment chunk id mismatch"));
  if (!expected_) {
    // A total of 0 is taken as 1, so a lone chunk with index 0 completes the transfer.
    const std::uint32_t count = chunk.total_chunks == 0 ? 1 : chunk.total_chunks;
    if (count > kMaxAttachmentChunks) {
      return fail(fmt::format("attachment total_chunks {} exceeds cap {}", count, kMaxAttachmentChunks));
    }
    expected_ = count;
    id_ = chunk.attachment_id;
    sha256_ = chunk.sha256;
    mime_type_ = chunk.mime_type;
  }
  if (chunk.chunk_index >= *expected_) {
    return fail(fmt::format("attachment chunk_index {} out of range for total {}", chunk.chunk_index, *expected_));
  }
  auto bytes = chunk_bytes(chunk.data);
  if (!bytes) return fail(bytes.error());
  const auto earlier = parts_.find(chunk.chunk_index);
  const std::uint64_t replaced = earlier == parts_.end() ? 0 : earlier->second.size();
  // `replaced` is already part of `total_`, so the subtraction cannot wrap. Holding 100,000 bytes
  // and replacing a 65,536-byte part with 40,000 gives 74,464.
  if (total_ - replaced + bytes->size() > kMaxAttachmentBytes) {
    return fail(fmt::format("attachment transfer exceeds {} byte cap", kMaxAttachmentBytes));
  }
  total_ = total_ - replaced + bytes->size();
  parts_[chunk.chunk_index] = std::move(*bytes);
  return ok();
}

// The map iterates in index order, so the first key that differs from the counter marks a gap:
// parts 0, 1 and 3 give 2. Before the first chunk the total is 0 and nothing is reported missing.
std::optional<std::uint32_t> AttachmentAssembly::first_missing() const {
  std::uint32_t next = 0;
  for (const auto& [index, part] : parts_) {
    if (index != next) return next;
    ++next;
  }
  if (next < total_chunks()) return next;
  return std::nullopt;
}

Bytes AttachmentAssembly::join() const {
  Bytes out;
  out.reserve(static_cast<std::size_t>(total_));
  for (const auto& [index, part] : parts_) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace kalvoro::local_sync
