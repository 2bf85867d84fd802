// The release rule for the stock an appointment's planned materials hold, and the dates of a series.
#include <gtest/gtest.h>

#include <algorithm>

#include "domains/scheduling/appointments.hpp"

#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "support/temp_database.hpp"

namespace kalvoro::db::appointments {
namespace {

using Pairs = std::vector<std::pair<std::string, double>>;

// Each item is released for its plan minus the sum of its uses, and only when that is above 0:
// uses of 1.0 and 0.5 against a plan of 4.0 release 2.5. An item whose use reaches or passes its
// plan is left out of the result, not listed with 0 or a negative quantity.
TEST(ReservationRelease, GivesBackWhatUseHasNotCovered) {
  struct Case {
    const char* what;
    // A list, because one item may be used in several rows that must be added up; the plan below
    // is a map and so holds one total per item.
    Pairs used;
    std::map<std::string, double> planned;
    Pairs released;
  };
  const std::vector<Case> cases = {
      {"used less than planned", {{"a", 1.0}, {"a", 0.5}}, {{"a", 4.0}}, {{"a", 2.5}}},
      {"used exactly as planned", {{"a", 2.0}}, {{"a", 2.0}}, {}},
      {"used more than planned", {{"a", 3.0}}, {{"a", 2.0}}, {}},
      {"used without a plan", {{"a", 1.0}}, {}, {}},
      {"planned only: left to the caller", {}, {{"a", 1.0}}, {}},
      // No tolerance: three plans of 0.1 hold a little more than one use of 0.3.
      {"no tolerance", {{"a", 0.3}}, {{"a", 0.1 + 0.1 + 0.1}}, {{"a", (0.1 + 0.1 + 0.1) - 0.3}}},
  };
  for (const auto& c : cases) {
    auto got = compute_reservation_release(c.used, c.planned);
    // The order of the result is not under test. Sorting it means that expected lists with several
    // items must be written in ascending order.
    std::sort(got.begin(), got.end());
    // Doubles are compared exactly here, so an expected value with rounding in it has to be
    // written as the same arithmetic, as the last case does; a rounded literal would fail.
    EXPECT_EQ(got, c.released) << c.what;
  }
}

// A row without an item id is dropped whole: its 5.0 is neither listed nor added to a neighbour.
// The result is not sorted first, so the order a, b is checked as well.
TEST(ReservationRelease, CollectsOnlyRowsThatNameAnItem) {
  EXPECT_EQ(collect_item_quantities({{"a", 1.0}, {std::nullopt, 5.0}, {"b", 2.0}}), (Pairs{{"a", 1.0}, {"b", 2.0}}));
  EXPECT_TRUE(is_closed_status("no-show"));
  EXPECT_FALSE(is_closed_status("No-show")) << "compared byte for byte";
  EXPECT_FALSE(is_closed_status("in-progress"));
}

}  // namespace
}  // namespace kalvoro::db::appointments

namespace kalvoro::db::appointments {
namespace {

// Turns dates into text in their given order, so a comparison also checks the sequence and a
// failure prints readable dates.
std::vector<std::string> texts(const std::vector<CivilDate>& dates) {
  std::vector<std::string> out;
  for (const auto& d : dates) out.push_back(format_date(d));
  return out;
}

TEST(Recurrence, DatesFollowThePatternCountAndEndDate) {
  // One series per case. The first date is in every expected list, even when the end date lies
  // before it.
  struct Case {
    const char* first;
    std::optional<std::string> pattern;
    // The count includes the first date, so 3 means two repeats. Left empty it gives 10 dates, and
    // 0 or -5 is raised to 1.
    std::optional<std::int32_t> count;
    // Whichever of count and end date is reached first stops the series: weekly from 2024-03-01
    // with a count of 10 and an end of 2024-03-14 yields two dates, since the third would be
    // 2024-03-15.
    std::optional<std::string> end;
    std::vector<std::string> dates;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      // Month ends: the day comes from the first date, shortened only where a month is shorter.
      {"2024-01-31", "monthly", 5, {}, V{"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30", "2024-05-31"}},
      {"2023-01-31", "monthly", 3, {}, V{"2023-01-31", "2023-02-28", "2023-03-31"}},
      {"2024-01-30", "monthly", 4, {}, V{"2024-01-30", "2024-02-29", "2024-03-30", "2024-04-30"}},
      {"2024-12-15", "monthly", 3, {}, V{"2024-12-15", "2025-01-15", "2025-02-15"}},
      {"2024-02-29", "monthly", 3, {}, V{"2024-02-29", "2024-03-29", "2024-04-29"}},
      {"2000-01-31", "monthly", 2, {}, V{"2000-01-31", "2000-02-29"}},  // divisible by 400: leap
      {"2100-01-31", "monthly", 2, {}, V{"2100-01-31", "2100-02-28"}},  // divisible by 100: not
      // Leap days in daily series, and years turning.
      {"2024-02-28", "daily", 3, {}, V{"2024-02-28", "2024-02-29", "2024-03-01"}},
      {"2023-02-28", "daily", 3, {}, V{"2023-02-28", "2023-03-01", "2023-03-02"}},
      {"2024-12-30", "daily", 3, {}, V{"2024-12-30", "2024-12-31", "2025-01-01"}},
      {"2024-03-01", "biweekly", 3, {}, V{"2024-03-01", "2024-03-15", "2024-03-29"}},
      // Across the spring and autumn clock changes the dates stay a week apart (times are wall clock).
      {"2026-03-01", "weekly", 3, {}, V{"2026-03-01", "2026-03-08", "2026-03-15"}},
      {"2026-10-18", "weekly", 3, {}, V{"2026-10-18", "2026-10-25", "2026-11-01"}},
      // The end date bounds the series and is itself kept.
      {"2024-03-01", "weekly", 4, "2024-03-15", V{"2024-03-01", "2024-03-08", "2024-03-15"}},
      {"2024-03-01", "weekly", 10, "2024-03-14", V{"2024-03-01", "2024-03-08"}},
      {"2024-03-01", "weekly", 4, "2024-02-01", V{"2024-03-01"}},
      // Counts: default 10, kept within 1 .. 104.
      {"2024-01-01", "daily", {}, {}, V{"2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05",
                                         "2024-01-06", "2024-01-07", "2024-01-08", "2024-01-09", "2024-01-10"}},
      {"2024-01-01", "daily", 0, {}, V{"2024-01-01"}},
      {"2024-01-01", "daily", -5, {}, V{"2024-01-01"}},
      // Unknown patterns, "none" and letter case give the first date alone.
      {"2024-01-01", "none", 5, {}, V{"2024-01-01"}},
      {"2024-01-01", "Weekly", 5, {}, V{"2024-01-01"}},
      {"2024-01-01", "yearly", 5, {}, V{"2024-01-01"}},
      {"2024-01-01", {}, 5, {}, V{"2024-01-01"}},
  };
  for (const auto& c : cases) {
    auto got = expand_recurrence(c.first, c.pattern, c.count, c.end);
    // Must stop the test on a refusal, because the next line dereferences the result. The error
    // text is read only when the check fails.
    ASSERT_TRUE(got.has_value()) << c.first << ": " << got.error();
    EXPECT_EQ(texts(*got), c.dates) << c.first << " " << c.pattern.value_or("-");
  }
  // A count of 500 is cut to 104 and not refused. The last date is then 103 weeks, or 721 days,
  // after 2024-01-01, which is 2025-12-22.
  auto many = expand_recurrence("2024-01-01", std::string("weekly"), 500, std::nullopt);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 104u);
  EXPECT_EQ(format_date(many->back()), "2025-12-22");
}

TEST(Recurrence, MalformedDatesAreRefusedWithTheReason) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"2024-02-30", {}, "Invalid date format: input is out of range"},
      {"2024-13-01", {}, "Invalid date format: input is out of range"},
      {"2023-02-29", {}, "Invalid date format: input is out of range"},
      {"31/12/2024", {}, "Invalid date format: input contains invalid characters"},
      {"2024-03", {}, "Invalid date format: premature end of input"},
      {"2024-03-01T09:00", {}, "Invalid date format: trailing input"},
      {"", {}, "Invalid date format: premature end of input"},
      {"2024-03-01", "", "Invalid end date format: premature end of input"},
      {"2024-03-01", "2024-04-31", "Invalid end date format: input is out of range"},
  };
  // Pattern and count are valid throughout, so a refusal can only come from one of the two dates;
  // the prefix of the message tells which.
  for (const auto& [first, end, message] : cases) {
    auto got = expand_recurrence(first, std::string("weekly"), 3, end);
    ASSERT_FALSE(got.has_value()) << first;
    // The whole message is compared, so a change to its wording must be made here too.
    EXPECT_EQ(got.error(), message) << first;
  }
  // A one-digit month or day is read; the series writes it back in full.
  auto lenient = expand_recurrence("2024-3-1", std::string("daily"), 2, std::nullopt);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(texts(*lenient), (std::vector<std::string>{"2024-03-01", "2024-03-02"}));
}

}  // namespace
}  // namespace kalvoro::db::appointments

namespace kalvoro::db::appointments {
namespace {

// What is freed is the smaller of the quantity removed and the part of the plan not yet used, and
// never less than 0. With 5 planned, 2 used and 4 removed, only 3 were still held, so 3 are freed.
TEST(ReservationRelease, LoweringOnePlanFreesOnlyWhatUseHasNotCovered) {
  kalvoro::testing::TempDatabase t;
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'A', 'B')");
  t.sql("INSERT INTO inventory_items (id, name) VALUES ('i', 'Gloves'), ('j', 'Masks')");
  // The patient, items and appointment are inserted once and shared by the cases; only the
  // material rows change between them.
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a', 'p', '2026-01-01', "
        "'09:00', '10:00')");
  struct Case {
    const char* what;
    double planned;
    double used;
    // Passed to the call as an argument and not stored: the planned rows still hold the full
    // quantity when the call is made.
    double removed;
    double freed;
  };
  const std::vector<Case> cases = {
      {"part of the plan, some used", 5, 2, 4, 3},
      {"part of the plan, none used", 5, 0, 2, 2},
      {"use beyond the plan", 5, 6, 5, 0},
      {"more than the plan", 5, 2, 9, 3},
      {"nothing removed", 5, 0, 0, 0},
      {"a negative removal", 5, 0, -3, 0},
  };
  for (const auto& c : cases) {
    // The row ids are the same in each case, so the rows of the case before must go first, or
    // their quantities would mix with the new ones.
    t.sql("DELETE FROM appointment_materials_planned; DELETE FROM appointment_materials_used");
    // The plan and use are split over two rows each; soft-deleted rows and other items do not count.
    t.sql(fmt::format("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, "
                      "is_deleted) VALUES ('p1', 'a', 'i', {}, 0), ('p2', 'a', 'i', {}, NULL), ('p3', 'a', 'i', 50, 1), "
                      "('p4', 'a', 'j', 50, 0)",
                      c.planned / 2, c.planned / 2));
    // The first row alone carries the use that counts. Were the deleted 40 or the 7 without an
    // item added, the first case would have more used than planned and free 0 instead of 3.
    t.sql(fmt::format("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, is_deleted) "
                      "VALUES ('u1', 'a', 'i', {}, 0), ('u2', 'a', 'i', 40, 1), ('u3', 'a', NULL, 7, 0)",
                      c.used));
    // The result is the quantity freed, not a pair of sums. The planned row whose deleted flag is
    // NULL has to count as live: without its 2.5 the first case would hold only 0.5 beyond use.
    auto freed = sum_item_planned_and_used(t.db, "a", "i", c.removed);
    ASSERT_TRUE(freed.has_value()) << freed.error();
    EXPECT_DOUBLE_EQ(*freed, c.freed) << c.what;
  }
}

}  // namespace
}  // namespace kalvoro::db::appointments
