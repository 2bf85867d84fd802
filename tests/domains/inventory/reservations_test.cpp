// Reservations and the material provenance ledger on a real encrypted database: incremental reserve
// and release with their audit rows, the recompute over open appointments, the ledger's upsert,
// release priority and re-derivation, and the invariant that the stored reservation equals the
// recomputed one after every scenario.
#include <gtest/gtest.h>

#include <cmath>

#include "core/app_context.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "domains/scheduling/material_sources.hpp"
#include "domains/inventory/reservations.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db {
namespace {

using kalvoro::testing::Rows;

class Reservations : public ::testing::Test {
 protected:
  void SetUp() override {
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'A')");
    t.sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('i1', 'Gauze', 100), ('i2', 'Gloves', 50)");
  }
  void appointment(const std::string& id, const std::string& status, int deleted = 0) {
    t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, is_deleted) VALUES ('" + id +
          "', 'p1', '2026-12-20', '2026-12-20T09:00:00', '2026-12-20T09:30:00', '" + status + "', " +
          std::to_string(deleted) + ")");
  }
  void planned(const std::string& id, const std::string& apt, const std::string& item, double q, int deleted = 0) {
    t.sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, is_deleted) VALUES "
          "('" + id + "', '" + apt + "', '" + item + "', " + std::to_string(q) + ", " + std::to_string(deleted) + ")");
  }
  void used(const std::string& id, const std::string& apt, const std::string& item, double q, int deleted = 0) {
    t.sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, is_deleted) VALUES ('" +
          id + "', '" + apt + "', '" + item + "', " + std::to_string(q) + ", " + std::to_string(deleted) + ")");
  }
  std::string reserved(const std::string& item) {
    return t.rows("SELECT printf('%g', reserved_quantity) FROM inventory_items WHERE id = '" + item + "'")[0][0];
  }
  // The invariant every scenario ends with: stored reservations equal the recomputed ones.
  void expect_consistent() {
    auto drift = reservation_drift(t.db);
    ASSERT_TRUE(drift.has_value()) << drift.error();
    EXPECT_TRUE(drift->empty()) << drift->front().item_id << " stored " << drift->front().stored << " recomputed "
                                << drift->front().recomputed;
  }
  void recompute_all() {
    for (const char* item : {"i1", "i2"}) ASSERT_TRUE(recompute_reserved_quantity(t.db, item).has_value());
  }

  // One write transaction on the test's connection for the writes under test; the checks read the
  // same connection, so they see them.
  WriteTransaction& tx() {
    if (!tx_) {
      auto begun = WriteTransaction::begin(*ctx, t.db);
      EXPECT_TRUE(begun.has_value()) << begun.error();
      tx_.emplace(std::move(*begun));
    }
    return *tx_;
  }

  kalvoro::testing::TempDatabase t;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(t.dir() / "app");
  std::optional<WriteTransaction> tx_;
};

TEST_F(Reservations, ReserveAndReleaseAuditTheirChangeAndNeverGoBelowZero) {
  t.sql("UPDATE inventory_items SET reserved_quantity = 3 WHERE id = 'i1'");
  ASSERT_TRUE(reserve_material(tx(), "i1", 2).has_value());
  EXPECT_EQ(reserved("i1"), "5");
  ASSERT_TRUE(release_reservation(tx(), "i1", 9).has_value());
  EXPECT_EQ(reserved("i1"), "0");
  EXPECT_EQ(t.rows("SELECT action, old_values, new_values FROM audit_log WHERE entity_id = 'i1' AND action IN "
                   "('reserve_material', 'release_reservation') ORDER BY created_at, action DESC"),
            (Rows{{"reserve_material", R"({"reserved_quantity":3.0})", R"({"reserved_quantity":5.0})"},
                  {"release_reservation", R"({"reserved_quantity":5.0})", R"({"reserved_quantity":0.0})"}}));
  for (double bad : {-1.0, std::nan(""), double(INFINITY)}) {
    auto r = reserve_material(tx(), "i1", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("Reserved quantity must be a finite number of zero or more (got"), std::string::npos);
  }
  EXPECT_EQ(reserved("i1"), "0");
  // A missing item is no error and changes nothing.
  EXPECT_TRUE(reserve_material(tx(), "nope", 1).has_value());
}

TEST_F(Reservations, RecomputeHoldsWhatOpenAppointmentsStillPlanToUse) {
  appointment("open", "scheduled");
  appointment("unused", "confirmed");
  appointment("over-used", "scheduled");
  appointment("done", "completed");
  appointment("cancelled", "cancelled");
  appointment("no-show", "no-show");
  appointment("gone", "scheduled", 1);
  // Two planned rows of one item on one appointment are summed before the use is taken off.
  planned("p1", "open", "i1", 2);
  planned("p2", "open", "i1", 3);
  used("u1", "open", "i1", 1);
  planned("p3", "open", "i1", 40, 1);  // deleted plan
  // Nothing used yet holds the whole plan; over-use holds nothing.
  planned("p4", "unused", "i1", 5);
  planned("p5", "over-used", "i1", 5);
  used("u3", "over-used", "i1", 7);
  for (const char* closed : {"done", "cancelled", "no-show", "gone"}) planned(std::string("x-") + closed, closed, "i1", 9);
  t.sql("UPDATE inventory_items SET reserved_quantity = 77 WHERE id = 'i1'");
  auto drift = reservation_drift(t.db);
  ASSERT_TRUE(drift.has_value());
  EXPECT_EQ(*drift, (std::vector<ReservationDrift>{{"i1", 77, 9}}));
  recompute_all();
  EXPECT_EQ(reserved("i1"), "9");  // 4 + 5 + 0
  EXPECT_EQ(reserved("i2"), "0");
  expect_consistent();
  // Incremental changes that follow the plans keep the invariant; completing the visit releases.
  planned("p6", "open", "i2", 1.5);
  ASSERT_TRUE(reserve_material(tx(), "i2", 1.5).has_value());
  expect_consistent();
  t.sql("UPDATE appointments SET status = 'completed' WHERE id = 'open'");
  ASSERT_TRUE(release_reservation(tx(), "i1", 4).has_value());
  ASSERT_TRUE(release_reservation(tx(), "i2", 1.5).has_value());
  expect_consistent();
}

TEST_F(Reservations, LedgerUpsertsReleasesByPriorityAndRederivesPlans) {
  appointment("a1", "scheduled");
  planned("pl", "a1", "i1", 0);
  const MaterialCause plan{"treatment_template", "tp1"};
  const MaterialCause rx{"prescription_template", "rx1"};
  const MaterialCause manual{"manual", "m1"};
  // Upserting 2 then 3 for one cause leaves one row of 5.
  ASSERT_TRUE(upsert_material_source(tx(), "a1", "pl", "i1", plan, 2).has_value());
  auto ids = upsert_material_source(tx(), "a1", "pl", "i1", plan, 3);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"ams-treatment_template-tp1-pl"}));
  // Its version rises when the change is recorded for replication, below.
  EXPECT_EQ(t.rows("SELECT printf('%g', quantity), sync_version FROM appointment_material_sources"),
            (Rows{{"5", "1"}}));
  for (double nothing : {0.0, -1.0, std::nan("")})
    EXPECT_TRUE(upsert_material_source(tx(), "a1", "pl", "i1", plan, nothing)->empty());
  ASSERT_TRUE(upsert_material_source(tx(), "a1", "pl", "i1", rx, 4).has_value());
  t.sql("UPDATE appointment_material_sources SET created_at = '2020-01-01' WHERE source_kind = 'prescription_template'");
  ASSERT_TRUE(upsert_material_source(tx(), "a1", "pl", "i1", manual, 10).has_value());
  t.sql("UPDATE appointment_material_sources SET created_at = '2019-01-01' WHERE source_kind = 'manual'");
  // A service line added under natural keys is never charged as an "other" cause.
  t.sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
        "quantity, created_at) VALUES ('svc', 'a1', 'pl', 'i1', 'service', 'sk-1', 6, '2000-01-01')");
  EXPECT_EQ(*sum_material_source_quantity(t.db, "pl", plan), 5);
  ASSERT_TRUE(log_material_source_change(tx(), {"ams-treatment_template-tp1-pl", "no-such-row"}).has_value());
  EXPECT_EQ(t.rows("SELECT COUNT(*), MAX(sync_version) FROM sync_changelog WHERE entity_id = "
                   "'ams-treatment_template-tp1-pl'"),
            (Rows{{"1", "2"}}));

  // Named causes first, in the order given: rx (4) then plan (5) for 6 → rx 0, plan 3.
  auto r = release_material_sources(tx(), "pl", {rx, plan}, 6, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->released, 6);
  EXPECT_EQ(r->ids, (std::vector<std::string>{"ams-prescription_template-rx1-pl", "ams-treatment_template-tp1-pl"}));
  // No causes, others charged: the oldest non-service row first, then the next; more than held.
  r = release_material_sources(tx(), "pl", {}, 100, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->released, 13);
  EXPECT_EQ(r->ids, (std::vector<std::string>{"ams-manual-m1-pl", "ams-treatment_template-tp1-pl"}));
  EXPECT_EQ(t.rows("SELECT id, printf('%g', quantity) FROM appointment_material_sources ORDER BY id"),
            (Rows{{"ams-manual-m1-pl", "0"},
                  {"ams-prescription_template-rx1-pl", "0"},
                  {"ams-treatment_template-tp1-pl", "0"},
                  {"svc", "6"}}));
  EXPECT_TRUE(release_material_sources(tx(), "pl", {plan}, double(INFINITY), false)->ids.empty());

  // Re-deriving the plan: the service line is a visible natural-key row, so its 6 counts.
  auto item = rederive_planned_quantity(t.db, "pl");
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(*item, std::optional<std::string>("i1"));
  EXPECT_EQ(t.rows("SELECT printf('%g', quantity_planned) FROM appointment_materials_planned WHERE id = 'pl'"),
            (Rows{{"6"}}));
  // A line that is not held here re-derives the plans naming its own id, then the reservation.
  t.sql("UPDATE appointment_material_sources SET quantity = 2 WHERE id = 'svc'");
  ASSERT_TRUE(rederive_plans_for_source(t.db, kAppointmentServicesKey, "sk-1").has_value());
  EXPECT_EQ(t.rows("SELECT printf('%g', quantity_planned) FROM appointment_materials_planned WHERE id = 'pl'"),
            (Rows{{"2"}}));
  EXPECT_EQ(reserved("i1"), "2");
  expect_consistent();
  EXPECT_EQ(material_source_cause_filter_sql(), "((s.source_kind = 'service' AND substr(s.source_id, 1, 3) = 'sk-'))");
}

}  // namespace
}  // namespace kalvoro::db
