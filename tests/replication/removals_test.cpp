// A peer's deletes, restores and removed rows, table by table: what each does to the row, what it
// logs, what it tells the interface, and what it leaves alone with a line of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "replication/apply.hpp"
#include "replication/frames.hpp"
#include "support/replica_fixture.hpp"

namespace kalvoro::local_sync {
namespace {

using kalvoro::testing::entity_delete;
using kalvoro::testing::entity_restore;
using kalvoro::testing::kPeer;
using kalvoro::testing::stamp_at;
using nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

const std::string peer(kPeer);

EntityDeleteBody body(const json& row, bool stamped = true) {
  EntityDeleteBody b;
  b.entity_data.value = kalvoro::json::Json::parse(row.dump());
  if (stamped)
    for (const auto& [k, _] : row.items())
      if (k != "id") b.field_timestamps.entries.emplace_back(k, FieldTimestamp{stamp_at(500), peer});
  return b;
}

struct Case {
  std::string name;
  std::string setup;                    // SQL run first
  std::function<SyncMessage()> frame;   // what the peer sends
  std::string check;                    // a query of the row afterwards
  Rows want;                            // its answer
  std::vector<std::string> logged;      // operations of the applied change-log rows, in order
  std::vector<std::string> told;        // operations of the events
  std::string line = {};                // a line the apply writes to standard error
  std::string error = {};               // the start of the error, when it fails
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Removals : public kalvoro::testing::ReplicaFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(Removals, Matrix) {
  const Case& c = GetParam();
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');"
        "INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 10);"
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a1', 'p1', '2026-12-20', "
        "'09:00', '09:30')");
  if (!c.setup.empty()) t.sql(c.setup);
  ::testing::internal::CaptureStderr();
  auto r = handle_sync_message(*replica, kalvoro::testing::kHere, c.frame());
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  if (!c.check.empty()) {
    EXPECT_EQ(rows(c.check), c.want);
  }
  std::vector<std::string> logged;
  for (const auto& row : applied()) logged.push_back(row[2]);
  EXPECT_EQ(logged, c.logged);
  std::vector<std::string> told;
  for (const auto& e : ctx->recorded_events()->events()) told.push_back(e.payload.value("operation", ""));
  EXPECT_EQ(told, c.told);
  if (!c.line.empty()) {
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

const std::string kPaid =
    "INSERT INTO invoices (id, invoice_number, patient_id, issue_date, status, total, derivation) VALUES ('inv', 'A-1', "
    "'p1', '2026-01-01', 'sent', 10, 2);"
    "INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay', 'inv', 10, '2026-01-02')";
const std::string kUnpaid =
    "INSERT INTO invoices (id, invoice_number, patient_id, issue_date, status, total, derivation) VALUES ('inv', 'A-1', "
    "'p1', '2026-01-01', 'sent', 10, 2)";
const std::string kMovement =
    "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES ('mv', 'i1', "
    "'use', 4, '2023-11-14T22:00:00Z'); UPDATE inventory_items SET quantity_in_stock = 6 WHERE id = 'i1'";

SyncMessage del(const char* type, const char* id) { return entity_delete(type, id, peer); }
SyncMessage res(const char* type, const char* id) { return entity_restore(type, id, peer); }

// A delete or a restore of patient p1 stamped `at` (milliseconds after the test clock's start).
SyncMessage delete_at(std::int64_t at, std::optional<EntityDeleteBody> carried = std::nullopt) {
  auto p = *entity_delete("patient", "p1", peer, 2, std::move(carried)).get<MessageKind::EntityDelete>();
  p.deleted_at = stamp_at(at);
  return SyncMessage::make<MessageKind::EntityDelete>(std::move(p));
}
SyncMessage restore_at(std::int64_t at) {
  auto p = *entity_restore("patient", "p1", peer).get<MessageKind::EntityRestore>();
  p.restored_at = stamp_at(at);
  return SyncMessage::make<MessageKind::EntityRestore>(std::move(p));
}
// p1's removal flag held as `removed`, stamped `at` by `device`.
std::string held_removal(int removed, std::int64_t at, const std::string& device = "here-device") {
  return "UPDATE patients SET is_deleted = " + std::to_string(removed) +
         "; INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('patient', "
         "'p1', 'is_deleted', '" + stamp_at(at) + "', '" + device + "')";
}
const std::string kRemovalStamp =
    "SELECT is_deleted, (SELECT updated_at || ' ' || device_id FROM field_timestamps WHERE field_name = 'is_deleted') "
    "FROM patients";

const Case kCases[] = {
    // Deletes and restores go by the stamp of the removal flag, not by when they arrive.
    {"a delete older than the restore held leaves the row live", held_removal(0, 10), [] { return delete_at(5); },
     kRemovalStamp, {{"0", stamp_at(10) + " here-device"}}, {}, {},
     "[sync] ignoring an earlier delete of patient p1 from " + peer},
    {"a delete later than the restore held removes the row and is held", held_removal(0, 10),
     [] { return delete_at(20); }, kRemovalStamp, {{"1", stamp_at(20) + " " + peer}}, {"delete"}, {"delete"}},
    {"a restore older than the delete held leaves the row removed", held_removal(1, 10), [] { return restore_at(5); },
     kRemovalStamp, {{"1", stamp_at(10) + " here-device"}}, {}, {},
     "[sync] ignoring an earlier restore of patient p1 from " + peer},
    {"a later restore brings the row back and is held", held_removal(1, 10), [] { return restore_at(20); },
     kRemovalStamp, {{"0", stamp_at(20) + " " + peer}}, {"restore"}, {"restore"}},
    {"a later delete of a row already removed is held, so an older restore stays out", held_removal(1, 10),
     [] { return delete_at(30); }, kRemovalStamp, {{"1", stamp_at(30) + " " + peer}}, {}, {}},
    {"without a stamp held a delete lands as it always did", "", [] { return delete_at(-5); }, kRemovalStamp,
     {{"1", stamp_at(-5) + " " + peer}}, {"delete"}, {"delete"}},
    {"the removed row's own stamp of its flag orders it",
     held_removal(0, 10),
     [] {
       auto carried = body(json::object(), false);
       carried.field_timestamps.entries.emplace_back("is_deleted", FieldTimestamp{stamp_at(5), peer});
       return delete_at(20, carried);
     },
     kRemovalStamp, {{"0", stamp_at(10) + " here-device"}}, {}, {}},
    {"a delete stamped more than a day ahead is refused", "", [] { return delete_at(86'400'001); }, kRemovalStamp,
     {{"0", "<null>"}}, {}, {}, "", "refusing patient/p1: the stamp of is_deleted is 24 hours ahead of this device's clock"},
    // Deletes.
    {"plain row soft-deleted", "", [] { return del("patient", "p1"); }, "SELECT is_deleted, last_modified_device FROM patients",
     {{"1", peer}}, {"delete"}, {"delete"}},
    {"a row already removed changes nothing", "UPDATE patients SET is_deleted = 1",
     [] { return del("patient", "p1"); }, "SELECT is_deleted FROM patients", {{"1"}}, {}, {}},
    {"a row not held here changes nothing", "", [] { return del("patient", "p9"); }, "SELECT COUNT(*) FROM patients",
     {{"1"}}, {}, {}},
    {"a paid invoice is withdrawn and stays on the books", kPaid, [] { return del("invoice", "inv"); },
     "SELECT withdrawal, is_deleted, status FROM invoices", {{"2", "0", "cancelled"}}, {"update"}, {"delete"}},
    {"an unpaid invoice is withdrawn and gone", kUnpaid, [] { return del("invoices", "inv"); },
     "SELECT withdrawal, is_deleted FROM invoices", {{"2", "1"}}, {"delete"}, {"delete"}},
    {"a withdrawn invoice is not withdrawn again", kUnpaid + "; UPDATE invoices SET withdrawal = 2",
     [] { return del("invoice", "inv"); }, "SELECT withdrawal FROM invoices", {{"2"}}, {}, {}},
    {"a received order stays visible", "INSERT INTO purchase_orders (id, status, lines) VALUES ('po', 'ordered', '[]');"
     "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id) VALUES "
     "('rc', 'i1', 'add', 1, 'purchase_order', 'po')",
     [] { return del("purchase_order", "po"); }, "SELECT withdrawal, is_deleted FROM purchase_orders", {{"2", "0"}},
     {"update"}, {"delete"}},
    {"a lot still holding stock stays", "INSERT INTO inventory_lots (id, item_id, lot_number, quantity) VALUES ('l1', "
     "'i1', 'L', 0.5)",
     [] { return del("inventory_lot", "l1"); }, "SELECT is_deleted FROM inventory_lots", {{"0"}}, {}, {}},
    {"an empty lot is removed", "INSERT INTO inventory_lots (id, item_id, lot_number, quantity) VALUES ('l1', 'i1', 'L', 0)",
     [] { return del("inventory_lots", "l1"); }, "SELECT is_deleted FROM inventory_lots", {{"1"}}, {"delete"}, {"delete"}},
    {"a provenance row keeps its place with nothing in it",
     "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl', 'a1', 'i1', "
     "2); INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
     "quantity) VALUES ('src', 'a1', 'pl', 'i1', 'manual', 'm', 2)",
     [] { return del("appointment_material_sources", "src"); },
     "SELECT s.quantity, s.is_deleted, p.quantity_planned FROM appointment_material_sources s JOIN "
     "appointment_materials_planned p ON p.id = s.planned_id",
     {{"0.0", "0", "0.0"}}, {"delete"}, {"delete"}},
    {"an empty provenance row changes nothing",
     "INSERT INTO appointment_materials_planned (id, appointment_id, item_id) VALUES ('pl', 'a1', 'i1');"
     "INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, quantity) "
     "VALUES ('src', 'a1', 'pl', 'i1', 'manual', 'm', 0)",
     [] { return del("appointment_material_source", "src"); }, "SELECT quantity FROM appointment_material_sources",
     {{"0.0"}}, {}, {}},
    {"a receipt movement belongs to its settlement",
     "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
     "receipt_id) VALUES ('rc', 'i1', 'add', 1, 'purchase_order', 'po', 'rc-1')",
     [] { return del("inventory_transactions", "rc"); }, "SELECT is_deleted FROM inventory_transactions", {{"0"}}, {}, {},
     "[sync] ignoring a peer's removal of purchase order receipt row rc"},
    {"a movement of a completed visit belongs to its settlement",
     "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
     "completion_id) VALUES ('vm', 'i1', 'use', 1, 'appointment', 'a1', 'vc-1')",
     [] { return del("inventory_transaction", "vm"); }, "SELECT is_deleted FROM inventory_transactions", {{"0"}}, {}, {},
     "[sync] ignoring a peer's removal of inventory_transaction vm"},
    {"a visit's completion stays", "INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-1', 'a1')",
     [] { return del("visit_completions", "vc-1"); }, "SELECT is_deleted FROM visit_completions", {{"0"}}, {}, {},
     "[sync] ignoring a peer's removal of visit_completion vc-1"},
    {"a plain movement is removed and its use given back", kMovement, [] { return del("inventory_transactions", "mv"); },
     "SELECT m.is_deleted, i.quantity_in_stock FROM inventory_transactions m JOIN inventory_items i ON i.id = m.item_id",
     {{"1", "10.0"}}, {"delete"}, {"delete"}},
    {"a device key's removal keeps its authority and revokes the invitation",
     "INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES ('dk', 'u1', 'k');"
     "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_by_device, is_used) VALUES ('inv1', "
     "'c', 'x', 'e', 'dk', 1)",
     [] { return entity_delete("org_device_key", "dk", peer, 2, std::nullopt, std::string("tok\"en")); },
     "SELECT k.is_deleted, i.revoked_at IS NOT NULL, c.data FROM org_device_keys k, sync_invitations i, sync_changelog c "
     "WHERE c.is_synced = 1",
     {{"1", "1", R"({"authority":"tok\"en"})"}}, {"delete"}, {"delete"}},
    {"a payment's removal derives its invoice again", kPaid, [] { return del("payment", "pay"); },
     "SELECT p.is_deleted, i.amount_paid FROM payments p JOIN invoices i ON i.id = p.invoice_id", {{"1", "0.0"}},
     {"update", "delete"}, {"delete"}},
    {"a planned material's removal frees its reservation",
     "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl', 'a1', 'i1', "
     "3); UPDATE inventory_items SET reserved_quantity = 3",
     [] { return del("appointment_material_planned", "pl"); }, "SELECT reserved_quantity FROM inventory_items",
     {{"0.0"}}, {"delete"}, {"delete"}},

    // Restores.
    {"a removed row comes back", "UPDATE patients SET is_deleted = 1", [] { return res("patient", "p1"); },
     "SELECT is_deleted, sync_version FROM patients", {{"0", "3"}}, {"restore"}, {"restore"}},
    {"a live row changes nothing", "", [] { return res("patient", "p1"); }, "SELECT is_deleted FROM patients", {{"0"}},
     {}, {}},
    {"a stock movement stays removed", kMovement + "; UPDATE inventory_transactions SET is_deleted = 1",
     [] { return res("inventory_transactions", "mv"); }, "SELECT is_deleted FROM inventory_transactions", {{"1"}}, {}, {},
     "[sync] ignoring a restore of stock movement mv"},
    {"a service line stays removed",
     "INSERT INTO services (id, name) VALUES ('sv', 'Clean'); INSERT INTO appointment_services (id, "
     "appointment_id, service_id, is_deleted) VALUES ('sk-1', 'a1', 'sv', 1)",
     [] { return res("appointment_services", "sk-1"); }, "SELECT is_deleted FROM appointment_services", {{"1"}}, {}, {},
     "[sync] ignoring a restore of appointment_service sk-1: a removed service line or material entry stays removed"},
    {"a line set aside for a later completion stays removed",
     "INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-1', 'a1'), ('vc-2', 'a1');"
     "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, completion_id, is_deleted) "
     "VALUES ('u2', 'a1', 'i1', 1, 'vc-2', 1)",
     [] { return res("appointment_materials_used", "u2"); }, "SELECT is_deleted FROM appointment_materials_used",
     {{"1"}}, {}, {}, "[sync] ignoring a restore of set-aside line u2"},
    {"a line without a completion comes back",
     "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, is_deleted) VALUES ('u1', 'a1', "
     "'i1', 1, 1)",
     [] { return res("appointment_material_used", "u1"); }, "SELECT is_deleted FROM appointment_materials_used", {{"0"}},
     {"restore"}, {"restore"}},
    {"a withdrawn invoice does not come back", kUnpaid + "; UPDATE invoices SET withdrawal = 2, is_deleted = 1",
     [] { return res("invoice", "inv"); }, "SELECT is_deleted, withdrawal FROM invoices", {{"1", "2"}}, {}, {}},
    {"a restored device key is admitted again",
     "INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted) VALUES ('dk', 'u1', 'k', 1);"
     "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_by_device, is_used, revoked_at) VALUES "
     "('inv1', 'c', 'x', 'e', 'dk', 1, 'then')",
     [] { return res("org_device_key", "dk"); }, "SELECT k.is_deleted, i.revoked_at FROM org_device_keys k, sync_invitations i",
     {{"0", "<null>"}}, {"restore"}, {"restore"}},

    // Removed rows carried by a delete.
    {"a removed row never held here is taken in as removed", "",
     [] {
       return entity_delete("patient", "p2", peer, 4,
                            body(json{{"first_name", "Luz"}, {"last_name", "Paz"}, {"updated_at", "2023-01-01T00:00:00Z"},
                                      {"created_at", "2022-01-01T00:00:00Z"}}));
     },
     "SELECT first_name, is_deleted, sync_version, created_at, updated_at, (SELECT COUNT(*) FROM field_timestamps WHERE "
     "entity_id = 'p2') FROM patients WHERE id = 'p2'",
     {{"Luz", "1", "4", "2022-01-01T00:00:00Z", "2023-01-01T00:00:00Z", "3"}}, {"delete"}, {"delete"}},
    // A row held here takes the carried fields by their stamps first: a delete may carry an edit
    // made just before it, which must not be lost where the row is already held.
    {"a removed row held here has its later fields merged, then is deleted", "",
     [] { return entity_delete("patient", "p1", peer, 4, body(json{{"first_name", "Other"}, {"last_name", "X"}})); },
     "SELECT first_name, is_deleted FROM patients", {{"Other", "1"}}, {"update", "delete"}, {"update", "delete"}},
    {"a removed row already removed here still has its later fields merged", "UPDATE patients SET is_deleted = 1",
     [] { return entity_delete("patient", "p1", peer, 4, body(json{{"first_name", "Other"}, {"last_name", "X"}})); },
     "SELECT first_name, is_deleted FROM patients", {{"Other", "1"}}, {"update"}, {"update"}},
    {"a removed row's older fields lose to the ones held here",
     "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES ('patient', "
     "'p1', 'first_name', '2099-01-01T00:00:00.000000000Z', 'here'), ('patient', 'p1', 'last_name', "
     "'2099-01-01T00:00:00.000000000Z', 'here')",
     [] { return entity_delete("patient", "p1", peer, 4, body(json{{"first_name", "Other"}, {"last_name", "X"}})); },
     "SELECT first_name, last_name, is_deleted FROM patients", {{"Ana", "Ruiz", "1"}}, {"delete"}, {"delete"}},
    {"a completion's removed row is not taken in", "",
     [] { return entity_delete("visit_completion", "vc-9", peer, 4, body(json{{"appointment_id", "a1"}})); },
     "SELECT COUNT(*) FROM visit_completions", {{"0"}}, {}, {}},
    {"a removed receipt movement is not taken in", "",
     [] {
       return entity_delete("inventory_transactions", "rc", peer, 4,
                            body(json{{"item_id", "i1"}, {"transaction_type", "add"}, {"quantity", 1},
                                      {"reference_type", "purchase_order"}, {"receipt_id", "rc-1"}}));
     },
     "SELECT COUNT(*) FROM inventory_transactions", {{"0"}}, {}, {}},
    {"a removed lot comes with its quantity and the delete's time", "",
     [] {
       return entity_delete("inventory_lot", "l9", peer, 4,
                            body(json{{"item_id", "i1"}, {"lot_number", "L"}, {"quantity", 2.5}}, false));
     },
     "SELECT quantity, is_deleted, updated_at FROM inventory_lots", {{"2.5", "1", "2023-11-14T22:13:20+00:00"}},
     {"delete"}, {"delete"}},
    {"a removed row clashing on a unique column leaves nothing", "INSERT INTO users (id, username, password_hash) VALUES "
     "('u1', 'ana', 'h')",
     [] { return entity_delete("user", "u2", peer, 4, body(json{{"username", "ana"}, {"password_hash", "h"}})); },
     "SELECT COUNT(*), (SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'u2') FROM users", {{"1", "0"}}, {}, {},
     "[sync] removed user u2 not taken in: it clashes with a different row this device holds on a unique column"},
    {"a removed service line: a table without created_at", "INSERT INTO services (id, name) VALUES ('sv', 'Clean')",
     [] { return entity_delete("appointment_service", "sk-9", peer, 4, body(json{{"appointment_id", "a1"}, {"service_id", "sv"}})); },
     "SELECT is_deleted, added_at IS NOT NULL FROM appointment_services", {{"1", "1"}}, {"delete"}, {"delete"}},
    {"a removed row with a negative count fails", "",
     [] {
       return entity_delete("appointment_material_used", "u9", peer, 4,
                            body(json{{"appointment_id", "a1"}, {"quantity_used", -1}}));
     },
     "SELECT COUNT(*) FROM appointment_materials_used", {{"0"}}, {}, {}, "",
     "refusing removed appointment_materials_used u9: quantity_used is a count of things and cannot be negative"},
    {"a removed row of 513 members is refused", "",
     [] {
       json row = json::object();
       for (int i = 0; i < 513; ++i) row["c" + std::to_string(i)] = i;
       return entity_delete("patient", "p3", peer, 4, body(row, false));
     },
     "SELECT COUNT(*) FROM patients", {{"1"}}, {}, {}, "", "refusing oversized removed row for patient/p3 (limit 512"},
};

INSTANTIATE_TEST_SUITE_P(Peer, Removals, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

class RemovedRows : public kalvoro::testing::ReplicaFixture {};

TEST_F(RemovedRows, ExactlyFiveHundredTwelveMembersAreTakenIn) {
  json row = json::object();
  for (int i = 0; i < 510; ++i) row["x" + std::to_string(i)] = i;
  row["first_name"] = "A";
  row["last_name"] = "B";
  ASSERT_EQ(row.size(), 512u);
  EXPECT_TRUE(deliver(entity_delete("patient", "p4", peer, 4, body(row, false))));
  EXPECT_EQ(one("SELECT is_deleted FROM patients WHERE id = 'p4'"), "1") << "members the table lacks are left out";
}

}  // namespace
}  // namespace kalvoro::local_sync
