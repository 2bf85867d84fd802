#pragma once
// The snapshot document: the whole replicated content of a practice's database in one compact JSON
// text (every registry table's rows with their field stamps, and the receipt baselines), its digest,
// and the 65,536-byte pieces it travels in. The export writes `total_size` 0 and an empty checksum
// inside the document and hands the real size and digest on beside it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/result.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

inline constexpr std::size_t kSnapshotPieceBytes = 65536;
inline constexpr std::size_t kMaxSnapshotBytes = 104'857'600;
// A host's refusal names a practice past the cap in its `details`: {"snapshot": "too_large",
// "cap_bytes": N}; the joiner then offers the backup file in its place.
inline constexpr std::string_view kSnapshotTooLarge = "too_large";
// A request for the keys alone from a device this host made no practice file for: {"snapshot": "no_file"}.
inline constexpr std::string_view kSnapshotNoFile = "no_file";

struct SnapshotMetadata {
  std::string created_at;
  std::string created_by_device;
  std::string organization_id;
  WireMap<std::uint64_t> entity_counts;
  std::uint64_t total_size = 0;
  std::string checksum;
  bool operator==(const SnapshotMetadata&) const = default;
  static constexpr std::string_view json_name = "SnapshotMetadata";
  static constexpr auto json_fields() {
    using S = SnapshotMetadata;
    return std::tuple{json::field("created_at", &S::created_at),
                      json::field("created_by_device", &S::created_by_device),
                      json::field("organization_id", &S::organization_id),
                      json::field("entity_counts", &S::entity_counts),
                      json::field("total_size", &S::total_size),
                      json::field("checksum", &S::checksum)};
  }
};

struct EntitySnapshot {
  std::string id;  // the empty text when the row's id is not text
  AnyJson data;    // column -> value, keys in byte order
  FieldTimestamps field_timestamps;
  std::string created_at;
  std::string updated_at;
  bool operator==(const EntitySnapshot&) const = default;
  static constexpr std::string_view json_name = "EntitySnapshot";
  static constexpr auto json_fields() {
    using S = EntitySnapshot;
    return std::tuple{json::field("id", &S::id), json::field("data", &S::data),
                      json::field("field_timestamps", &S::field_timestamps),
                      json::field("created_at", &S::created_at), json::field("updated_at", &S::updated_at)};
  }
};

struct BaselineRow {
  std::string purchase_order_id;
  std::string item_id;
  std::string lot_id;
  double value_before = 0;  // an integer reads too
  bool operator==(const BaselineRow&) const = default;
};

struct SnapshotData {
  SnapshotMetadata metadata;
  WireMap<std::vector<EntitySnapshot>> entities;  // table name -> rows
  std::vector<BaselineRow> po_receipt_baselines;  // absent reads as empty
  bool operator==(const SnapshotData&) const = default;
};

// One document, whitespace around it allowed; unknown keys ignored, a missing or repeated known key
// or a wrong type refuses the whole text.
Result<SnapshotData> deserialize_snapshot_data(std::string_view text);
// The `po_receipt_baselines` list on its own, by the same rules.
Result<std::vector<BaselineRow>> read_baselines(std::string_view text);
// The compact text in the fields' order; fails only on a value that cannot be written.
Result<std::string> serialize_snapshot_data(const SnapshotData& snapshot);
// The same text around an entities map the caller wrote itself ("{" ... "}", each table's rows as
// `write_record` writes them), so a large export never holds the rows as trees.
Result<std::string> assemble_snapshot_document(const SnapshotMetadata& metadata, std::string_view entities,
                                               const std::vector<BaselineRow>& baselines);

// SHA-256 as 64 lower-case hex digits.
std::string checksum_hex(std::span<const std::uint8_t> bytes);

struct SnapshotPiece {
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  Bytes bytes;
  std::string digest;
  bool operator==(const SnapshotPiece&) const = default;
};
// Full pieces of 65,536 bytes and a shorter last one; none for an empty buffer.
std::vector<SnapshotPiece> split_into_chunks(std::span<const std::uint8_t> bytes);

}  // namespace kalvoro::local_sync
