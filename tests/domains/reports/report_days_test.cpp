// The reports read from what is kept (the invoices' money per day, the services and the materials
// the visits used per month, the patients registered per month) must answer what the live reading of the rows answers, after any writes: a real
// encrypted file filled at random (seed printed), then edited as the screens, a peer's replay and
// removals with their cascades edit it (visits moved, retyped, cancelled, removed, deleted; lines
// added, removed, moved to another visit, doubled; uses edited; services and items deleted;
// invoices re-dated, re-priced, paid, cancelled; patients registered, re-dated, renamed, moved, born on
// the edges of an age, archived, removed). After each round every answer is compared with
// the same report read with its kept table out of order, which reads the rows themselves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "core/json.hpp"
#include "domains/reports/report_days.hpp"
#include "domains/reports/reports.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::reports {
namespace {

using testing::TempDatabase;

class ReportDays : public ::testing::Test {
 protected:
  void SetUp() override {
    std::printf("report days seed %u\n", seed);
    fill();
    ASSERT_TRUE(install_report_days(t.db).has_value());
  }

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  template <class T>
  T pick(std::initializer_list<T> options) {
    return *(options.begin() + below(static_cast<int>(options.size())));
  }
  std::string date() { return fmt::format("'{}-{:02}-{:02}'", pick({2025, 2026}), 1 + below(12), 1 + below(28)); }
  std::string visit() { return fmt::format("'a{}'", below(next_visit_)); }
  std::string service() { return pick({"'s0'", "'s1'", "'s2'", "'s3'", "'s4'"}); }
  std::string item() { return pick({"'m0'", "'m1'", "'m2'", "'m3'", "NULL"}); }
  std::string live() { return pick({"0", "0", "0", "1", "NULL"}); }

  void add_visit() {
    t.sql(fmt::format(
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_id, "
        "is_deleted) VALUES ('a{}', 'p{}', {}, '09:00', '09:30', {}, {}, {}, {})",
        next_visit_++, below(5), date(), pick({"'completed'", "'scheduled'", "'cancelled'", "'no-show'"}),
        pick({"'consultation'", "'procedure'", "''"}), pick({"'s0'", "'s1'", "'s2'", "NULL"}), live()));
  }
  void add_line() {
    attempt(fmt::format("INSERT INTO appointment_services (id, appointment_id, service_id, is_deleted) VALUES ('l{}', "
                      "{}, {}, {})",
                      next_line_++, visit(), service(), live()));
  }
  void add_use() {
    attempt(fmt::format("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
                      "is_deleted) VALUES ('u{}', {}, {}, {}, {}, {})",
                      next_use_++, visit(), item(), pick({"0.1", "0.25", "1", "3.333", "2"}),
                      pick({"0.1", "2.5", "19.99", "0", "7.005"}), live()));
  }
  void add_invoice() {
    t.sql(fmt::format(
        "INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, total, amount_paid, currency, "
        "is_deleted) VALUES ('i{0}', 'N-{0}', 'p{1}', {2}, {3}, {4}, {5}, {6}, {7})",
        next_invoice_++, below(5), pick({"'draft'", "'sent'", "'paid'", "'partial'", "'cancelled'", "''"}),
        date(), pick({"0.1", "0.2", "19.99", "0.3", "1234.56"}),
        pick({"0.1", "0", "NULL", "19.99", "5000"}), pick({"'MXN'", "'mxn '", "'USD'", "NULL", "''"}), live()));
  }

  // Registration instants of either separator, on and beside the months' edges, and of other forms.
  std::string registered() {
    if (below(8) == 0)
      return pick({"'2026-3-05 10:00:00'", "'2026'", "'2026-03'", "'2026-03-'", "'x2026-03-01'", "''",
                   "'2026-03-01T00:00:00'", "'2026-02-28T23:59:59.999'", "'2025-01-01 00:00:00'", "'2026-12-31T23:59:59'"});
    return fmt::format("'{}-{:02}-{:02}{}{:02}:{:02}:00'", pick({2025, 2026}), 1 + below(12), 1 + below(28),
                       pick({"T", " "}), below(24), below(60));
  }
  // Birth values on and beside the days a patient of the age buckets' edges turns a year older (today
  // is 2026-12-15 or 2027-03-01), and values that are no date.
  std::string born() {
    if (below(6) == 0)
      return pick({"NULL", "''", "'1990-02-30'", "'1990-13-01'", "'1990-00-10'", "'15/12/2008'", "2008",
                   "'2008-12-15T08:00'", "'0000-02-29'", "'1990-1-5'", "x'323030382d31322d3135'"});
    return fmt::format("'{}-{}'", pick({2008, 2009, 1990, 1991, 1975, 1976, 1960, 1961, 2000, 1950, 2026, 2028}),
                       pick({"01-01", "02-28", "02-29", "03-01", "12-14", "12-15", "12-16", "06-30"}));
  }
  std::string gender() { return pick({"'female'", "'male'", "''", "NULL", "' '", "'Female'"}); }
  std::string city() { return pick({"'Lima'", "'Quito'", "'Cusco'", "''", "NULL", "'lima'"}); }
  std::string patient() { return fmt::format("'q{}'", below(next_patient_)); }
  void add_patient() {
    t.sql(fmt::format("INSERT INTO patients (id, first_name, last_name, created_at, gender, city, date_of_birth, "
                      "is_deleted) VALUES ('q{}', 'N', 'L', {}, {}, {}, {}, {})",
                      next_patient_++, registered(), gender(), city(), born(), live()));
  }
  void edit_patient() {
    switch (below(6)) {
      case 0: t.sql(fmt::format("UPDATE patients SET created_at = {} WHERE id = {}", registered(), patient())); break;
      case 1: t.sql(fmt::format("UPDATE patients SET gender = {}, city = {} WHERE id = {}", gender(), city(), patient())); break;
      case 2: t.sql(fmt::format("UPDATE patients SET date_of_birth = {} WHERE id = {}", born(), patient())); break;
      case 3: t.sql(fmt::format("UPDATE patients SET is_deleted = {} WHERE id = {}", live(), patient())); break;
      case 4: t.sql(fmt::format("DELETE FROM patients WHERE id = {}", patient())); break;
      default: add_patient();
    }
  }

  void fill() {
    t.sql("BEGIN");
    for (int p = 0; p < 5; ++p)
      t.sql(fmt::format("INSERT INTO patients (id, first_name, last_name) VALUES ('p{0}', 'N{0}', 'L{0}')", p));
    for (int s = 0; s < 5; ++s)
      // Two services share a name: the report groups them under it.
      t.sql(fmt::format("INSERT INTO services (id, name) VALUES ('s{}', '{}')", s, s == 4 ? "Service 3" : fmt::format("Service {}", s)));
    for (int m = 0; m < 4; ++m)
      t.sql(fmt::format("INSERT INTO inventory_items (id, name) VALUES ('m{0}', 'Item {0}')", m));
    for (int a = 0; a < 200; ++a) add_visit();
    for (int l = 0; l < 300; ++l) add_line();
    for (int u = 0; u < 300; ++u) add_use();
    for (int i = 0; i < 200; ++i) add_invoice();
    for (int p = 0; p < 400; ++p) add_patient();
    t.sql("COMMIT");
  }

  // An edit the file refuses (a line or use pointing at a visit or service gone) changes nothing.
  void attempt(const std::string& sql) {
    auto r = t.db.exec(sql);
    if (!r) ASSERT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error() << "\n" << sql;
  }

  void edit(int n) {
    for (int i = 0; i < n; ++i) {
      if (below(4) == 0) {
        edit_patient();
        continue;
      }
      switch (below(22)) {
        case 0:
          attempt(fmt::format("UPDATE appointments SET date = {} WHERE id = {}", date(), visit()));
          break;
        case 1:
          attempt(fmt::format("UPDATE appointments SET status = {} WHERE id = {}",
                            pick({"'completed'", "'cancelled'", "'Cancelled'"}), visit()));
          break;
        case 2:
          attempt(fmt::format("UPDATE appointments SET appointment_type = {}, service_id = {} WHERE id = {}",
                            pick({"'checkup'", "''"}), pick({"'s3'", "NULL"}), visit()));
          break;
        case 3:
          attempt(fmt::format("UPDATE appointments SET is_deleted = {} WHERE id = {}", live(), visit()));
          break;
        case 4:
          // Its lines and uses go with it.
          attempt(fmt::format("DELETE FROM appointments WHERE id = {}", visit()));
          break;
        case 5:
          add_visit();
          break;
        case 6:
          // A peer's replay writes a visit whole, over the one held.
          attempt(fmt::format(
              "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
              "service_id, is_deleted) VALUES ({}, 'p1', {}, '10:00', '10:30', 'completed', 'procedure', 's1', 0) ON "
              "CONFLICT (id) DO UPDATE SET date = excluded.date, status = excluded.status, appointment_type = "
              "excluded.appointment_type, service_id = excluded.service_id, is_deleted = excluded.is_deleted",
              visit(), date()));
          break;
        case 7:
          add_line();
          break;
        case 8:
          attempt(fmt::format("UPDATE appointment_services SET is_deleted = {} WHERE id = 'l{}'", live(),
                            below(next_line_)));
          break;
        case 9:
          attempt(fmt::format("UPDATE appointment_services SET service_id = {} WHERE id = 'l{}'", service(),
                            below(next_line_)));
          break;
        case 10:
          attempt(fmt::format("UPDATE appointment_services SET appointment_id = {} WHERE id = 'l{}'", visit(),
                            below(next_line_)));
          break;
        case 11:
          // Every line of a visit at once.
          attempt(fmt::format("UPDATE appointment_services SET is_deleted = {} WHERE appointment_id = {}",
                            pick({"0", "1"}), visit()));
          break;
        case 12:
          attempt(fmt::format("DELETE FROM appointment_services WHERE id = 'l{}'", below(next_line_)));
          break;
        case 13:
          add_use();
          break;
        case 14:
          attempt(fmt::format("UPDATE appointment_materials_used SET quantity_used = {}, unit_cost = {} WHERE id = 'u{}'",
                            pick({"0.5", "4", "1.125"}), pick({"3.3", "0.01"}), below(next_use_)));
          break;
        case 15:
          attempt(fmt::format("UPDATE appointment_materials_used SET is_deleted = {}, item_id = {} WHERE id = 'u{}'",
                            live(), item(), below(next_use_)));
          break;
        case 16:
          attempt(fmt::format("UPDATE appointment_materials_used SET appointment_id = {} WHERE id = 'u{}'", visit(),
                            below(next_use_)));
          break;
        case 17:
          attempt(fmt::format("DELETE FROM appointment_materials_used WHERE id = 'u{}'", below(next_use_)));
          break;
        case 18:
          add_invoice();
          break;
        case 19:
          attempt(fmt::format("UPDATE invoices SET issue_date = {}, status = {}, currency = {} WHERE id = 'i{}'",
                            date(), pick({"'paid'", "'cancelled'", "''"}),
                            pick({"'USD'", "' mxn'", "NULL"}), below(next_invoice_)));
          break;
        case 20:
          attempt(fmt::format("UPDATE invoices SET total = {}, amount_paid = {}, is_deleted = {} WHERE id = 'i{}'",
                            pick({"0.7", "99.99", "0"}), pick({"0.7", "NULL", "0.05"}), live(), below(next_invoice_)));
          break;
        default:
          if (below(4) == 0) {
            // A service removed takes its lines; an item removed leaves its uses without one.
            attempt(fmt::format("DELETE FROM services WHERE id = 's{}'", below(5)));
            attempt(fmt::format("DELETE FROM inventory_items WHERE id = 'm{}'", below(4)));
          } else {
            attempt(fmt::format("DELETE FROM invoices WHERE id = 'i{}'", below(next_invoice_)));
          }
      }
    }
  }

  // Every answer the kept tables serve, as JSON text.
  std::string answers() {
    const CivilDate today{2026, 12, 15};
    std::string out;
    // The patients' figures over an open range and on two days of reading.
    for (const CivilDate on : {today, CivilDate{2027, 3, 1}}) {
      auto all = report_summary(t.db, on, std::nullopt, std::nullopt);
      EXPECT_TRUE(all.has_value()) << all.error();
      if (!all) return out;
      out += fmt::format("patients on {}-{}, open range: {} {} {} {}\n", on.year, on.month, all->new_patients,
                         json::dump(json::encode(all->by_gender)), json::dump(json::encode(all->top_cities)),
                         json::dump(json::encode(all->by_age)));
    }
    const std::pair<const char*, const char*> ranges[] = {
        // Whole months, whole months with days on either side, days of one month, an empty range.
        {"2025-01-01", "2026-12-31"}, {"2025-01-15", "2026-11-20"}, {"2025-12-02", "2026-01-31"},
        {"2026-03-01", "2026-03-31"}, {"2026-02-28", "2026-03-01"}, {"2026-03-05", "2026-03-09"},
        {"2026-06-01", "2026-05-31"}};
    for (const auto& [from, to] : ranges) {
      auto summary = report_summary(t.db, today, std::string(from), std::string(to));
      EXPECT_TRUE(summary.has_value()) << summary.error();
      if (!summary) return out;
      nlohmann::json money = {{"billed", json::encode(summary->billed)},
                              {"collected", json::encode(summary->collected)},
                              {"outstanding", json::encode(summary->outstanding)},
                              {"credit", json::encode(summary->credit)},
                              {"status", json::encode(summary->invoice_status)}};
      out += fmt::format("summary {}..{}: {}\n", from, to, money.dump());
      for (const CivilDate on : {today, CivilDate{2027, 3, 1}}) {
        auto s = report_summary(t.db, on, std::string(from), std::string(to));
        EXPECT_TRUE(s.has_value()) << s.error();
        if (!s) return out;
        out += fmt::format("patients on {}-{}: {} {} {} {}\n", on.year, on.month, s->new_patients,
                           json::dump(json::encode(s->by_gender)), json::dump(json::encode(s->top_cities)),
                           json::dump(json::encode(s->by_age)));
      }
      auto top = top_services(t.db, today, std::string(from), std::string(to));
      EXPECT_TRUE(top.has_value()) << top.error();
      if (!top) return out;
      out += fmt::format("top services {}..{}: {}\n", from, to, json::dump(json::encode(*top)));
    }
    for (int months : {1, 6, 24}) {
      auto used = monthly_material_usage(t.db, today, months);
      EXPECT_TRUE(used.has_value()) << used.error();
      if (!used) return out;
      out += fmt::format("materials {} months: {}\n", months, json::dump(json::encode(*used)));
    }
    return out;
  }

  void expect_kept_answers_live(const std::string& when) {
    for (auto* current : {&invoice_days_current, &service_days_current, &material_days_current, &patient_months_current}) {
      auto is = (*current)(t.db);
      ASSERT_TRUE(is.has_value() && *is) << when;
    }
    const std::string kept = answers();
    // One trigger of each gone: the reports read the rows themselves.
    t.sql("DROP TRIGGER report_invoice_days_update; DROP TRIGGER report_service_line_insert; DROP TRIGGER "
          "report_material_visit_update; DROP TRIGGER report_patient_months_update");
    for (auto* current : {&invoice_days_current, &service_days_current, &material_days_current, &patient_months_current}) {
      auto is = (*current)(t.db);
      ASSERT_TRUE(is.has_value() && !*is) << when;
    }
    EXPECT_EQ(kept, answers()) << when;
    ASSERT_TRUE(install_report_days(t.db).has_value());
    EXPECT_EQ(kept, answers()) << when << ", rebuilt";
  }

  TempDatabase t;
  std::uint32_t seed = std::random_device{}();
  std::mt19937 rng{seed};
  int next_visit_ = 0, next_line_ = 0, next_use_ = 0, next_invoice_ = 0, next_patient_ = 0;
};

TEST_F(ReportDays, EveryReportAnswersAsTheRowsAfterRandomWrites) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  expect_kept_answers_live("as filled");
  for (int round = 1; round <= 5; ++round) {
    edit(150);
    expect_kept_answers_live(fmt::format("after round {} of edits", round));
  }
}

// What is kept is in whole cents and millionths: the same sums in any order, where floating sums
// of 0.1, 0.2 and 0.3 read in another order could differ in their last digit.
TEST_F(ReportDays, TheKeptSumsAreExactIntegers) {
  t.sql("DELETE FROM appointments; DELETE FROM invoices");
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_id) "
        "VALUES ('v', 'p1', '2026-12-01', '09:00', '09:30', 'completed', 'procedure', 's1')");
  for (const char* q : {"0.1", "0.2", "0.3"})
    t.sql(fmt::format("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost) "
                      "VALUES ('x{0}', 'v', 'm1', {0}, 1)",
                      q));
  auto used = monthly_material_usage(t.db, CivilDate{2026, 12, 15}, 1);
  ASSERT_TRUE(used.has_value()) << used.error();
  ASSERT_EQ(used->size(), 1u);
  EXPECT_EQ((*used)[0].total_materials_used, 0.6);
  EXPECT_EQ((*used)[0].total_cost, 0.6);
  EXPECT_EQ((*used)[0].unique_items_count, 1);
  EXPECT_EQ(t.rows("SELECT quantity, cost, uses FROM report_material_months"),
            (std::vector<std::vector<std::string>>{{"600000", "600000", "3"}}));
}

}  // namespace
}  // namespace kalvoro::db::reports
