/*
 * Exercises the reassembly of snapshots and attachments that arrive as base64 chunks. Helpers
 * build a predictable byte stream and cut it into chunk payloads, which the tests reorder or
 * damage before feeding them in. Snapshot chunks go through keep, which limits how many are held,
 * and finish then checks, decodes and joins them against the closing payload. Attachment chunks
 * are checked and decoded as add takes them, and join follows once complete says so.
 */
#include "replication/transfer_chunks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/hash.hpp"

namespace kalvoro::local_sync {
namespace {

Bytes stream_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// The total rounds up, so 2 * kChunkBytes + 5 bytes give 3 chunks, the last of 5 bytes, and an
// empty stream gives none. Each checksum covers the raw bytes, not their base64 text.
std::vector<SnapshotChunkPayload> chunks_of(const Bytes& stream) {
  const auto total = static_cast<std::uint32_t>((stream.size() + kChunkBytes - 1) / kChunkBytes);
  std::vector<SnapshotChunkPayload> out;
  for (std::uint32_t i = 0; i < total; ++i) {
    const auto part = std::span(stream).subspan(i * kChunkBytes, std::min(kChunkBytes, stream.size() - i * kChunkBytes));
    out.push_back({"", i, total, base64_encode(part), sha256_hex_bytes(part)});
  }
  return out;
}

TEST(SnapshotAssembly, JoinsInIndexOrderWhateverTheArrivalOrder) {
  const Bytes stream = stream_of(3 * kChunkBytes + 10);
  auto chunks = chunks_of(stream);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].data.size(), kChunkBase64Chars);
  // Each payload carries its own index, so the arrival order becomes 2, 1, 0, 3 while the indices
  // stay true.
  std::swap(chunks[0], chunks[2]);
  SnapshotAssembly a;
  for (auto& c : chunks) EXPECT_TRUE(a.keep(c));
  auto joined = a.finish({"", stream.size(), sha256_hex_bytes(stream), {}, {}, {}, true, {}});
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(*joined, stream);
  EXPECT_EQ(a.kept(), 0u);
}

TEST(SnapshotAssembly, RefusalsTable) {
  const Bytes stream = stream_of(2 * kChunkBytes + 5);
  // Taken from the undamaged stream, so each refusal below comes from the edited chunks alone.
  const SnapshotCompletePayload complete{"", stream.size(), sha256_hex_bytes(stream), {}, {}, {}, true, {}};
  using Edit = std::function<void(std::vector<SnapshotChunkPayload>&)>;
  const std::vector<std::tuple<std::string, Edit, std::string>> cases = {
      {"none kept", [](auto& c) { c.clear(); }, "No snapshot chunks received"},
      {"other total", [](auto& c) { c[1].total_chunks = 4; }, "Inconsistent total_chunks: chunk 1 says 4, expected 3"},
      {"not base64", [](auto& c) { c[1].data = "@@@@"; }, "Chunk 1 base64 decode failed: invalid base64"},
      {"longer than a chunk", [](auto& c) { c[2].data = std::string(kChunkBase64Chars + 4, 'A'); },
       "Chunk 2 base64 decode failed: 87388 base64 characters exceed a chunk"},
      {"checksum", [](auto& c) { c[0].checksum[0] = c[0].checksum[0] == 'a' ? 'b' : 'a'; }, "Checksum mismatch for chunk 0"},
      {"upper-case checksum", [](auto& c) {
         for (auto& ch : c[0].checksum) ch = static_cast<char>(std::toupper(ch));
       }, "Checksum mismatch for chunk 0"},
      {"repeated index", [](auto& c) { c[2] = c[1]; }, "Duplicate chunk index 1"},
      {"too few", [](auto& c) { c.pop_back(); }, "Missing snapshot chunks: got 2 of 3"},
      {"final checksum", [](auto& c) {
         // This chunk passes its own checksum, so only the hash of the whole stream can refuse it.
         // The flipped bit matters: stream_of repeats every 256 bytes, so its first five bytes
         // could equal the real last chunk.
         Bytes other = stream_of(5);
         other[0] ^= 1;
         c[2].data = base64_encode(other);
         c[2].checksum = sha256_hex_bytes(other);
       }, "Final snapshot checksum mismatch: expected " + complete.final_checksum + ", got "},
  };
  for (const auto& [name, edit, error] : cases) {
    SCOPED_TRACE(name);
    auto chunks = chunks_of(stream);
    edit(chunks);
    SnapshotAssembly a;
    // The result of keep is ignored because the refusal under test is the one finish reports.
    for (auto& c : chunks) a.keep(c);
    auto joined = a.finish(complete);
    ASSERT_FALSE(joined.has_value());
    // Compared as a prefix because the final checksum message goes on with the hash that was
    // computed.
    EXPECT_TRUE(joined.error().starts_with(error)) << joined.error();
  }
}

// The chunks, size and checksum all match, so the false flag alone causes the refusal, which also
// drops what was kept.
TEST(SnapshotAssembly, AnUnsealedSnapshotIsRefused) {
  const Bytes stream = stream_of(10);
  SnapshotAssembly a;
  for (auto& c : chunks_of(stream)) a.keep(c);
  auto joined = a.finish({"", stream.size(), sha256_hex_bytes(stream), {}, {}, {}, false, {}});
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), "Snapshot is not sealed to this device; refusing plaintext patient data");
  EXPECT_EQ(a.kept(), 0u);
}

TEST(SnapshotAssembly, CountsAPeerClaimsAreCappedBeforeAnythingIsKept) {
  SnapshotAssembly a;
  EXPECT_FALSE(a.keep({"", 0, 0, "", ""}));
  EXPECT_FALSE(a.keep({"", 0, kMaxSnapshotChunks + 1, "", ""}));
  EXPECT_FALSE(a.keep({"", 0, 4294967295u, "", ""}));
  // Empty data and checksum are accepted here, since content is not judged until finish. With a
  // total of 2, two chunks fit and a third is turned away.
  EXPECT_TRUE(a.keep({"", 0, 2, "", ""}));
  EXPECT_TRUE(a.keep({"", 1, 2, "", ""}));
  EXPECT_FALSE(a.keep({"", 1, 2, "", ""})) << "no more than the chunk's own total";
}

TEST(AttachmentAssembly, ChunksCapsAndReplacement) {
  const Bytes bytes = stream_of(kChunkBytes + 3);
  const auto part = [&](std::uint32_t i) {
    return std::span(bytes).subspan(i * kChunkBytes, i == 0 ? kChunkBytes : 3);
  };
  AttachmentAssembly a;
  ASSERT_TRUE(a.add({"att", "abc", "image/png", 1, 2, base64_encode(part(1))}));
  EXPECT_FALSE(a.complete());
  // The first chunk to arrive fixes the total, hash and type. The later total of 9 has no effect,
  // so indices 0 and 1 complete the attachment.
  ASSERT_TRUE(a.add({"att", "ignored", std::nullopt, 1, 9, base64_encode(part(1))})) << "a repeat replaces";
  ASSERT_TRUE(a.add({"att", "ignored", std::nullopt, 0, 9, base64_encode(part(0))}));
  EXPECT_TRUE(a.complete());
  EXPECT_EQ(a.join(), bytes);
  EXPECT_EQ(a.sha256(), "abc");
  EXPECT_EQ(a.mime_type(), "image/png");

  AttachmentAssembly empty;
  ASSERT_TRUE(empty.add({"att", "h", std::nullopt, 0, 0, ""}));
  EXPECT_TRUE(empty.complete()) << "total 0 counts as 1";

  const std::vector<std::pair<AttachmentChunkPayload, std::string>> refused = {
      {{"att", "h", std::nullopt, 0, 4097, ""}, "attachment total_chunks 4097 exceeds cap 4096"},
      {{"att", "h", std::nullopt, 2, 2, ""}, "attachment chunk_index 2 out of range for total 2"},
      {{"att", "h", std::nullopt, 0, 2, "not base64"}, "invalid base64"},
      {{"att", "h", std::nullopt, 0, 2, std::string(kChunkBase64Chars + 4, 'A')}, "87388 base64 characters exceed a chunk"},
  };
  for (const auto& [chunk, error] : refused) {
    // A fresh assembly for each row makes its chunk the first one, so its own total is the one
    // checked.
    AttachmentAssembly t;
    auto r = t.add(chunk);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
  }

  // 4,096 full chunks are exactly the byte cap; a larger chunk count cannot be claimed.
  AttachmentAssembly big;
  const std::string full = base64_encode(stream_of(kChunkBytes));
  // Eight full chunks, at indices 0, 512 and so on up to 3584, stand in for the whole set, which
  // is never completed here.
  for (std::uint32_t i = 0; i < 4096; i += 512) ASSERT_TRUE(big.add({"att", "h", std::nullopt, i, 4096, full}));
}

}  // namespace
}  // namespace kalvoro::local_sync
