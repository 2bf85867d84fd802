#pragma once
// A practice on a real encrypted database for the tests of a visit's life: the rows a visit needs
// (a patient, items with their opening stock, services and treatment plan templates with the
// materials they use, appointments) and the two checks every such test makes after a command:
// each item's stored reservation equals a fresh recount from the open visits' plans and uses, and
// each item's stock equals its opening stock moved by the recorded visit movements.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"
#include "store/pool.hpp"
#include "support/query_rows.hpp"

namespace kalvoro::testing {

// A material of a service or template: its row id, the item and the quantity one use takes.
struct FixtureMaterial {
  std::string id;
  std::string item;
  double quantity = 0;
};

class VisitFixture : public ::testing::Test {
 public:
  void SetUp() override { open_practice(); }
  void TearDown() override { close_practice(); }

  // A new, empty practice file (closing the one before), for each case of a table.
  void open_practice();
  void close_practice();

  void sql(const std::string& q);
  Rows rows(const std::string& q);
  std::string one(const std::string& q);

  void patient(const std::string& id, const std::string& first = "Ana", const std::string& last = "A");
  // An item with its opening stock, remembered for the movement check; unit and cost left to the
  // table's defaults when not given.
  void item(const std::string& id, const std::string& name, double stock,
            const std::optional<std::string>& unit = std::nullopt, std::optional<double> cost = std::nullopt);
  void service(const std::string& id, const std::string& name, double price,
               const std::vector<FixtureMaterial>& materials = {});
  void plan_template(const std::string& id, const std::string& name, int expected_sessions,
                     const std::vector<FixtureMaterial>& materials = {}, bool active = true);
  void appointment(const std::string& id, const std::string& status = "scheduled",
                   const std::string& date = "2026-12-20", std::optional<double> service_fee = std::nullopt,
                   const std::string& patient_id = "p1");

  // Records `quantity` of the item used on the visit; a refusal fails the test.
  void use(const std::string& appointment_id, const std::string& item_id, double quantity);
  // Plans `quantity` of the item on the visit by hand; answers the planned row's id ("" when refused,
  // which fails the test).
  std::string plan_by_hand(const std::string& appointment_id, const std::string& item_id, double quantity);
  // Sets every item's stored reservation to a recount, after rows were written by hand.
  void recount();
  // Stored reservations equal a fresh recount.
  void expect_consistent();
  // Each item's stock equals its opening stock less the live visit uses plus the returns.
  void expect_stock_matches_movements();
  void expect_invariants() {
    expect_consistent();
    expect_stock_matches_movements();
  }

  std::shared_ptr<AppContext> ctx;
  db::PoolHandle pool;
  std::map<std::string, double> opening;  // item id → opening stock

 private:
  std::unique_ptr<MemoryTempDir> root_;
  std::unique_ptr<db::ActiveDatabase> active_;
  std::unique_ptr<db::DatabasePool> pools_;
};

}  // namespace kalvoro::testing
