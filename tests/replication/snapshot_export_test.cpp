// Exporting a real database as a snapshot document: every registry table present (empty ones with a
// count of 0, absent ones left out), only the organization room's chat rows, a table's snapshot
// columns and their stamps only, movements in rowid order, keys in byte order, the true size and
// digest beside a document that holds 0 and the empty text, and the size cap.
#include "replication/snapshot_export.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

class SnapshotExport : public kalvoro::testing::ReplicaFixture {
 protected:
  ExportedSnapshot exported(std::size_t cap = kMaxSnapshotBytes) {
    auto r = export_snapshot(pool, *ctx->clock, "dev-a", "org-1", cap);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? std::move(*r) : ExportedSnapshot{};
  }
  static const std::vector<EntitySnapshot>* table(const SnapshotData& s, std::string_view name) {
    return s.entities.find(name);
  }
  static const EntitySnapshot* row(const SnapshotData& s, std::string_view table_name, std::string_view id) {
    const auto* rows = table(s, table_name);
    if (!rows) return nullptr;
    for (const auto& r : *rows)
      if (r.id == id) return &r;
    return nullptr;
  }
};

TEST_F(SnapshotExport, EveryTableWithItsRowsStampsAndCounts) {
  t.sql("INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES ('p1', 'Ana', 'Ruiz', "
        "'2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00')");
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p2', 'Íñigo \"el\" \\ ' || char(10, 9, 1), 'Peña')");
  t.sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('patient', "
        "'p1', 'first_name', '2026-12-19T09:00:00.000000000Z', 'dev-a')");
  const auto out = exported();
  auto doc = deserialize_snapshot_data(out.document);
  ASSERT_TRUE(doc.has_value()) << doc.error();

  EXPECT_EQ(out.metadata.total_size, out.document.size());
  EXPECT_EQ(out.metadata.checksum, checksum_hex(as_bytes(out.document)));
  EXPECT_EQ(doc->metadata.total_size, 0u) << "the document itself holds 0";
  EXPECT_EQ(doc->metadata.checksum, "");
  EXPECT_EQ(doc->metadata.created_at, out.metadata.created_at);
  EXPECT_EQ(doc->metadata.created_by_device, "dev-a");
  EXPECT_EQ(doc->metadata.organization_id, "org-1");
  EXPECT_EQ(out.pieces.size(), (out.document.size() + 65535) / 65536);
  // Written row by row as the rows are read, the text is the one the whole document's writer gives.
  auto whole = serialize_snapshot_data(*doc);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, out.document);

  EXPECT_EQ(doc->entities.entries.size(), db::synced_entities().size()) << "every registry table";
  EXPECT_EQ(doc->metadata.entity_counts.entries.size(), db::synced_entities().size());
  ASSERT_NE(table(*doc, "operatories"), nullptr);
  EXPECT_TRUE(table(*doc, "operatories")->empty());
  EXPECT_EQ(*doc->metadata.entity_counts.find("operatories"), 0u);

  const auto* p1 = row(*doc, "patients", "p1");
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(p1->updated_at, "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(p1->data.value.at("first_name"), "Ana");
  EXPECT_TRUE(p1->data.value.at("email").is_null());
  std::vector<std::string> keys;
  for (const auto& [k, _] : p1->data.value.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "keys in byte order";
  ASSERT_EQ(p1->field_timestamps.entries.size(), 1u);
  EXPECT_EQ(p1->field_timestamps.entries[0].second, (FieldTimestamp{"2026-12-19T09:00:00.000000000Z", "dev-a"}));
}

TEST_F(SnapshotExport, OnlyWhatMayLeaveTheDeviceLeavesIt) {
  t.sql("INSERT INTO chat_rooms (id, kind) VALUES ('org-room', 'org'), ('dm', 'direct')");
  t.sql("INSERT INTO users (id, username, password_hash, last_login, failed_login_attempts) VALUES ('u-x', 'ana', "
        "'h', 'yesterday', 3)");
  t.sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('user', "
        "'u-x', 'username', 't', 'd'), ('user', 'u-x', 'last_login', 't', 'd')");
  t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, created_at, updated_at) VALUES "
        "('i1', 'Gauze', 'box', 1, 0, 'x', 'x')");
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at) VALUES "
        "('m-z', 'i1', 'add', 1, '', 'x'), ('m-a', 'i1', 'add', 1, '', 'x')");
  const auto out = exported();
  auto doc = deserialize_snapshot_data(out.document);
  ASSERT_TRUE(doc.has_value()) << doc.error();

  EXPECT_NE(row(*doc, "chat_rooms", "org-room"), nullptr);
  EXPECT_EQ(row(*doc, "chat_rooms", "dm"), nullptr) << "a direct room never leaves";

  const auto* user = row(*doc, "users", "u-x");
  ASSERT_NE(user, nullptr);
  EXPECT_FALSE(user->data.value.contains("last_login"));
  EXPECT_FALSE(user->data.value.contains("failed_login_attempts"));
  EXPECT_TRUE(user->data.value.contains("password_hash"));
  EXPECT_EQ(user->data.value.size(), 13u);
  ASSERT_EQ(user->field_timestamps.entries.size(), 1u);
  EXPECT_EQ(user->field_timestamps.entries[0].first, "username");

  std::vector<std::string> movements;
  for (const auto& m : *table(*doc, "inventory_transactions")) movements.push_back(m.id);
  EXPECT_EQ(movements, (std::vector<std::string>{"m-z", "m-a"})) << "rowid order";
}

// A stored text that is not UTF-8 cannot be written: the export fails with the writer's reason and
// no document, and the rows before it are not shipped half.
TEST_F(SnapshotExport, ARowThatCannotBeWrittenFailsTheWholeExport) {
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz'), "
        "('p2', CAST(X'41C328' AS TEXT), 'Ruiz')");
  auto r = export_snapshot(pool, *ctx->clock, "dev-a", "org-1", kMaxSnapshotBytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::string(r.error()).rfind("Failed to serialize snapshot: ", 0), 0u) << r.error();
}

TEST_F(SnapshotExport, AnAbsentTableIsLeftOutAndTheCapIsTheLastByte) {
  t.sql("DROP TABLE lab_cases");
  ::testing::internal::CaptureStderr();
  const auto out = exported();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Snapshot] Skipping absent table lab_cases: "), std::string::npos) << err;
  auto doc = deserialize_snapshot_data(out.document);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(table(*doc, "lab_cases"), nullptr);
  EXPECT_EQ(doc->metadata.entity_counts.find("lab_cases"), nullptr);

  // The same content at the same instant has the same size: the cap holds at exactly that many bytes.
  ::testing::internal::CaptureStderr();
  auto at_cap = export_snapshot(pool, *ctx->clock, "dev-a", "org-1", out.document.size());
  auto over = export_snapshot(pool, *ctx->clock, "dev-a", "org-1", out.document.size() - 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(at_cap.has_value());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(std::string(over.error()),
            fmt::format("Snapshot is too large for LAN transfer ({} bytes > {} byte cap). Use the file backup + "
                        "restore flow for datasets this size.",
                        out.document.size(), out.document.size() - 1));
  EXPECT_TRUE(over.error().is(ErrorKind::TooLarge)) << "asked by its kind, never by its words";

  // Far beyond the cap the export stops reading once the rows alone pass it, and says how much it
  // had read by then instead of writing the whole document first.
  ::testing::internal::CaptureStderr();
  auto small = export_snapshot(pool, *ctx->clock, "dev-a", "org-1", 64);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(small.error().is(ErrorKind::TooLarge));
  const std::string why = small.error();
  const std::string lead = "Snapshot is too large for LAN transfer (at least ";
  ASSERT_EQ(why.rfind(lead, 0), 0u) << why;
  const std::size_t floor = std::stoul(why.substr(lead.size()));
  EXPECT_GT(floor, 64u);
  EXPECT_LT(floor, out.document.size());
  EXPECT_NE(why.find(" bytes > 64 byte cap). Use the file backup + restore flow for datasets this size."), std::string::npos)
      << why;
}

}  // namespace
}  // namespace kalvoro::local_sync
