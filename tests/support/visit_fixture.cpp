/*
 * Builds the practice that visit tests run on and checks its books after a command.
 * open_practice() must run first, as SetUp does, because the other helpers borrow a connection
 * from the pool it sets. Setup rows are written as plain SQL, while use() and plan_by_hand() go
 * through the real commands, so those also carry the commands' own effects on stock and
 * reservations. item() remembers its opening stock in `opening`, and recount() and the stock check
 * walk that map, so an item inserted through sql() alone is not covered by them.
 */
#include "support/visit_fixture.hpp"

#include <fmt/format.h>

#include "domains/scheduling/appointment_materials.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "database/active_database.hpp"
#include "domains/inventory/reservations.hpp"
#include "domains/scheduling/used_materials.hpp"

namespace kalvoro::testing {
namespace {

// The commands' time, two days before appointment()'s default date of 2026-12-20, so a default
// visit still lies ahead when material is planned or used.
constexpr const char* kNow = "2026-12-18T10:00:00+00:00";

std::string number(double v) { return fmt::format("{}", v); }

std::string text_or_null(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

}  // namespace

void VisitFixture::open_practice() {
  // A table-driven test may call this again while a practice is open; the old one is shut before
  // its folder is replaced. On the first call there is nothing to close and this does no work.
  close_practice();
  root_ = std::make_unique<MemoryTempDir>();
  active_ = std::make_unique<db::ActiveDatabase>();
  pools_ = std::make_unique<db::DatabasePool>();
  // Stock remembered from the previous practice would send the checks looking for items the new
  // file does not have.
  opening.clear();
  ctx = AppContext::for_tests(root_->path());
  auto p = db::open_and_initialize_database(*ctx, *active_, *pools_, std::nullopt, db::OpeningServices{});
  ASSERT_TRUE(p.has_value()) << p.error();
  pool = *p;
}

// Works from users to what they use: the pool's connections, then the objects behind them, and the
// folder last, so no connection is open on a file that is being removed. Calling it twice is
// harmless, since an empty handle is skipped and resetting an empty pointer does nothing.
void VisitFixture::close_practice() {
  if (pool) pool->close();
  pool = {};
  pools_.reset();
  active_.reset();
  root_.reset();
}

void VisitFixture::sql(const std::string& q) {
  auto c = pool->acquire();
  ASSERT_TRUE(c.has_value()) << c.error();
  auto r = c->get().exec(q);
  // A fatal assertion leaves only this function, so the calling test runs on after the failure is
  // recorded.
  ASSERT_TRUE(r.has_value()) << r.error() << "\n" << q;
}

Rows VisitFixture::rows(const std::string& q) {
  auto c = pool->acquire();
  // EXPECT with an explicit return, because the ASSERT macros compile only in functions that
  // return void.
  EXPECT_TRUE(c.has_value()) << c.error();
  if (!c) return {};
  return query_rows(c->get(), q);
}

// at() throws when the query gives no row, which GoogleTest reports as a failure of the running
// test.
std::string VisitFixture::one(const std::string& q) { return rows(q).at(0).at(0); }

void VisitFixture::patient(const std::string& id, const std::string& first, const std::string& last) {
  sql(fmt::format("INSERT INTO patients (id, first_name, last_name) VALUES ('{}', '{}', '{}')", id, first, last));
}

void VisitFixture::item(const std::string& id, const std::string& name, double stock,
                        const std::optional<std::string>& unit, std::optional<double> cost) {
  // Optional columns are left out of the statement when not given, since an explicit NULL would
  // override the table's default. With a unit but no cost the list becomes id, name,
  // quantity_in_stock, unit.
  std::string columns = "id, name, quantity_in_stock";
  std::string values = fmt::format("'{}', '{}', {}", id, name, number(stock));
  if (unit) {
    columns += ", unit";
    values += ", " + text_or_null(unit);
  }
  if (cost) {
    columns += ", cost_per_unit";
    values += ", " + number(*cost);
  }
  sql(fmt::format("INSERT INTO inventory_items ({}) VALUES ({})", columns, values));
  opening[id] = stock;
}

void VisitFixture::service(const std::string& id, const std::string& name, double price,
                           const std::vector<FixtureMaterial>& materials) {
  // The service goes in before its materials, which refer to it by service_id.
  sql(fmt::format("INSERT INTO services (id, name, base_price, is_active, is_deleted) VALUES ('{}', '{}', {}, 1, 0)",
                  id, name, number(price)));
  for (const auto& m : materials)
    sql(fmt::format("INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES ('{}', '{}', "
                    "'{}', {})",
                    m.id, id, m.item, number(m.quantity)));
}

void VisitFixture::plan_template(const std::string& id, const std::string& name, int expected_sessions,
                                 const std::vector<FixtureMaterial>& materials, bool active) {
  sql(fmt::format("INSERT INTO treatment_plan_templates (id, name, expected_sessions, is_active) VALUES ('{}', '{}', "
                  "{}, {})",
                  id, name, expected_sessions, active ? 1 : 0));
  for (const auto& m : materials)
    sql(fmt::format("INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity) "
                    "VALUES ('{}', '{}', '{}', {})",
                    m.id, id, m.item, number(m.quantity)));
}

void VisitFixture::appointment(const std::string& id, const std::string& status, const std::string& date,
                               std::optional<double> service_fee, const std::string& patient_id) {
  // Visits share the 09:00 to 09:30 slot, so two on one date overlap. Unlike the optional columns
  // in item(), a missing fee is written as an explicit NULL.
  sql(fmt::format("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
                  "service_fee) VALUES ('{}', '{}', '{}', '09:00', '09:30', '{}', 'checkup', {})",
                  id, patient_id, date, status, service_fee ? number(*service_fee) : "NULL"));
}

void VisitFixture::recount() {
  for (const auto& [id, stock] : opening) {
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value()) << c.error();
    auto r = db::recompute_reserved_quantity(c->get(), id);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
}

void VisitFixture::expect_consistent() {
  auto c = pool->acquire();
  ASSERT_TRUE(c.has_value()) << c.error();
  auto drift = db::reservation_drift(c->get());
  ASSERT_TRUE(drift.has_value()) << drift.error();
  // Non-fatal, so one run lists all the items that drifted; an empty list passes.
  for (const auto& d : *drift)
    ADD_FAILURE() << d.item_id << ": stored reservation " << d.stored << ", recounted " << d.recomputed;
}

void VisitFixture::expect_stock_matches_movements() {
  for (const auto& [id, start] : opening) {
    // Uses count down and returns up: opening 10, a use of 3 and a return of 1 give 8. Another
    // transaction type yields NULL from the CASE, which SUM skips, and COALESCE turns the NULL sum
    // of an item without movements into 0. Both sides are printed with %g, six significant digits,
    // so rounding noise in the sums does not fail the comparison.
    const auto moved = rows(fmt::format(
        "SELECT printf('%g', {} + COALESCE(SUM(CASE transaction_type WHEN 'return' THEN quantity WHEN 'use' THEN "
        "-quantity END), 0)) FROM inventory_transactions WHERE item_id = '{}' AND COALESCE(is_deleted, 0) = 0",
        number(start), id));
    const auto stock = rows(fmt::format("SELECT printf('%g', quantity_in_stock) FROM inventory_items WHERE id = '{}'", id));
    ASSERT_FALSE(moved.empty());
    ASSERT_FALSE(stock.empty()) << id;
    EXPECT_EQ(moved.at(0).at(0), stock.at(0).at(0)) << id << ": the stock disagrees with its movements";
  }
}

void VisitFixture::use(const std::string& appointment_id, const std::string& item_id, double quantity) {
  db::used::AddUsedMaterialInput in;
  in.appointment_id = appointment_id;
  in.item_id = item_id;
  in.quantity_used = quantity;
  auto r = db::used::add_used_material(*ctx, pool, in, kNow);
  ASSERT_TRUE(r.has_value()) << r.error();
}

std::string VisitFixture::plan_by_hand(const std::string& appointment_id, const std::string& item_id,
                                       double quantity) {
  db::appointment_materials::AddPlannedMaterialInput in{appointment_id, item_id, quantity, std::nullopt};
  auto r = db::appointment_materials::add_planned_material(*ctx, pool, in, kNow);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? r->id : "";
}

}  // namespace kalvoro::testing
