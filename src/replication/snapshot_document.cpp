/*
 * Reads snapshot JSON into SnapshotData, writes it back, and cuts finished bytes into pieces.
 * Reading goes through private wire structs: the record reader fills them, then baselines_of
 * checks and converts the baseline values. For writing, serialize_snapshot_data makes the entities
 * text and assemble_snapshot_document joins it between the metadata and the baselines. Both
 * directions have to agree on key names, which the wire structs and the literal keys in the
 * assembler spell out separately.
 */
#include "replication/snapshot_document.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/hash.hpp"

namespace kalvoro::local_sync {

namespace {

// The document as the wire records read and write it; a baseline's value is any JSON number.
struct BaselineWire {
  std::string purchase_order_id;
  std::string item_id;
  std::string lot_id;
  // Held as untyped JSON so that baselines_of can judge the value itself and name the row in its
  // refusal.
  AnyJson value_before;
  static constexpr std::string_view json_name = "BaselineRow";
  static constexpr auto json_fields() {
    using S = BaselineWire;
    return std::tuple{json::field("purchase_order_id", &S::purchase_order_id), json::field("item_id", &S::item_id),
                      json::field("lot_id", &S::lot_id), json::field("value_before", &S::value_before)};
  }
};

struct SnapshotWire {
  SnapshotMetadata metadata;
  WireMap<std::vector<EntitySnapshot>> entities;
  std::vector<BaselineWire> po_receipt_baselines;
  static constexpr std::string_view json_name = "SnapshotData";
  static constexpr auto json_fields() {
    using S = SnapshotWire;
    return std::tuple{json::field("metadata", &S::metadata), json::field("entities", &S::entities),
                      json::field("po_receipt_baselines", &S::po_receipt_baselines, json::kDefaulted)};
  }
};

}  // namespace

namespace {

Result<std::vector<BaselineRow>> baselines_of(std::vector<BaselineWire> wire) {
  std::vector<BaselineRow> out;
  out.reserve(wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    auto& b = wire[i];
    // Integers pass as well as fractions, so 5 becomes 5.0, while "5" or null refuses the whole
    // list. The index counts from zero: a bad third row is reported as po_receipt_baselines[2].
    if (!b.value_before.value.is_number())
      return fail(fmt::format("po_receipt_baselines[{}].value_before: invalid type: expected f64", i));
    out.push_back(BaselineRow{std::move(b.purchase_order_id), std::move(b.item_id), std::move(b.lot_id),
                              b.value_before.value.get<double>()});
  }
  return out;
}

}  // namespace

Result<SnapshotData> deserialize_snapshot_data(std::string_view text) {
  auto wire = read_record_once<SnapshotWire>(text);
  if (!wire) return fail(wire.error());
  // The baselines start empty because they still need checking; they stay behind in wire until the
  // next statement moves them out.
  SnapshotData out{std::move(wire->metadata), std::move(wire->entities), {}};
  ASSIGN_OR_RETURN(out.po_receipt_baselines, baselines_of(std::move(wire->po_receipt_baselines)));
  return out;
}

Result<std::vector<BaselineRow>> read_baselines(std::string_view text) {
  ASSIGN_OR_RETURN(auto wire, read_record_once<std::vector<BaselineWire>>(text));
  return baselines_of(std::move(wire));
}

Result<std::string> serialize_snapshot_data(const SnapshotData& snapshot) {
  auto entities = write_record(snapshot.entities);
  if (!entities) return entities;
  return assemble_snapshot_document(snapshot.metadata, *entities, snapshot.po_receipt_baselines);
}

// The entities text goes in as given, unchecked, so it must be one complete JSON object or the
// result will not parse.
Result<std::string> assemble_snapshot_document(const SnapshotMetadata& metadata, std::string_view entities,
                                               const std::vector<BaselineRow>& baselines) {
  auto head = write_record(metadata);
  if (!head) return head;
  std::vector<BaselineWire> wire;
  wire.reserve(baselines.size());
  for (const auto& b : baselines)
    wire.push_back(BaselineWire{b.purchase_order_id, b.item_id, b.lot_id, AnyJson{json::Json(b.value_before)}});
  auto tail = write_record(wire);
  if (!tail) return tail;
  // The fields in SnapshotWire's order, as its reader takes them.
  constexpr std::string_view kMetadata = R"({"metadata":)", kEntities = R"(,"entities":)",
                             kBaselines = R"(,"po_receipt_baselines":)";
  std::string out;
  out.reserve(kMetadata.size() + head->size() + kEntities.size() + entities.size() + kBaselines.size() +
              tail->size() + 1);
  out.append(kMetadata).append(*head).append(kEntities).append(entities).append(kBaselines).append(*tail);
  out.push_back('}');
  return out;
}

std::string checksum_hex(std::span<const std::uint8_t> bytes) { return sha256_hex_bytes(bytes); }

std::vector<SnapshotPiece> split_into_chunks(std::span<const std::uint8_t> bytes) {
  // Division rounded up: 150,000 bytes give (150,000 + 65,535) / 65,536 = 3 pieces, of 65,536,
  // 65,536 and 18,928 bytes. Exactly 65,536 bytes give 1, and an empty buffer gives 0, so the loop
  // does not run.
  const std::size_t count = (bytes.size() + kSnapshotPieceBytes - 1) / kSnapshotPieceBytes;
  std::vector<SnapshotPiece> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto part = bytes.subspan(i * kSnapshotPieceBytes,
                                    std::min(kSnapshotPieceBytes, bytes.size() - i * kSnapshotPieceBytes));
    // The digest covers this piece alone, so a piece can be checked before the others have
    // arrived.
    out.push_back(SnapshotPiece{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(count),
                                Bytes(part.begin(), part.end()), checksum_hex(part)});
  }
  return out;
}

}  // namespace kalvoro::local_sync
