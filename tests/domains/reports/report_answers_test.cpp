// Report answers against the plain statements that define them, on a real
// encrypted file filled at random (seed printed): visits of live, removed and
// missing patients, removed visits, tied counts, patients registered around
// local midnights in both stored time forms, in a time zone west of UTC.
// However a report reads its rows (indexes, candidates first), it must
// answer what these statements answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/time.hpp"
#include "domains/patients/patients.hpp"
#include "domains/reports/reports.hpp"
#include "domains/reports/visit_days.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::db::reports {
namespace {

using testing::TempDatabase;

// Fills one database from a random seed and compares the report functions with plain SQL on the
// same rows. Chance brings in the odd cases, so an expectation is computed from the data and not
// written down.
class ReportAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "America/Mexico_City", 1);
    // Changing the variable is not enough: the program's own view of the time zone has to be
    // reloaded after each change, here and in TearDown.
    reload_local_time_zone();
    std::printf("report answers seed %u\n", seed);
    ASSERT_TRUE(patients::install_patient_indexes(t.db).has_value());
    ASSERT_TRUE(t.db.execute("CREATE INDEX IF NOT EXISTS idx_appointments_status_patient ON appointments(status, "
                             "patient_id, is_deleted)")
                    .has_value());
    // This and the indexes are installed while the tables are empty, so their contents have to
    // follow the inserts and the later edits.
    ASSERT_TRUE(install_visit_days(t.db).has_value());
    fill();
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a variable that was unset before must be
    // unset again, not left empty.
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    reload_local_time_zone();
  }

  // The distribution includes both ends, hence n - 1: below(40) gives 0 to 39. The argument must
  // be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  template <class T>
  T pick(std::initializer_list<T> options) {
    // Repeating an option raises its odds: {"0", "0", "1", "NULL"} gives "0" half of the time.
    return *(options.begin() + below(static_cast<int>(options.size())));
  }

  void fill() {
    // A peer's visits can arrive before their patient, so some name a patient the file lacks.
    t.sql("PRAGMA foreign_keys = OFF");
    t.sql("BEGIN");
    for (int p = 0; p < 40; ++p) {
      // Registered around local midnights at month ends (UTC-6, no daylight
      // saving since 2022).
      const int day = pick({1, 28, 30, 31});
      const int month = 1 + below(12);
      // Local midnight is 06:00 UTC, so the hours sit on both sides of it: 2026-03-01 05:59 UTC is
      // still 28 February locally, and 06:00 is 1 March.
      const int hour = pick({0, 5, 6, 7, 23});
      // The day is capped at 28, so that 30 and 31 also give a valid date in February. The
      // separator and the ending vary, but the first 19 characters have the same layout.
      const std::string at = fmt::format("2026-{:02}-{:02}{}{:02}:{:02}:00{}", month, std::min(day, 28),
                                         pick({"T", " "}), hour, pick({0, 59}), pick({"+00:00", "", ".123Z"}));
      // The picked values are SQL fragments with their own quotes, which lets NULL stand beside
      // texts. Empty, blank and NULL genders must all end up under one label, while "Puebla" and
      // "puebla" remain two cities.
      t.sql(
          fmt::format("INSERT INTO patients (id, first_name, last_name, gender, city, date_of_birth, is_deleted, "
                      "created_at) VALUES ('p{}', 'N{}', 'L{}', {}, {}, {}, {}, '{}')",
                      p, p, p, pick({"'female'", "'male'", "''", "NULL", "' '"}),
                      pick({"'Puebla'", "'León'", "''", "NULL", "'puebla'"}),
                      pick({"'1950-06-15'", "'2015-12-15'", "'1990-01-01T00:00:00'", "NULL", "'unknown'"}),
                      pick({"0", "0", "1", "NULL"}), at));
    }
    // About a quarter of the visits name a "ghost" patient that does not exist. "Completed" with a
    // capital is a status of its own and must not count as "completed".
    for (int a = 0; a < 400; ++a)
      t.sql(
          fmt::format("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
                      "is_deleted) VALUES ('a{}', '{}', '2026-{:02}-{:02}', '09:00', '09:30', {}, {}, {})",
                      a, pick({"p", "p", "p", "ghost"}) + std::to_string(below(40)), 1 + below(12), 1 + below(28),
                      pick({"'completed'", "'completed'", "'cancelled'", "'no-show'", "'scheduled'", "'Completed'"}),
                      pick({"'consultation'", "'procedure'", "''", "'Procedure'"}), pick({"0", "0", "0", "1", "NULL"})));
    t.sql("COMMIT");
  }

  // Visits moved, rescheduled, retyped, removed, restored, deleted and added,
  // as edits and a peer's replay make them.
  void edit_visits(int n) {
    for (int i = 0; i < n; ++i) {
      // The id may belong to a visit that an earlier step deleted; the statement then matches no
      // row and changes nothing.
      const std::string id = "'a" + std::to_string(below(next_visit_)) + "'";
      switch (below(6)) {
        case 0:
          t.sql(fmt::format("UPDATE appointments SET status = {} WHERE id = {}",
                            pick({"'completed'", "'no-show'", "''", "'cancelled'"}), id));
          break;
        case 1:
          t.sql(fmt::format("UPDATE appointments SET date = '2026-{:02}-{:02}' WHERE id = {}", 1 + below(12),
                            1 + below(28), id));
          break;
        case 2:
          t.sql(fmt::format("UPDATE appointments SET appointment_type = {} WHERE id = {}",
                            pick({"'checkup'", "'consultation'", "''"}), id));
          break;
        case 3:
          t.sql(fmt::format("UPDATE appointments SET is_deleted = {} WHERE id = {}", pick({"0", "1", "NULL"}), id));
          break;
        case 4:
          t.sql(fmt::format("DELETE FROM appointments WHERE id = {}", id));
          break;
        default:
          // Taking a fresh number each time keeps the ids unique, and raising the counter lets
          // later edits reach the added visits too.
          t.sql(fmt::format(
              "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
              "is_deleted) VALUES ('a{}', 'p1', '2026-03-{:02}', '09:00', '09:30', 'completed', 'procedure', 0)",
              next_visit_++, 1 + below(28)));
      }
    }
  }
  // fill() uses a0 to a399, so the first free number is 400.
  int next_visit_ = 400;

  TempDatabase t;
  // The seed must be declared before rng, which is initialised from it. To repeat a failing run,
  // put the printed number here in place of the random one.
  std::uint32_t seed = std::random_device{}();
  std::mt19937 rng{seed};

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(ReportAnswers, TheTopPatientsAreTheJoinedCountsTopTen) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  auto got = patient_cost_analysis(t.db);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The inner join drops visits of missing patients, and a NULL deletion flag counts as live. Ties
  // are settled by id as text, where p10 comes before p2; without that rule the tenth place could
  // go to either of two equal patients.
  auto want = t.rows(
      "SELECT p.id, p.first_name || ' ' || p.last_name, COUNT(*) AS visits FROM appointments a JOIN patients p ON p.id "
      "= a.patient_id WHERE a.status = 'completed' AND COALESCE(a.is_deleted, 0) = 0 AND COALESCE(p.is_deleted, 0) = 0 "
      "GROUP BY a.patient_id ORDER BY visits DESC, a.patient_id ASC LIMIT 10");
  // The sizes must agree before the loop, which indexes both lists by the same position.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].patient_id, want[i][0]) << i;
    EXPECT_EQ((*got)[i].patient_name, want[i][1]) << i;
    EXPECT_EQ(std::to_string((*got)[i].total_appointments), want[i][2]) << i;
  }
}

TEST_F(ReportAnswers, TheSummaryCountsEveryRangeAsThePlainScansDo) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  const CivilDate today{2026, 12, 15};
  struct Range {
    const char* from;
    const char* to;
  };
  // The fourth range ends before it starts and must give empty answers. The last one reaches past
  // the data: a patient registered at 2026-01-01 00:00 UTC belongs to 31 December 2025 locally, so
  // it is in this range but not in the first.
  const Range ranges[] = {{"2026-01-01", "2026-12-31"},
                          {"2026-03-01", "2026-03-31"},
                          {"2026-02-28", "2026-03-01"},
                          {"2026-06-01", "2026-05-31"},
                          {"2025-01-01", "2030-12-31"}};
  // Joining the pairs in the order received makes the comparison cover the order as well as the
  // counts.
  auto keyed = [](const std::vector<KeyCount>& v) {
    std::string out;
    for (const auto& k : v) out += k.key + "=" + std::to_string(k.count) + ";";
    return out;
  };
  auto scanned = [&](const std::string& sql) {
    std::string out;
    for (const auto& r : t.rows(sql)) out += r[0] + "=" + r[1] + ";";
    return out;
  };
  // Round 0 checks the freshly filled data, and each later round adds 80 edits to what is there.
  // The edits touch visits alone, so the patient figures must stay the same.
  for (int round = 0; round < 4; ++round) {
    if (round > 0) edit_visits(80);
    for (const auto& r : ranges) {
      auto got = report_summary(t.db, today, std::string(r.from), std::string(r.to));
      ASSERT_TRUE(got.has_value()) << got.error();
      // Patients: local midnights of the first day and of the day after the
      // last, as UTC texts.
      const auto utc = [](const std::string& date) {
        // Local midnight becomes UTC text cut to 19 characters, without the offset: 2026-03-01
        // gives 2026-03-01T06:00:00.
        auto d = parse_iso_date(date);
        return format_utc_timestamp(from_local(CivilDateTime{*d, 0, 0, 0, 0})).substr(0, 19);
      };
      auto last = parse_iso_date(r.to);
      // Adding the day on a day count carries over months and years: the day after 2026-12-31 is
      // 2027-01-01.
      const std::string start = utc(r.from), end = utc(format_date(civil_from_days(days_from_civil(*last) + 1)));
      // Both stored forms are brought to one layout before they are compared as text, since a
      // space sorts before "T". The start is included and the end is not, so the last day counts
      // up to its final second.
      const std::string created = fmt::format(
          "COALESCE(is_deleted, 0) = 0 AND REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') >= '{}' AND "
          "REPLACE(SUBSTR(created_at, 1, 19), ' ', 'T') < '{}'",
          start, end);
      // Visits store a plain date, so both ends are included and no time zone conversion applies.
      const std::string visits =
          fmt::format("date >= '{}' AND date <= '{}' AND COALESCE(is_deleted, 0) = 0", r.from, r.to);
      const std::string where = fmt::format("{} to {} after {} rounds of edits", r.from, r.to, round);
      EXPECT_EQ(std::to_string(got->new_patients), t.rows("SELECT COUNT(*) FROM patients WHERE " + created)[0][0])
          << where;
      // The label is computed before grouping, so NULL, empty and blank genders add up in one
      // "Unknown" row.
      EXPECT_EQ(keyed(got->by_gender), scanned("SELECT CASE WHEN TRIM(COALESCE(gender, '')) = '' THEN 'Unknown' ELSE "
                                               "gender END, COUNT(*) AS n FROM patients WHERE " +
                                               created + " GROUP BY 1 ORDER BY n DESC, 1"))
          << where;
      EXPECT_EQ(keyed(got->top_cities), scanned("SELECT CASE WHEN TRIM(COALESCE(city, '')) = '' THEN 'Unknown' ELSE "
                                                "city END, COUNT(*) AS n FROM patients WHERE " +
                                                created + " GROUP BY 1 ORDER BY n DESC, 1 LIMIT 10"))
          << where;
      // Statuses get no "Unknown" label: NULL and empty ones are counted together under an empty
      // key.
      EXPECT_EQ(keyed(got->by_status), scanned("SELECT COALESCE(status, ''), COUNT(*) AS n FROM appointments WHERE " +
                                               visits + " GROUP BY 1 ORDER BY n DESC, 1"))
          << where;
      EXPECT_EQ(keyed(got->by_type),
                scanned("SELECT COALESCE(appointment_type, ''), COUNT(*) AS n FROM appointments WHERE " + visits +
                        " GROUP BY 1 ORDER BY n DESC, 1"))
          << where;
    }
  }
}

// Money sums are exact to the cent whatever order the rows are read and grouped in: three
// invoices of 0.30, 0.10 and 0.20 under three statuses add up to 0.60, not 0.6000000000000001.
TEST(ReportMoney, SumsAreExactToTheCentInAnyOrder) {
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "rows written in reverse" : "rows written in order");
    TempDatabase t;
    // The invoices name a patient "p" that is not inserted, which foreign key enforcement would
    // refuse.
    t.sql("PRAGMA foreign_keys = OFF");
    std::vector<std::tuple<std::string, std::string, double>> rows = {
        {"i1", "overdue", 0.3}, {"i2", "paid", 0.1}, {"i3", "sent", 0.2}};
    if (reversed) std::reverse(rows.begin(), rows.end());
    for (const auto& [id, status, total] : rows) {
      t.sql(fmt::format("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, total, "
                        "amount_paid, currency) VALUES ('{0}', 'N-{0}', 'p', '{1}', '2026-03-02', {2}, {2}, 'MXN')",
                        id, status, total));
      // Each payment covers its invoice in full, so billed and collected must both come to 0.60.
      t.sql(fmt::format("INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay-{0}', '{0}', {1}, "
                        "'2026-03-02')",
                        id, total));
    }
    auto got = report_summary(t.db, CivilDate{2026, 3, 20}, std::string("2026-03-01"), std::string("2026-03-31"));
    ASSERT_TRUE(got.has_value()) << got.error();
    // The three statuses share one currency, so they must merge into a single amount.
    ASSERT_EQ(got->billed.size(), 1u);
    // The comparison is deliberately exact: a tolerant one would accept 0.6000000000000001, which
    // is the drift this guards against.
    EXPECT_EQ(got->billed[0].amount, 0.6);
    ASSERT_EQ(got->collected.size(), 1u);
    EXPECT_EQ(got->collected[0].amount, 0.6);
    // The same payments are summed by a second function, which must be exact on its own.
    auto paid = sum_payments_by_currency(t.db, "2026-03-01", "2026-04-01");
    ASSERT_TRUE(paid.has_value()) << paid.error();
    ASSERT_EQ(paid->size(), 1u);
    EXPECT_EQ((*paid)[0].amount, 0.6);
  }
}

}  // namespace
}  // namespace kalvoro::db::reports
