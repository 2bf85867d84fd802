// Laying a snapshot document into a real database: a practice exported and imported into an empty
// database reads back as the source did and a second import changes nothing; what a device holds
// keeps its later edits, its deletions and its withdrawals; counts below zero are clamped, unknown
// tables skipped, a clash on a unique column undoes the whole import; and the stock history of the
// document's items is put back in the source's order with this device's own movements and voids.
#include "replication/snapshot_import.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/modules.hpp"
#include "database/sample_data.hpp"
#include "replication/merge.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/snapshot_export.hpp"
#include "store/connect.hpp"
#include "support/query_rows.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using kalvoro::testing::stamp_at;
using Dump = std::vector<std::vector<std::string>>;

constexpr std::string_view kSource = "cccccccccccccccccccccccccccccccc";

// Every row of the tables named, each value quoted by its stored kind, in a fixed order.
Dump dump_tables(db::Connection& db, const std::vector<std::string>& tables) {
  Dump out;
  for (const auto& table : tables) {
    auto cols = kalvoro::testing::query_rows(db, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
    if (cols.empty()) continue;
    std::vector<std::string> quoted;
    for (const auto& c : cols) quoted.push_back(fmt::format("quote({})", c[0]));
    const std::string list = fmt::format("{}", fmt::join(quoted, ", "));
    for (auto& row : kalvoro::testing::query_rows(db, fmt::format("SELECT {0} FROM {1} ORDER BY {0}", list, table))) {
      row.insert(row.begin(), table);
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Where two dumped rows differ: "column n: a | b" per column.
std::string differences(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "<missing>", y = i < b.size() ? b[i] : "<missing>";
    if (x != y) out += fmt::format("{} column {}: {} | {}\n", a.empty() ? "" : a[0], i, x, y);
  }
  return out;
}

// The replicated content: every registry table, the field stamps and the receipt baselines.
std::vector<std::string> replicated_tables() {
  std::vector<std::string> out;
  for (const auto& e : db::synced_entities()) out.emplace_back(e.table_name);
  out.push_back("field_timestamps");
  out.push_back("po_receipt_baselines");
  return out;
}

// Every table of the file but the capture notes, which the import clears as it goes.
std::vector<std::string> every_table(db::Connection& db) {
  std::vector<std::string> out;
  for (auto& r : kalvoro::testing::query_rows(
           db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"))
    out.push_back(r[0]);
  return out;
}

EntitySnapshot entity(const std::string& id, const std::string& data_json,
                      std::vector<std::pair<std::string, FieldTimestamp>> stamps = {}) {
  EntitySnapshot e;
  e.id = id;
  e.data.value = json::Json::parse(data_json);
  e.field_timestamps.entries = std::move(stamps);
  return e;
}

std::string document_of(std::vector<std::pair<std::string, std::vector<EntitySnapshot>>> tables,
                        std::vector<BaselineRow> baselines = {}) {
  SnapshotData s;
  s.metadata.created_at = "2026-12-19T10:00:00+00:00";
  s.metadata.created_by_device = std::string(kSource);
  s.metadata.organization_id = "org-1";
  for (const auto& [t, rows] : tables) s.metadata.entity_counts.entries.emplace_back(t, rows.size());
  s.entities.entries = std::move(tables);
  s.po_receipt_baselines = std::move(baselines);
  auto text = serialize_snapshot_data(s);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

class SnapshotImport : public kalvoro::testing::ReplicaFixture {
 protected:
  const db::BridgeRegistry& bridges() { return main::program_modules().bridges(); }

  Result<SnapshotMetadata> import(const db::PoolHandle& into, std::string_view document,
                                  SnapshotImportOptions options = {}) {
    return import_snapshot(into, *ctx, bridges(), document, options);
  }
  void imported(std::string_view document) {
    auto r = import(pool, document);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::string imported_error(std::string_view document, SnapshotImportOptions options = {}) {
    auto r = import(pool, document, std::move(options));
    EXPECT_FALSE(r.has_value()) << "the import went through";
    return r ? std::string() : std::string(r.error());
  }

  // A second migrated database in the test's folder, opened through its own pool.
  db::PoolHandle empty_database(std::string_view name) {
    const auto path = t.dir() / std::string(name);
    {
      auto c = db::Connection::open(path.string());
      EXPECT_TRUE(c.has_value()) << c.error();
      EXPECT_TRUE(c->exec(std::string("PRAGMA key = ") + kalvoro::testing::TempDatabase::kKeyText).has_value());
      auto migrated = db::migrations::run_migrations(*c, nullptr, db::migrations::default_capture_hooks());
      EXPECT_TRUE(migrated.has_value()) << migrated.error();
    }
    return open_database(path);
  }
  static db::PoolHandle open_database(const std::filesystem::path& path) {
    auto opened = db::Pool::open(db::ConnectOptions{path, db::OpenMode::ReadWrite, kalvoro::testing::TempDatabase::kKeyText},
                                 db::active_pool_options());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened.value_or(nullptr);
  }
  // The program's sample practice here, with stamps, receipt baselines and stock that moved (one
  // movement of it voided), all of which a snapshot carries.
  void fill_sample_practice() {
    auto sampled = db::insert_sample_data(*ctx, pool, main::program_modules().sample_inserts());
    ASSERT_TRUE(sampled.has_value()) << sampled.error();
    for (const auto& p : rows("SELECT id, first_name FROM patients ORDER BY id LIMIT 5"))
      t.sql(fmt::format("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
                        "value_hash) VALUES ('patient', '{}', 'first_name', '{}', '{}', '{}')",
                        p[0], stamp_at(10), kSource, hash_field_value(nlohmann::json(p[1]))));
    t.sql("INSERT INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) SELECT 'po-x', id, '', "
          "2.5 FROM inventory_items LIMIT 3");
    t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at, is_deleted, "
          "applied_quantity) SELECT 'mv-' || id || '-' || n, id, CASE n WHEN 1 THEN 'add' ELSE 'use' END, n, '', "
          "'2026-01-0' || n || 'T00:00:00Z', n = 3, CASE n WHEN 1 THEN NULL ELSE n END FROM (SELECT id FROM "
          "inventory_items ORDER BY id LIMIT 4), (SELECT 1 AS n UNION SELECT 2 UNION SELECT 3)");
  }
  static Dump dump(const db::PoolHandle& p, const std::vector<std::string>& tables) {
    auto c = p->acquire();
    EXPECT_TRUE(c.has_value()) << c.error();
    return dump_tables(**c, tables);
  }
};

TEST_F(SnapshotImport, AnExportedPracticeImportsIntoAnEmptyDatabaseAsItWasAndASecondImportChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(fill_sample_practice());
  auto exported = export_snapshot(pool, *ctx->clock, kSource, "org-1");
  ASSERT_TRUE(exported.has_value()) << exported.error();
  auto target = empty_database("joining.db");
  ASSERT_TRUE(target);

  auto first = import(target, exported->document, {compute_org_hash("org-1"), nullptr});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->organization_id, "org-1");
  EXPECT_EQ(first->created_by_device, kSource);
  const auto tables = replicated_tables();
  const Dump source = dump(pool, tables);
  const Dump landed = dump(target, tables);
  EXPECT_EQ(landed.size(), source.size());
  for (std::size_t i = 0; i < std::min(landed.size(), source.size()); ++i)
    ASSERT_EQ(landed[i], source[i]) << "row " << i << " of the canonical dump\n" << differences(landed[i], source[i]);

  Dump everything;
  {
    auto c = target->acquire();
    ASSERT_TRUE(c.has_value());
    everything = dump_tables(**c, every_table(**c));
  }
  auto second = import(target, exported->document);
  ASSERT_TRUE(second.has_value()) << second.error();
  {
    auto c = target->acquire();
    ASSERT_TRUE(c.has_value());
    Dump again = dump_tables(**c, every_table(**c));
    EXPECT_EQ(again.size(), everything.size());
    for (std::size_t i = 0; i < std::min(again.size(), everything.size()); ++i)
      ASSERT_EQ(again[i], everything[i]) << "row " << i << " after the second import\n" << differences(again[i], everything[i]);
  }
  target->close();
}

// Into empty tables the rows go in by plain inserts, with the change notes and the plain indexes set
// aside until they are in; the file that makes is the one the merging path makes from the same
// document: every table's rows, the stamps, the change log, the kept totals and search rows, and the
// triggers and indexes afterwards.
TEST_F(SnapshotImport, IntoAnEmptyDatabaseTheDirectInsertsLeaveWhatTheMergingPathLeaves) {
  ASSERT_NO_FATAL_FAILURE(fill_sample_practice());
  auto exported = export_snapshot(pool, *ctx->clock, kSource, "org-1");
  ASSERT_TRUE(exported.has_value()) << exported.error();

  // A row named twice in one table, and in two groups of rows, with stamps each way. Every row carries
  // its own times: a column the document leaves out takes the clock's time on insert, which the two
  // imports, a moment apart, would read differently.
  constexpr std::string_view kRowTimes = R"("created_at":"2026-01-05 09:00:00","updated_at":"2026-01-05 09:00:00")";
  const FieldTimestamp early{stamp_at(1000), std::string(kSource)}, late{stamp_at(2000), std::string(kSource)};
  std::vector<EntitySnapshot> patients{
      entity("twice", fmt::format(R"({{"id":"twice","first_name":"Eva-late","last_name":"Sol-early","is_deleted":1,{}}})", kRowTimes),
             {{"first_name", late}, {"last_name", early}, {"is_deleted", early}})};
  for (int i = 0; i < 300; ++i)
    patients.push_back(entity(fmt::format("p{:03}", i), fmt::format(R"({{"id":"p{:03}","first_name":"N{}","last_name":"L",{}}})", i, i, kRowTimes),
                              {{"first_name", early}}));
  patients.push_back(entity("twice", fmt::format(R"({{"id":"twice","first_name":"Eva-early","last_name":"Sol-late","is_deleted":0,{}}})", kRowTimes),
                            {{"first_name", early}, {"last_name", late}, {"is_deleted", late}}));
  const auto repeated = document_of({{"patients", std::move(patients)}});

  struct Case {
    std::string name;
    std::string document;
  };
  for (const auto& c : {Case{"an exported practice", exported->document}, Case{"a row named twice", repeated}}) {
    SCOPED_TRACE(c.name);
    // One empty file twice, so that what the migrations stamp with the clock is the same in both.
    auto direct = empty_database(c.name + "-direct.db");
    ASSERT_TRUE(direct);
    direct->close();
    std::filesystem::copy_file(t.dir() / (c.name + "-direct.db"), t.dir() / (c.name + "-merged.db"));
    direct = open_database(t.dir() / (c.name + "-direct.db"));
    auto merged = open_database(t.dir() / (c.name + "-merged.db"));
    ASSERT_TRUE(direct && merged);
    auto a = import(direct, c.document);
    ASSERT_TRUE(a.has_value()) << a.error();
    SnapshotImportOptions merging;
    merging.merge_into_empty_tables = true;
    auto b = import(merged, c.document, merging);
    ASSERT_TRUE(b.has_value()) << b.error();
    Dump left, right;
    for (const auto& [p, out] : {std::pair{&direct, &left}, std::pair{&merged, &right}}) {
      auto conn = (*p)->acquire();
      ASSERT_TRUE(conn.has_value()) << conn.error();
      *out = dump_tables(**conn, every_table(**conn));
      for (auto& r : kalvoro::testing::query_rows(**conn, "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE "
                                                          "type IN ('trigger', 'index') ORDER BY type, name"))
        out->push_back(std::move(r));
      // The indexes made again after the rows hold what the rows do.
      EXPECT_EQ(kalvoro::testing::query_rows(**conn, "PRAGMA integrity_check"), Dump{{"ok"}});
    }
    EXPECT_GT(left.size(), 300u);
    EXPECT_EQ(left.size(), right.size());
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i)
      ASSERT_EQ(left[i], right[i]) << "row " << i << "\n" << differences(left[i], right[i]);
    direct->close();
    merged->close();
  }
}

TEST_F(SnapshotImport, AHeldRowKeepsItsLaterEditsItsDeletionAndItsWithdrawal) {
  // Here: p1 edited later than the source's stamp (first_name), stamped earlier (last_name), never
  // stamped (phone), and deleted; p2 live here and deleted in the document.
  t.sql("INSERT INTO patients (id, first_name, last_name, phone, is_deleted) VALUES ('p1', 'Ana-here', 'Ruiz-here', "
        "'111', 1), ('p2', 'Eva', 'Sol', NULL, 0)");
  t.sql(fmt::format("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES "
                    "('patient', 'p1', 'first_name', '{0}', '{2}'), ('patient', 'p1', 'last_name', '{1}', '{2}'), "
                    "('patient', 'p1', 'is_deleted', '{0}', '{2}')",
                    stamp_at(5000), stamp_at(1000), kalvoro::testing::kHere));
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, withdrawal) VALUES ('inv1', 'F-1', 'p2', "
        "'2026-01-01', 2)");
  const FieldTimestamp middle{stamp_at(3000), std::string(kSource)};
  const auto doc = document_of(
      {{"patients",
        {entity("p1", R"({"id":"p1","first_name":"Ana-there","last_name":"Ruiz-there","phone":"222","is_deleted":0})",
                {{"first_name", middle}, {"last_name", middle}, {"phone", middle}, {"is_deleted", middle}}),
         entity("p2", R"({"id":"p2","first_name":"Eva","last_name":"Sol","is_deleted":1})", {{"is_deleted", middle}})}},
       {"invoices",
        {entity("inv1", R"({"id":"inv1","invoice_number":"F-1","patient_id":"p2","issue_date":"2026-01-01","withdrawal":1,"notes":"there"})",
                {{"notes", middle}, {"withdrawal", middle}})}}});
  imported(doc);

  EXPECT_EQ(rows("SELECT first_name, last_name, phone, is_deleted FROM patients WHERE id = 'p1'"),
            (Dump{{"Ana-here", "Ruiz-there", "222", "1"}}))
      << "a later edit here stays, an earlier one and an unstamped column take the document's, the deletion stays";
  const auto stamp_of = [&](std::string_view id, std::string_view field) {
    return one(fmt::format("SELECT updated_at || ' ' || device_id FROM field_timestamps WHERE entity_type = "
                           "'patient' AND entity_id = '{}' AND field_name = '{}'",
                           id, field));
  };
  EXPECT_EQ(stamp_of("p1", "first_name"), stamp_at(5000) + " " + std::string(kalvoro::testing::kHere));
  EXPECT_EQ(stamp_of("p1", "last_name"), middle.updated_at + " " + middle.device_id);
  EXPECT_EQ(stamp_of("p1", "phone"), middle.updated_at + " " + middle.device_id);
  EXPECT_EQ(stamp_of("p1", "is_deleted"), stamp_at(5000) + " " + std::string(kalvoro::testing::kHere))
      << "the deletion kept here keeps its stamp";
  EXPECT_EQ(one("SELECT is_deleted FROM patients WHERE id = 'p2'"), "1") << "a deletion in the document lands";
  EXPECT_EQ(stamp_of("p2", "is_deleted"), middle.updated_at + " " + middle.device_id);
  EXPECT_EQ(rows("SELECT withdrawal, notes FROM invoices WHERE id = 'inv1'"), (Dump{{"2", "there"}}))
      << "a withdrawal never goes down";
}

// A document that names a row twice: the second is merged over the first as over any held row, by
// stamps, whether or not the row was held before the import.
TEST_F(SnapshotImport, ARowNamedTwiceIsMergedOverItsFirstCopy) {
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('held', 'Ana', 'Ruiz')");
  const FieldTimestamp early{stamp_at(1000), std::string(kSource)}, late{stamp_at(2000), std::string(kSource)};
  const auto doc = document_of(
      {{"patients",
        {entity("new", R"({"id":"new","first_name":"Eva-late","last_name":"Sol-early"})",
                {{"first_name", late}, {"last_name", early}}),
         entity("held", R"({"id":"held","first_name":"Ana-late","last_name":"Ruiz-early"})",
                {{"first_name", late}, {"last_name", early}}),
         entity("new", R"({"id":"new","first_name":"Eva-early","last_name":"Sol-late"})",
                {{"first_name", early}, {"last_name", late}}),
         entity("held", R"({"id":"held","first_name":"Ana-early","last_name":"Ruiz-late"})",
                {{"first_name", early}, {"last_name", late}})}}});
  imported(doc);
  EXPECT_EQ(rows("SELECT id, first_name, last_name FROM patients WHERE id IN ('new', 'held') ORDER BY id"),
            (Dump{{"held", "Ana-late", "Ruiz-late"}, {"new", "Eva-late", "Sol-late"}}));
  EXPECT_EQ(rows("SELECT entity_id, field_name, updated_at FROM field_timestamps WHERE entity_type = 'patient' AND "
                 "entity_id IN ('new', 'held') ORDER BY 1, 2"),
            (Dump{{"held", "first_name", late.updated_at},
                  {"held", "last_name", late.updated_at},
                  {"new", "first_name", late.updated_at},
                  {"new", "last_name", late.updated_at}}));
}

TEST_F(SnapshotImport, WhatTheDocumentCannotCarryIsLeftOutAndTheRestImports) {
  const auto doc = document_of({
      {"future_things", {entity("f1", R"({"id":"f1"})"), entity("f2", R"({"id":"f2"})")}},
      {"inventory_items",
       {entity("i1", R"({"id":"i1","name":"Gauze","unit":"box","quantity_in_stock":-3,"reserved_quantity":0,"cost_per_unit":0,"created_at":"x","updated_at":"x"})"),
        entity("i2", R"({"id":"i2","name":"Tape","unit":"roll","quantity_in_stock":4,"cost_per_unit":0,"created_at":"x","updated_at":"x","bad key":1,"no_such_column":2})")}},
      {"chat_rooms",
       {entity("r-org", R"({"id":"r-org","kind":"org"})"), entity("r-dm", R"({"id":"r-dm","kind":"direct"})"),
        entity("r-none", R"({"id":"r-none"})")}},
      // Listed before the rooms: a member of the organization's room lands, one of a direct room never.
      {"chat_room_members",
       {entity("m-org", R"({"id":"m-org","room_id":"r-org","user_id":"u1"})"),
        entity("m-dm", R"({"id":"m-dm","room_id":"r-dm","user_id":"u1"})")}},
      {"users",
       {entity("u1", R"({"id":"u1","username":"ana","password_hash":"h","last_login":"yesterday","failed_login_attempts":4})",
               {{"username", {stamp_at(1), "d"}}, {"last_login", {stamp_at(1), "d"}}})}},
      {"patients", {entity("p-bare", R"({"id":"p-bare","first_name":"A","last_name":"B"})"), entity("odd", "[1,2]")}},
  });
  ::testing::internal::CaptureStderr();
  imported(doc);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[Snapshot] skipping unknown table 'future_things' (2 row(s)): this build does not know it. The "
                     "sending device is most likely on a newer version; the rest of the snapshot still imports.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Snapshot] clamping inventory_items.quantity_in_stock to 0 for row i1: the sending device holds "
                     "-3, which is not a possible count of things (importing it would abort the whole bootstrap)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("clamping inventory_items.reserved_quantity"), std::string::npos) << "0 is a count";
  EXPECT_EQ(rows("SELECT id, quantity_in_stock, typeof(quantity_in_stock) FROM inventory_items ORDER BY id"),
            (Dump{{"i1", "0.0", "real"}, {"i2", "4.0", "real"}}));
  EXPECT_EQ(rows("SELECT id FROM chat_rooms ORDER BY id"), (Dump{{"r-org"}})) << "only the organization's room";
  EXPECT_EQ(rows("SELECT id FROM chat_room_members ORDER BY id"), (Dump{{"m-org"}}));
  EXPECT_EQ(rows("SELECT username, last_login, failed_login_attempts FROM users"), (Dump{{"ana", "<null>", "0"}}))
      << "only a user's snapshot columns";
  EXPECT_EQ(rows("SELECT field_name FROM field_timestamps WHERE entity_type = 'user'"), (Dump{{"username"}}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM patients"), "1");
}

TEST_F(SnapshotImport, AClashOnAUniqueColumnUndoesTheWholeImport) {
  t.sql("INSERT INTO users (id, username, password_hash) VALUES ('u-here', 'ana', 'h')");
  const Dump before = dump_tables(t.db, every_table(t.db));
  const auto doc = document_of({
      {"patients", {entity("p1", R"({"id":"p1","first_name":"A","last_name":"B"})")}},
      {"users", {entity("u-there", R"({"id":"u-there","username":"ana","password_hash":"x"})")}},
  });
  // The page tells this clash from any other failure by its kind.
  const auto clashed = import(pool, doc, {});
  ASSERT_FALSE(clashed.has_value());
  EXPECT_EQ(kind_name(clashed.error().kind()), "clash");
  const std::string err = imported_error(doc);
  EXPECT_EQ(err, "SNAPSHOT_ROW_CLASH: Snapshot row u-there for users clashes with a different row this device already "
                 "holds (UNIQUE constraint failed: users.username). The import stopped so that row and everything "
                 "attached to it are kept; the duplicate has to be settled by hand before this device can join.");
  EXPECT_EQ(dump_tables(t.db, every_table(t.db)), before) << "nothing of the document stays";
}

TEST_F(SnapshotImport, ADocumentThatCannotBeTakenIsRefusedBeforeAnyWrite) {
  const Dump before = dump_tables(t.db, every_table(t.db));
  const auto doc = document_of({{"patients", {entity("p1", R"({"id":"p1","first_name":"A","last_name":"B"})")}}});
  int verified = 0;
  SnapshotImportOptions other_org{compute_org_hash("org-2"), [&](const db::PoolHandle&, const std::string&, const std::string&) { ++verified; }};
  EXPECT_EQ(imported_error(doc, other_org),
            fmt::format("Snapshot organization mismatch: snapshot is for org hash {}, this device is joining {}",
                        compute_org_hash("org-1"), compute_org_hash("org-2")));
  EXPECT_TRUE(imported_error("{\"metadata\":").starts_with("Failed to deserialize snapshot: "));
  // A row whose parent never arrives fails at the commit, with nothing kept.
  const auto orphan = document_of({{"invoices",
                                    {entity("inv1", R"({"id":"inv1","invoice_number":"F-1","patient_id":"nobody","issue_date":"2026-01-01"})")}}});
  EXPECT_TRUE(imported_error(orphan, {std::nullopt, [&](const db::PoolHandle&, const std::string&, const std::string&) { ++verified; }})
                  .starts_with("Failed to commit snapshot: "));
  EXPECT_EQ(dump_tables(t.db, every_table(t.db)), before);
  EXPECT_EQ(verified, 0);

  std::string hash, device = "unset";
  auto taken = import(pool, doc, {compute_org_hash("org-1"), [&](const db::PoolHandle&, const std::string& h, const std::string& d) {
                                    hash = h;
                                    device = d;
                                  }});
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(hash, compute_org_hash("org-1")) << "the directory is verified after the commit";
  EXPECT_EQ(device, "");
}

// The first reading of a document reads only the rows the import needs facts from; the others are
// read by the rules as they are laid. A row refused there, after hundreds were laid by plain inserts
// with the notes and indexes set aside, or merged over rows held here, leaves the file as it was:
// rows, stamps, change log, triggers and indexes.
TEST_F(SnapshotImport, ARowRefusedAsItIsLaidLeavesTheFileAsItWas) {
  ASSERT_NO_FATAL_FAILURE(fill_sample_practice());
  constexpr std::string_view kRowTimes = R"("created_at":"2026-01-05 09:00:00","updated_at":"2026-01-05 09:00:00")";
  const FieldTimestamp early{stamp_at(1000), std::string(kSource)};
  std::vector<EntitySnapshot> patients;
  for (int i = 0; i < 300; ++i)
    patients.push_back(entity(fmt::format("p{:03}", i), fmt::format(R"({{"id":"p{:03}","first_name":"N{}","last_name":"L",{}}})", i, i, kRowTimes),
                              {{"first_name", early}}));
  std::vector<EntitySnapshot> users{entity("u-1", R"({"id":"u-1","username":"eva","password_hash":"h"})", {{"username", early}}),
                                    entity("u-last", R"({"id":"u-last","username":"LAST","password_hash":"h"})", {{"username", early}})};
  const std::string good = document_of({{"patients", std::move(patients)}, {"users", std::move(users)}});
  ASSERT_TRUE(import(empty_database("good.db"), good).has_value()) << "the document before it is damaged imports";
  // Each damage keeps the brackets and strings whole, so only the rules find it.
  auto damaged = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Damage {
    std::string name, document, reason;
  };
  const Damage damages[] = {
      {"a key given twice in the last row", damaged(R"({"id":"u-last","data")", R"({"id":"u-last","id":"u-last","data")"),
       "duplicate field `id`"},
      {"a number the rules refuse in the last row", damaged(R"("LAST")", "01"), " at line 1 column "},
      {"a row that is not an object at the end", damaged(R"(]},"po_receipt_baselines")", R"(,7]},"po_receipt_baselines")"),
       " at line 1 column "},
  };
  struct Into {
    std::string name;
    bool holds_rows, merging;
  };
  for (const auto& into : {Into{"an empty file", false, false}, Into{"an empty file by the merging path", false, true},
                           Into{"a file that holds a practice", true, false}}) {
    for (const auto& d : damages) {
      SCOPED_TRACE(into.name + ", " + d.name);
      auto target = into.holds_rows ? pool : empty_database(fmt::format("{}-{}.db", into.name, &d - damages));
      ASSERT_TRUE(target);
      auto file = [&] {
        auto c = target->acquire();
        EXPECT_TRUE(c.has_value()) << c.error();
        Dump all = dump_tables(**c, every_table(**c));
        for (auto& r : kalvoro::testing::query_rows(**c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))
          all.push_back(std::move(r));
        return all;
      };
      const Dump before = file();
      SnapshotImportOptions options;
      options.merge_into_empty_tables = into.merging;
      auto r = import(target, d.document, options);
      ASSERT_FALSE(r.has_value()) << "the damaged document was taken";
      EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << r.error();
      EXPECT_TRUE(r.error().starts_with("Failed to deserialize snapshot: ")) << r.error();
      EXPECT_NE(r.error().find(d.reason), std::string::npos) << r.error();
      const Dump after = file();
      EXPECT_EQ(after.size(), before.size());
      for (std::size_t i = 0; i < std::min(after.size(), before.size()); ++i)
        ASSERT_EQ(after[i], before[i]) << "row " << i << "\n" << differences(after[i], before[i]);
      if (!into.holds_rows) target->close();
    }
  }
}

TEST_F(SnapshotImport, TheStockHistoryOfTheDocumentsItemsKeepsThisDevicesMovementsAndVoids) {
  // Here: item i1 at 7 after the shared receipt m1 (+10), the shared use m2 (-3, which this device
  // voided and unwound: 10) and a use of 3 only this device made (m-here: 7).
  t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, created_at, updated_at) VALUES "
        "('i1', 'Gauze', 'box', 7, 0, 'x', 'x')");
  t.sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at, is_deleted, "
        "applied_quantity) VALUES ('m1', 'i1', 'add', 10, '', '2026-01-01T00:00:00Z', 0, NULL), ('m2', 'i1', 'use', 3, "
        "'', '2026-01-02T00:00:00Z', 1, 3), ('m-here', 'i1', 'use', 3, '', '2026-01-04T00:00:00Z', 0, 3)");
  t.sql("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
        "created_at, is_synced) VALUES ('c1', 'inventory_transaction', 'm2', 'delete', '{}', 2, 'here', 'x', 0)");
  // The source: m1, m2 live, and its own use m-there of 1: 10 - 3 - 1 = 6.
  const auto movement = [](std::string id, std::string type, int quantity, std::string at) {
    return entity(id, fmt::format(R"({{"id":"{}","item_id":"i1","transaction_type":"{}","quantity":{},"notes":"","created_at":"{}","is_deleted":0}})",
                                  id, type, quantity, at));
  };
  const auto doc = document_of(
      {{"inventory_items",
        {entity("i1", R"({"id":"i1","name":"Gauze","unit":"box","quantity_in_stock":6,"cost_per_unit":0,"created_at":"x","updated_at":"x"})")}},
       {"inventory_transactions",
        {movement("m1", "add", 10, "2026-01-01T00:00:00Z"), movement("m2", "use", 3, "2026-01-02T00:00:00Z"),
         movement("m-there", "use", 1, "2026-01-03T00:00:00Z")}}},
      {{"po-1", "i1", "", 4}});
  t.sql("INSERT INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) VALUES ('po-old', 'i1', '', 1), "
        "('po-old', 'i-other', '', 1)");
  imported(doc);

  EXPECT_EQ(rows("SELECT id, is_deleted FROM inventory_transactions ORDER BY rowid"),
            (Dump{{"m1", "0"}, {"m2", "1"}, {"m-there", "0"}, {"m-here", "0"}}))
      << "the source's order, this device's own movement after it, this device's void kept";
  // 6 from the source, this device's use of 3 applied again, the voided use of 3 taken back off.
  EXPECT_EQ(one("SELECT quantity_in_stock FROM inventory_items WHERE id = 'i1'"), "6.0");
  EXPECT_EQ(rows("SELECT purchase_order_id, item_id FROM po_receipt_baselines ORDER BY 1, 2"),
            (Dump{{"po-1", "i1"}, {"po-old", "i-other"}}))
      << "the document's items take the source's baselines, other items keep theirs";
}

}  // namespace
}  // namespace kalvoro::local_sync
