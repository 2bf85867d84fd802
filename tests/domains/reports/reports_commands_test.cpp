// The report commands through the gateway on a small practice in a time zone with daylight saving
// (New York): a dozen visits from October to April, payments on invoices whose currency is written
// in mixed case or left blank, used and planned materials and service lines. The clock is set to
// chosen instants (a Sunday night on the spring change, the Monday after, New Year's Eve and New
// Year's Day near midnight, the autumn change) and every expected figure below was worked out by
// hand from the fixture.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/time.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using namespace std::chrono;

Json J(const std::string& text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? doc->value() : Json(nullptr);
}

constexpr const char* kPractice = R"SQL(
INSERT INTO patients (id, first_name, last_name, is_active, is_deleted, created_at) VALUES
 ('p1', 'Ana', 'Ruiz', 1, 0, '2026-01-10T15:00:00+00:00'),
 ('p2', 'Ben', 'Soto', NULL, 0, '2026-02-28T04:30:00+00:00'),
 ('p3', 'Cruz', 'Vega', 0, 0, '2026-03-01T04:59:59+00:00'),
 ('p4', 'Dia', 'Luna', 1, 0, '2026-03-01 05:00:00'),
 ('p5', 'Eva', 'Gone', 1, 1, '2026-03-02T12:00:00+00:00');
INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity, is_active, is_deleted) VALUES
 ('i1', 'Gloves', 100, 0, 1, 0), ('i2', 'Anesthetic', 10, 4, 1, 0), ('i3', 'Composite', 3, 5, 1, 0),
 ('i4', 'Old resin', 50, 0, 0, 0);
INSERT INTO services (id, name, is_active, is_deleted) VALUES
 ('s1', 'Cleaning', 1, 0), ('s2', 'Filling', 1, 0), ('s3', 'Whitening', 0, 0), ('s4', 'Exam', 1, 0),
 ('s5', 'Crown', 1, 0);
INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES
 ('sm1', 's1', 'i1', 2), ('sm2', 's1', 'i2', 1), ('sm3', 's2', 'i3', 1), ('sm4', 's2', 'i1', 10),
 ('sm5', 's5', 'i4', 1), ('sm6', 's5', 'i1', 0), ('sm7', 's3', 'i1', 1);
INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, service_id,
                          is_deleted) VALUES
 ('a01', 'p1', '2025-10-15', '09:00', '09:30', 'completed', 'consultation', 's1', 0),
 ('a02', 'p1', '2025-11-20', '09:00', '09:30', 'completed', 'procedure', NULL, 0),
 ('a03', 'p2', '2025-12-31', '09:00', '09:30', 'no-show', 'checkup', 's4', 0),
 ('a04', 'p2', '2026-01-01', '09:00', '09:30', 'completed', 'consultation', 's1', 0),
 ('a05', 'p1', '2026-01-20', '09:00', '09:30', 'cancelled', 'consultation', 's1', 0),
 ('a06', 'p3', '2026-02-10', '09:00', '09:30', 'completed', 'procedure', 's2', 0),
 ('a07', 'p3', '2026-02-27', '09:00', '09:30', 'completed', 'consultation', NULL, 0),
 ('a08', 'p1', '2026-03-02', '09:00', '09:30', 'completed', 'consultation', NULL, 0),
 ('a09', 'p2', '2026-03-08', '09:00', '09:30', 'scheduled', 'checkup', NULL, 0),
 ('a10', 'p4', '2026-03-09', '09:00', '09:30', 'confirmed', 'consultation', 's1', 0),
 ('a11', 'p4', '2026-03-31', '09:00', '09:30', 'scheduled', 'procedure', 's2', 0),
 ('a12', 'p2', '2026-04-01', '09:00', '09:30', 'scheduled', 'consultation', NULL, 0),
 ('a13', 'p1', '2026-03-03', '09:00', '09:30', 'completed', 'consultation', 's1', 1),
 ('a14', 'p1', '2026-10-26', '09:00', '09:30', 'scheduled', 'consultation', NULL, 0),
 ('a15', 'p2', '2026-11-02', '09:00', '09:30', 'scheduled', 'consultation', NULL, 0);
INSERT INTO appointment_services (id, appointment_id, service_id, is_deleted) VALUES
 ('l1', 'a02', 's1', 0), ('l2', 'a02', 's2', 0), ('l3', 'a02', 's1', 0), ('l4', 'a08', 's1', 0),
 ('l5', 'a06', 's2', 1);
INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, is_other_expense,
                                        is_deleted) VALUES
 ('u1', 'a01', 'i1', 2, 1.5, 0, 0), ('u2', 'a02', 'i2', 1, 10, 0, 0), ('u3', 'a02', NULL, 2, 5, 1, 0),
 ('u4', 'a05', 'i1', 4, 1.5, 0, 0), ('u5', 'a04', 'i3', 1, 8, 0, 0), ('u6', 'a06', 'i2', 2, 10, 0, 0),
 ('u7', 'a08', 'i1', 3, 1.5, 0, 0), ('u8', 'a08', 'i3', 1, 8, 0, 1);
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, is_deleted) VALUES
 ('pl1', 'a09', 'i1', 2, 0), ('pl2', 'a09', 'i1', 1, 0), ('pl3', 'a10', 'i2', 3, 0), ('pl4', 'a10', 'i3', 0, 0),
 ('pl5', 'a11', 'i1', 5, 0), ('pl6', 'a08', 'i1', 9, 0), ('pl7', 'a09', 'i3', 4, 1);
INSERT INTO invoices (id, invoice_number, patient_id, issue_date, currency, status) VALUES
 ('inv1', 'F-1', 'p1', '2025-10-15', 'mxn', 'paid'), ('inv2', 'F-2', 'p1', '2025-11-20', ' MXN ', 'paid'),
 ('inv3', 'F-3', 'p2', '2025-12-31', NULL, 'paid'), ('inv4', 'F-4', 'p3', '2026-01-01', 'usd', 'paid'),
 ('inv5', 'F-5', 'p2', '2026-01-31', '  ', 'paid'), ('inv6', 'F-6', 'p1', '2026-01-02', 'USD', 'cancelled');
INSERT INTO payments (id, invoice_id, amount, payment_date, is_deleted) VALUES
 ('pay1', 'inv1', 100, '2025-10-15', 0), ('pay2', 'inv2', 50, '2025-11-20', 0), ('pay3', 'inv3', 30, '2025-12-31', 0),
 ('pay4', 'inv4', 20, '2026-01-01', 0), ('pay5', 'inv1', 10, '2026-01-20', 1), ('pay6', 'inv5', 5, '2026-01-31', 0),
 ('pay7', 'inv6', 7, '2026-01-02', 0), ('pay8', 'inv4', 40, '2026-03-02', 0), ('pay9', 'inv2', 25, '2026-03-08', 0);
)SQL";

// Instants in UTC; the comments give the local (New York) wall time.
const auto kSundaySpringNight = sys_days{2026y / 3 / 9} + 3h + 30min;   // Sun 8 Mar 23:30 EDT
const auto kMondayAfter = sys_days{2026y / 3 / 9} + 4h + 30min;         // Mon 9 Mar 00:30 EDT
const auto kNewYearsEve = sys_days{2026y / 1 / 1} + 4h + 30min;         // Wed 31 Dec 2025 23:30 EST
const auto kNewYearsDay = sys_days{2026y / 1 / 1} + 5h + 10min;         // Thu 1 Jan 00:10 EST
const auto kAutumnSundayNight = sys_days{2026y / 11 / 2} + 4h + 30min;  // Sun 1 Nov 23:30 EST
const auto kSundayBeforeSpring = sys_days{2026y / 3 / 2} + 4h + 30min;  // Sun 1 Mar 23:30 EST

class ReportCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "America/New_York", 1);
    reload_local_time_zone();
    GatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    sign_in_owner();
  }
  void TearDown() override {
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1); else unsetenv("TZ");
    reload_local_time_zone();
  }
  void at(system_clock::time_point t) { ctx->manual_clock()->set_wall(t); }
  Json ok(const std::string& name, const std::string& args = "{}") { return ok_json(name, args); }

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(ReportCommands, AnEmptyPracticeAnswersZerosAndEmptyLists) {
  at(kMondayAfter);
  EXPECT_EQ(ok("get_dashboard_stats"), J(R"({"total_patients":0,"active_patients":0,"todays_appointments":0,
      "weeks_appointments":0,"completed_this_month":0,"cancelled_this_month":0})"));
  EXPECT_EQ(ok("get_revenue_stats"), J(R"({"revenue_by_currency":[],"total_cost_this_month":0.0,
      "completed_appointments_this_month":0,"avg_cost_per_appointment":0.0})"));
  Json trends = ok("get_monthly_trends");
  ASSERT_EQ(trends.size(), 6u);
  EXPECT_EQ(trends[0]["month"], "2025-10");
  EXPECT_EQ(trends[5], J(R"({"month":"2026-03","appointments_count":0,"completed_count":0,"cancelled_count":0,
      "no_show_count":0,"revenue_by_currency":[],"cost":0.0})"));
  Json f = ok("get_financial_trends");
  EXPECT_EQ(f["appointment_trend"], "stable");
  EXPECT_EQ(f["appointment_growth_rate"], 0.0);
  EXPECT_EQ(f["projected_next_month_appointments"], 0);
  EXPECT_EQ(f["completion_rate_current"], 0.0);
  EXPECT_EQ(f["completion_rate_avg_6mo"], 0.0);
  EXPECT_EQ(ok("get_service_capacity_overview"), J("[]"));
  EXPECT_EQ(ok("get_patient_cost_analysis"), J("[]"));
  EXPECT_EQ(ok("get_top_services"), J("[]"));
  EXPECT_EQ(ok("get_upcoming_reservations", R"({"daysAhead":7})"), J("[]"));
  EXPECT_EQ(ok("get_monthly_material_usage", R"({"months":2})"),
            J(R"([{"month":"2026-02","total_materials_used":0.0,"total_cost":0.0,"unique_items_count":0},
                  {"month":"2026-03","total_materials_used":0.0,"total_cost":0.0,"unique_items_count":0}])"));
  EXPECT_EQ(ok("get_audit_stats"),
            J(R"({"actions_breakdown":[],"entity_breakdown":[],"today_entries":0,"total_entries":0})"));
}

// Today, this week (Monday to the next Monday by calendar days) and this month at chosen instants.
TEST_F(ReportCommands, DashboardCountsFollowTheLocalCalendar) {
  t.sql(kPractice);
  struct Case {
    const char* what;
    system_clock::time_point now;
    int today, week, completed, cancelled;
  };
  const Case cases[] = {
      // Sunday 8 March: the week began on Monday 2 March (a08, a09); a10 is next Monday's.
      {"Sunday night on the spring change", kSundaySpringNight, 1, 2, 1, 0},
      // Already Monday 9 March locally.
      {"Monday after midnight", kMondayAfter, 1, 1, 1, 0},
      // 31 December: a03 (no-show) is today's; the week runs Mon 29 Dec to Mon 5 Jan.
      {"New Year's Eve", kNewYearsEve, 1, 2, 0, 0},
      // 1 January: January's completed a04 and cancelled a05.
      {"New Year's Day", kNewYearsDay, 1, 2, 1, 1},
      // Sunday 1 November after the clocks went back: the week began Monday 26 October (a14),
      // not on the 27th as a count of 6 x 24 hours back from 23:30 would give.
      {"Sunday night on the autumn change", kAutumnSundayNight, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    at(c.now);
    Json s = ok("get_dashboard_stats");
    EXPECT_EQ(s["total_patients"], 4) << c.what;
    EXPECT_EQ(s["active_patients"], 3) << c.what;
    EXPECT_EQ(s["todays_appointments"], c.today) << c.what;
    EXPECT_EQ(s["weeks_appointments"], c.week) << c.what;
    EXPECT_EQ(s["completed_this_month"], c.completed) << c.what;
    EXPECT_EQ(s["cancelled_this_month"], c.cancelled) << c.what;
  }
}

TEST_F(ReportCommands, RevenueIsMoneyReceivedPerCurrencyAndCostOfCompletedVisits) {
  t.sql(kPractice);
  at(kNewYearsDay);
  // January: usd 20 and a payment kept on a cancelled USD invoice (7) form USD; a blank currency
  // joins the entry without one, listed first; the voided payment is absent. Only the completed
  // a04 costs (8); the cancelled a05's gloves do not.
  EXPECT_EQ(ok("get_revenue_stats"), J(R"({"revenue_by_currency":[{"currency":null,"amount":5.0},
      {"currency":"USD","amount":27.0}],"total_cost_this_month":8.0,"completed_appointments_this_month":1,
      "avg_cost_per_appointment":8.0})"));
  at(kNewYearsEve);
  EXPECT_EQ(ok("get_revenue_stats"), J(R"({"revenue_by_currency":[{"currency":null,"amount":30.0}],
      "total_cost_this_month":0.0,"completed_appointments_this_month":0,"avg_cost_per_appointment":0.0})"));
}

TEST_F(ReportCommands, MonthlyTrendsRunOldestFirstAcrossTheYearEnd) {
  t.sql(kPractice);
  at(kNewYearsDay);
  EXPECT_EQ(ok("get_monthly_trends"), J(R"([
    {"month":"2025-08","appointments_count":0,"completed_count":0,"cancelled_count":0,"no_show_count":0,
     "revenue_by_currency":[],"cost":0.0},
    {"month":"2025-09","appointments_count":0,"completed_count":0,"cancelled_count":0,"no_show_count":0,
     "revenue_by_currency":[],"cost":0.0},
    {"month":"2025-10","appointments_count":1,"completed_count":1,"cancelled_count":0,"no_show_count":0,
     "revenue_by_currency":[{"currency":"MXN","amount":100.0}],"cost":3.0},
    {"month":"2025-11","appointments_count":1,"completed_count":1,"cancelled_count":0,"no_show_count":0,
     "revenue_by_currency":[{"currency":"MXN","amount":50.0}],"cost":20.0},
    {"month":"2025-12","appointments_count":1,"completed_count":0,"cancelled_count":0,"no_show_count":1,
     "revenue_by_currency":[{"currency":null,"amount":30.0}],"cost":0.0},
    {"month":"2026-01","appointments_count":2,"completed_count":1,"cancelled_count":1,"no_show_count":0,
     "revenue_by_currency":[{"currency":null,"amount":5.0},{"currency":"USD","amount":27.0}],"cost":14.0}])"));
  // On New Year's Eve the series still ends with December.
  at(kNewYearsEve);
  Json eve = ok("get_monthly_trends");
  EXPECT_EQ(eve[0]["month"], "2025-07");
  EXPECT_EQ(eve[5]["month"], "2025-12");
}

TEST_F(ReportCommands, FinancialTrendsGrowthProjectionAndLocalNewPatients) {
  t.sql(kPractice);
  at(kSundaySpringNight);
  Json f = ok("get_financial_trends");
  ASSERT_EQ(f["monthly_series"].size(), 6u);
  EXPECT_EQ(f["monthly_series"][5], J(R"({"month":"2026-03","revenue_by_currency":[{"currency":"MXN","amount":25.0},
      {"currency":"USD","amount":40.0}],"cost":4.5})"));
  EXPECT_EQ(f["monthly_series"][4], J(R"({"month":"2026-02","revenue_by_currency":[],"cost":20.0})"));
  // Counts per month Oct..Mar: 1, 1, 1, 2, 2, 4.
  EXPECT_EQ(f["current_month_appointments"], 4);
  EXPECT_EQ(f["last_month_appointments"], 2);
  EXPECT_EQ(f["appointment_growth_rate"], 100.0);
  EXPECT_EQ(f["appointment_trend"], "up");
  // (4 - 2) + mean(2, 2, 4) = 4.67, cut to 4.
  EXPECT_EQ(f["projected_next_month_appointments"], 4);
  EXPECT_DOUBLE_EQ(f["avg_monthly_appointments_6mo"].get<double>(), 11.0 / 6.0);
  // March: 1 completed of 4 kept; six months: 6 of 9.
  EXPECT_DOUBLE_EQ(f["completion_rate_current"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(f["completion_rate_avg_6mo"].get<double>(), 600.0 / 9.0);
  // Local months: p3 registered at 23:59:59 on 28 February New York time (already March in UTC)
  // belongs to February; p4's column-default time is midnight of 1 March locally. The deleted p5
  // never counts.
  EXPECT_EQ(f["new_patients_this_month"], 1);
  EXPECT_EQ(f["new_patients_last_month"], 2);
  EXPECT_EQ(f["patient_growth_rate"], -50.0);

  at(kNewYearsDay);
  f = ok("get_financial_trends");
  EXPECT_EQ(f["current_month_appointments"], 2);
  EXPECT_EQ(f["last_month_appointments"], 1);
  EXPECT_EQ(f["projected_next_month_appointments"], 2);  // 1, 1, 2 gives 2.33
  EXPECT_EQ(f["new_patients_this_month"], 1);
  EXPECT_EQ(f["new_patients_last_month"], 0);
  EXPECT_EQ(f["patient_growth_rate"], 100.0);
}

TEST_F(ReportCommands, ServiceCapacityTakesTheSmallestFitAndSkipsRetiredOrZeroRows) {
  t.sql(kPractice);
  // Cleaning: gloves 100/2 = 50, anesthetic (10 - 4)/1 = 6. Filling: composite below its
  // reservation gives 0. Crown: a retired item and a zero quantity leave it unknown. Whitening is
  // retired and absent.
  EXPECT_EQ(ok("get_service_capacity_overview"), J(R"([
    {"service_id":"s1","service_name":"Cleaning","capacity":6,"limiting_item":"Anesthetic"},
    {"service_id":"s5","service_name":"Crown","capacity":null,"limiting_item":null},
    {"service_id":"s4","service_name":"Exam","capacity":null,"limiting_item":null},
    {"service_id":"s2","service_name":"Filling","capacity":0,"limiting_item":"Composite"}])"));
}

TEST_F(ReportCommands, MaterialUsagePerMonthCountsOtherExpensesButNotAsItems) {
  t.sql(kPractice);
  at(kSundaySpringNight);
  EXPECT_EQ(ok("get_monthly_material_usage", R"({"months":6})"), J(R"([
    {"month":"2025-10","total_materials_used":2.0,"total_cost":3.0,"unique_items_count":1},
    {"month":"2025-11","total_materials_used":3.0,"total_cost":20.0,"unique_items_count":1},
    {"month":"2025-12","total_materials_used":0.0,"total_cost":0.0,"unique_items_count":0},
    {"month":"2026-01","total_materials_used":5.0,"total_cost":14.0,"unique_items_count":2},
    {"month":"2026-02","total_materials_used":2.0,"total_cost":20.0,"unique_items_count":1},
    {"month":"2026-03","total_materials_used":3.0,"total_cost":4.5,"unique_items_count":1}])"));
  EXPECT_EQ(ok("get_monthly_material_usage", R"({"months":1})").size(), 1u);
  EXPECT_EQ(ok("get_monthly_material_usage", R"({"months":0})"), J("[]"));
  EXPECT_EQ(ok("get_monthly_material_usage", R"({"months":-3})"), J("[]"));
  // An absurd span is capped at twenty years of months.
  EXPECT_EQ(ok("get_monthly_material_usage", R"({"months":100000})").size(), 240u);
}

TEST_F(ReportCommands, UpcomingReservationsCountCalendarDaysAndOpenVisitsOnly) {
  t.sql(kPractice);
  at(kSundaySpringNight);
  // 8 to 15 March: a09 plans gloves twice (3, one visit), a10 anesthetic 3 and a zero line; a08 is
  // completed and a11 is later. Equal totals are ordered by name.
  EXPECT_EQ(ok("get_upcoming_reservations", R"({"daysAhead":7})"), J(R"([
    {"item_name":"Anesthetic","total_reserved":3.0,"appointment_count":1,"date_range":"2026-03-08 to 2026-03-15"},
    {"item_name":"Gloves","total_reserved":3.0,"appointment_count":1,"date_range":"2026-03-08 to 2026-03-15"}])"));
  EXPECT_EQ(ok("get_upcoming_reservations", R"({"daysAhead":0})"), J(R"([
    {"item_name":"Gloves","total_reserved":3.0,"appointment_count":1,"date_range":"2026-03-08 to 2026-03-08"}])"));
  EXPECT_EQ(ok("get_upcoming_reservations", R"({"daysAhead":-1})"), J("[]"));
  EXPECT_EQ(error("get_upcoming_reservations", R"({"daysAhead":100000})"), "Days ahead is out of range (got 100000)");
  // Sunday 1 March at 23:30: seven times 24 hours would reach 00:30 on 9 March after the clocks
  // go forward; seven calendar days end on 8 March, so a10 stays out.
  at(kSundayBeforeSpring);
  EXPECT_EQ(ok("get_upcoming_reservations", R"({"daysAhead":7})"), J(R"([
    {"item_name":"Gloves","total_reserved":3.0,"appointment_count":1,"date_range":"2026-03-01 to 2026-03-08"}])"));
}

TEST_F(ReportCommands, TopUsedMaterialsAndTraceability) {
  t.sql(kPractice);
  EXPECT_EQ(ok("get_top_used_materials", R"({"limit":5,"dateFrom":"2025-10-01","dateTo":"2026-03-02"})"), J(R"([
    {"item_name":"Gloves","total_quantity_used":9.0,"usage_count":3},
    {"item_name":"Anesthetic","total_quantity_used":3.0,"usage_count":2},
    {"item_name":"Composite","total_quantity_used":1.0,"usage_count":1}])"));
  EXPECT_EQ(ok("get_top_used_materials", R"({"limit":0,"dateFrom":"2025-10-01","dateTo":"2026-03-02"})"), J("[]"));
  EXPECT_EQ(ok("get_top_used_materials", R"({"limit":1,"dateFrom":"2026-03-01","dateTo":"2026-03-01"})"), J("[]"));

  const std::string args = R"({"itemId":"i1","dateFrom":"2025-10-01","dateTo":"2026-03-02")";
  Json all = ok("get_material_usage_traceability", args + "}");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], J(R"({"material_name":"Gloves","quantity_used":3.0,"appointment_date":"2026-03-02",
      "patient_name":"Ana Ruiz","appointment_type":"consultation","patient_id":"p1","appointment_id":"a08"})"));
  EXPECT_EQ(all[1]["appointment_id"], "a05");
  EXPECT_EQ(all[2]["appointment_id"], "a01");
  Json first = ok("get_material_usage_traceability", args + R"(,"page":{"offset":0,"limit":2}})");
  EXPECT_EQ(first["has_more"], true);
  ASSERT_EQ(first["traces"].size(), 2u);
  EXPECT_EQ(first["traces"][1]["appointment_id"], "a05");
  Json second = ok("get_material_usage_traceability", args + R"(,"page":{"offset":2,"limit":2}})");
  EXPECT_EQ(second["has_more"], false);
  ASSERT_EQ(second["traces"].size(), 1u);
  EXPECT_EQ(second["traces"][0]["appointment_id"], "a01");
  EXPECT_EQ(error("get_material_usage_traceability", args + R"(,"page":{"offset":0,"limit":0}})"),
            "Page limit must be between 1 and 500 (got 0)");
}

TEST_F(ReportCommands, PatientCostAnalysisRanksCompletedVisits) {
  t.sql(kPractice);
  EXPECT_EQ(ok("get_patient_cost_analysis"), J(R"([
    {"patient_id":"p1","patient_name":"Ana Ruiz","total_appointments":3,
     "revenue_by_currency":[{"currency":"MXN","amount":175.0},{"currency":"USD","amount":7.0}],
     "total_cost":27.5,"avg_cost_per_visit":9.166666666666666},
    {"patient_id":"p3","patient_name":"Cruz Vega","total_appointments":2,
     "revenue_by_currency":[{"currency":"USD","amount":60.0}],"total_cost":20.0,"avg_cost_per_visit":10.0},
    {"patient_id":"p2","patient_name":"Ben Soto","total_appointments":1,
     "revenue_by_currency":[{"currency":null,"amount":35.0}],"total_cost":8.0,"avg_cost_per_visit":8.0}])"));
}

// "Top patients by revenue" ranks what each patient paid in the practice's currency (an invoice
// without a currency counts in it), not their visits; those who paid nothing in it follow, by visits.
TEST_F(ReportCommands, PatientCostAnalysisRanksRevenueInThePracticeCurrency) {
  t.sql(kPractice);
  const auto order = [&](const std::string& args) {
    std::vector<std::string> ids;
    for (const auto& row : ok("get_patient_cost_analysis", args)) ids.push_back(row["patient_id"].get<std::string>());
    return ids;
  };
  EXPECT_EQ(order(R"({"orderBy":"revenue","currency":"USD"})"), (std::vector<std::string>{"p3", "p2", "p1"}));
  // Cruz paid nothing in pesos: he follows those who did, by his visits.
  EXPECT_EQ(order(R"({"orderBy":"revenue","currency":"mxn"})"), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(order(R"({"orderBy":"visits"})"), (std::vector<std::string>{"p1", "p3", "p2"}));
  // The rows carry the same figures whichever way they are ranked.
  const Json by_revenue = ok("get_patient_cost_analysis", R"({"orderBy":"revenue","currency":"USD"})");
  EXPECT_EQ(by_revenue[0], J(R"({"patient_id":"p3","patient_name":"Cruz Vega","total_appointments":2,
     "revenue_by_currency":[{"currency":"USD","amount":60.0}],"total_cost":20.0,"avg_cost_per_visit":10.0})"));
  EXPECT_EQ(by_revenue[2]["total_appointments"], 3);
  EXPECT_EQ(error("get_patient_cost_analysis", R"({"orderBy":"revenue"})"), "Ranking by revenue needs the currency it counts in.");
  EXPECT_EQ(error("get_patient_cost_analysis", R"({"orderBy":"money"})"), "Unknown ranking 'money': expected visits or revenue.");
}

TEST_F(ReportCommands, TopServicesAttributeEachVisitOncePerService) {
  t.sql(kPractice);
  at(kSundaySpringNight);
  struct Case {
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      // This month (March): a08 by its line, a10 by its own service, a09 without any service.
      {"{}", R"([{"service_name":"Cleaning","appointment_type":"consultation","count":2},
                 {"service_name":"N/A","appointment_type":"checkup","count":1},
                 {"service_name":"Filling","appointment_type":"procedure","count":1}])"},
      // Only one bound given: still this month.
      {R"({"dateFrom":"2025-01-01"})", R"([{"service_name":"Cleaning","appointment_type":"consultation","count":2},
                 {"service_name":"N/A","appointment_type":"checkup","count":1},
                 {"service_name":"Filling","appointment_type":"procedure","count":1}])"},
      // October to February: a02's duplicate Cleaning line counts once, a06's deleted line falls
      // back to its own service, the no-show a03 counts and the cancelled a05 does not.
      {R"({"dateFrom":"2025-10-01","dateTo":"2026-02-28"})",
       R"([{"service_name":"Cleaning","appointment_type":"consultation","count":2},
           {"service_name":"Filling","appointment_type":"procedure","count":2},
           {"service_name":"N/A","appointment_type":"consultation","count":1},
           {"service_name":"Cleaning","appointment_type":"procedure","count":1},
           {"service_name":"Exam","appointment_type":"checkup","count":1}])"},
      // The end date's own day is included.
      {R"({"dateFrom":"2026-02-27","dateTo":"2026-02-27"})",
       R"([{"service_name":"N/A","appointment_type":"consultation","count":1}])"},
      // An impossible end date bounds the window by its text, which still takes 27 February.
      {R"({"dateFrom":"2026-02-27","dateTo":"2026-02-30"})",
       R"([{"service_name":"N/A","appointment_type":"consultation","count":1}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("get_top_services", c.args), J(c.expected)) << c.args;
}

// The reports page's overview for October to January, computed where the rows are.
TEST_F(ReportCommands, ReportSummaryOfARange) {
  t.sql(kPractice);
  t.sql("UPDATE invoices SET total = 100, amount_paid = 100 WHERE id = 'inv1';"
        "UPDATE invoices SET total = 80, amount_paid = 75 WHERE id = 'inv2';"
        "UPDATE invoices SET total = 30, amount_paid = 30 WHERE id = 'inv3';"
        "UPDATE invoices SET total = 50, amount_paid = 60 WHERE id = 'inv4';"
        "UPDATE invoices SET total = 5, amount_paid = 5 WHERE id = 'inv5';"
        "UPDATE invoices SET total = 7, amount_paid = 7 WHERE id = 'inv6';"
        "UPDATE patients SET gender = 'female', city = 'Puebla', date_of_birth = '1990-01-01' WHERE id = 'p1'");  // 36
  at(kSundaySpringNight);
  EXPECT_EQ(ok("get_report_summary", R"({"dateFrom":"2025-10-01","dateTo":"2026-01-31"})"), J(R"({
    "billed":[{"currency":null,"amount":35.0},{"currency":"MXN","amount":180.0},{"currency":"USD","amount":50.0}],
    "collected":[{"currency":null,"amount":35.0},{"currency":"MXN","amount":175.0},{"currency":"USD","amount":67.0}],
    "outstanding":[{"currency":null,"amount":0.0},{"currency":"MXN","amount":5.0},{"currency":"USD","amount":0.0}],
    "credit":[{"currency":null,"amount":0.0},{"currency":"MXN","amount":0.0},{"currency":"USD","amount":10.0}],
    "invoice_status":[{"status":"paid","count":5,"totals":[{"currency":null,"amount":35.0},
        {"currency":"MXN","amount":180.0},{"currency":"USD","amount":50.0}]},
      {"status":"cancelled","count":1,"totals":[{"currency":"USD","amount":7.0}]}],
    "appointments":5,"completed":3,"cancelled":1,"no_show":1,"completion_rate":100.0,
    "by_status":[{"key":"completed","count":3},{"key":"cancelled","count":1},{"key":"no-show","count":1}],
    "by_type":[{"key":"consultation","count":3},{"key":"checkup","count":1},{"key":"procedure","count":1}],
    "new_patients":1,"by_gender":[{"key":"female","count":1}],
    "by_age":[{"key":"0-17","count":0},{"key":"18-35","count":0},{"key":"36-50","count":1},{"key":"51-65","count":0},
      {"key":"65+","count":0}],
    "top_cities":[{"key":"Puebla","count":1}]})"));
  // February by local dates: p2 and p3 (registered late on 27 and 28 February, New York time).
  Json feb = ok("get_report_summary", R"({"dateFrom":"2026-02-01","dateTo":"2026-02-28"})");
  EXPECT_EQ(feb["new_patients"], 2);
  EXPECT_EQ(feb["by_age"].back(), J(R"({"key":"Unknown","count":2})"));
  EXPECT_EQ(feb["appointments"], 2);
}

TEST_F(ReportCommands, ReportsAndTheAuditLogNeedTheirRights) {
  t.sql("INSERT INTO roles (id, name, permissions) VALUES ('role-desk', 'desk', '[\"patients:view\"]')");
  t.sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'F', 'D', 'u-desk@clinic.test', "
        "'desk')");
  t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
        "VALUES ('u-desk', 'u-desk@clinic.test', 'F', 'member', 'active', 'x')");
  app->try_state<session_state::SessionState>()->clear_session_value();
  sign_in("u-desk");
  for (const char* command : {"get_dashboard_stats", "get_revenue_stats", "get_monthly_trends", "get_financial_trends",
                              "get_service_capacity_overview", "get_patient_cost_analysis", "get_top_services",
                              "get_report_summary"})
    EXPECT_EQ(error(command), "PERMISSION_DENIED: reports:view") << command;
  for (const char* command : {"get_audit_logs", "get_audit_stats", "get_recent_activity"})
    EXPECT_EQ(error(command), "PERMISSION_DENIED: users:manage") << command;
}

// ---- The audit log ----

class AuditCommands : public ReportCommands {
 protected:
  void add(const std::string& id, const std::string& action, const std::string& type, const std::string& entity,
           const std::string& created_at, const std::string& user = "NULL") {
    t.sql("INSERT INTO audit_log (id, user_id, action, entity_type, entity_id, created_at) VALUES ('" + id + "', " +
          user + ", '" + action + "', '" + type + "', '" + entity + "', '" + created_at + "')");
  }
  std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["id"].get<std::string>());
    return out;
  }
};

TEST_F(AuditCommands, FiltersAndPagesNewestFirst) {
  t.sql("INSERT INTO users (id, username, password_hash, is_deleted) VALUES ('lu1', 'rosa', 'x', 1)");
  add("audit-a", "mutate", "patient", "p1", "2026-03-01T10:00:00+00:00", "'lu1'");
  add("audit-b", "delete", "patient", "p1", "2026-03-02T10:00:00+00:00");
  add("audit-c", "mutate", "invoice", "inv1", "2026-03-02T10:00:00+00:00");
  add("audit-d", "Mutate", "patient", "p2", "2026-03-03 08:00:00");
  add("audit-e", "", "staff", "s1", "2026-03-04T10:00:00.5+00:00");
  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"null", {"audit-e", "audit-d", "audit-c", "audit-b", "audit-a"}},
      {R"({"action":"mutate"})", {"audit-c", "audit-a"}},  // exact, case-sensitive
      {R"({"action":""})", {"audit-e"}},                      // the empty text is a value
      {R"({"entity_type":"patient","entity_id":"p1"})", {"audit-b", "audit-a"}},
      {R"({"user_id":"lu1"})", {"audit-a"}},
      {R"({"start_date":"2026-03-02"})", {"audit-e", "audit-d", "audit-c", "audit-b"}},
      {R"({"end_date":"2026-03-02"})", {"audit-a"}},  // a bare date sorts before that day's times
      {R"({"start_date":"2026-03-02T00:00:00.000Z","end_date":"2026-03-03T23:59:59.999Z"})",
       {"audit-d", "audit-c", "audit-b"}},
      {R"({"limit":0})", {"audit-e"}},
      {R"({"limit":2,"offset":1})", {"audit-d", "audit-c"}},
      {R"({"limit":2,"offset":-5})", {"audit-e", "audit-d"}},
      {R"({"offset":10})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(ok("get_audit_logs", std::string(R"({"filter":)") + c.filter + "}")), c.expected) << c.filter;
  EXPECT_EQ(ids(ok("get_audit_logs")), cases[0].expected);
  // The soft-deleted local user still names the entry, in every list.
  Json first = ok("get_audit_logs", R"({"filter":{"user_id":"lu1"}})");
  EXPECT_EQ(first[0]["username"], "rosa");
  EXPECT_EQ(first[0].size(), 12u);
  EXPECT_EQ(ok("get_audit_logs_by_entity", R"({"entityType":"patient","entityId":"p1"})")[1]["username"], "rosa");
  EXPECT_EQ(ok("get_recent_activity", R"({"limit":-1})")[4]["username"], "rosa");
  EXPECT_EQ(ids(ok("get_audit_logs_by_entity", R"({"entityType":"patient","entityId":"p1"})")),
            (std::vector<std::string>{"audit-b", "audit-a"}));
  EXPECT_EQ(ids(ok("get_recent_activity", R"({"limit":2})")), (std::vector<std::string>{"audit-e", "audit-d"}));
  EXPECT_EQ(ok("get_recent_activity", R"({"limit":0})").size(), 0u);
  EXPECT_EQ(ok("get_recent_activity", R"({"limit":-1})").size(), 5u);
  EXPECT_EQ(ok("get_recent_activity").size(), 5u);
  EXPECT_FALSE(error("get_audit_logs", R"({"filter":{"limit":"ten"}})").empty());
}

// The trail names its records in words instead of their ids: by table or singular kind, a visit by
// its patient with its date and time; a record of a kind without words, or gone, is left out.
TEST_F(AuditCommands, RecordsAreNamedByTheirOwnWords) {
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  t.sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type) VALUES "
        "('a1', 'p1', '2026-12-29', '11:00', '11:30', 'scheduled', 'consultation')");
  t.sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, status) VALUES ('i1', 'F-7', 'p1', "
        "'2026-12-29', 'draft')");
  t.sql("INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay1', 'i1', 10, '2026-12-29')");
  t.sql("INSERT INTO inventory_items (id, name, unit) VALUES ('it1', 'Guantes', 'box')");
  const Json labels = ok("get_audit_record_labels", R"({"records":[
      {"entity_type":"patient","entity_id":"p1"},{"entity_type":"patients","entity_id":"p1"},
      {"entity_type":"appointment","entity_id":"a1"},{"entity_type":"invoices","entity_id":"i1"},
      {"entity_type":"payment","entity_id":"pay1"},{"entity_type":"inventory_item","entity_id":"it1"},
      {"entity_type":"patient","entity_id":"gone"},{"entity_type":"sync_changelog","entity_id":"x"}]})");
  std::vector<std::string> got;
  for (const auto& l : labels)
    got.push_back(l["entity_type"].get<std::string>() + "/" + l["entity_id"].get<std::string>() + ": " +
                  l["label"].get<std::string>() + (l["date"].is_null() ? "" : " " + l["date"].get<std::string>() + " " +
                                                                                  l["time"].get<std::string>()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"appointment/a1: Ana Ruiz 2026-12-29 11:00", "inventory_item/it1: Guantes",
                                           "invoices/i1: F-7", "patient/p1: Ana Ruiz", "patients/p1: Ana Ruiz",
                                           "payment/pay1: F-7"}));
  std::string many = R"({"records":[)";
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + R"({"entity_type":"patient","entity_id":"p)" + std::to_string(i) + R"("})";
  EXPECT_EQ(error("get_audit_record_labels", many + "]}"), "At most 200 records are named at once (got 201).");
}

TEST_F(AuditCommands, SameInstantEntriesComeInDescendingIdOrder) {
  add("audit-1", "mutate", "patient", "p1", "2026-03-01T10:00:00+00:00");
  add("audit-3", "mutate", "patient", "p1", "2026-03-01T10:00:00+00:00");
  add("audit-2", "mutate", "patient", "p1", "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(ids(ok("get_audit_logs")), (std::vector<std::string>{"audit-3", "audit-2", "audit-1"}));
}

TEST_F(AuditCommands, TheLimitIsClampedToTheLargestPage) {
  std::string values;
  for (int i = 0; i < 10050; ++i)
    values += fmt::format("{}('audit-{:05}', 'mutate', 'patient', '2026-03-01T10:00:00+00:00')", i ? "," : "", i);
  t.sql("INSERT INTO audit_log (id, action, entity_type, created_at) VALUES " + values);
  EXPECT_EQ(ok("get_audit_logs", R"({"filter":{"limit":20000}})").size(), 10000u);
  EXPECT_EQ(ok("get_audit_logs").size(), 100u);
  EXPECT_EQ(ok("get_recent_activity").size(), 20u);
  // A negative limit never reads past the largest page either.
  EXPECT_EQ(ok("get_recent_activity", R"({"limit":-1})").size(), 10000u);
}

TEST_F(AuditCommands, TodayIsTheLocalDayOfTheClock) {
  // New Year's Eve 23:30 in New York is already 1 January 04:30 UTC.
  add("audit-1", "mutate", "patient", "p1", "2025-12-31T05:00:00+00:00");  // 31 Dec 00:00 EST: today
  add("audit-2", "mutate", "patient", "p1", "2025-12-31T04:59:59+00:00");  // 30 Dec 23:59:59 EST
  add("audit-3", "mutate", "invoice", "i1", "2026-01-01 04:00:00");        // 31 Dec 23:00 EST: today
  add("audit-4", "delete", "invoice", "i1", "2026-01-01T05:00:00+00:00");  // 1 Jan 00:00 EST
  add("audit-5", "mutate", "patient", "p2", "2025-12-31T12:00:00-05:00");  // noon local, own offset
  add("audit-6", "sync", "patient", "p3", "not a time");
  at(kNewYearsEve);
  EXPECT_EQ(ok("get_audit_stats"), J(R"({"actions_breakdown":[{"action":"mutate","count":4},
      {"action":"delete","count":1},{"action":"sync","count":1}],
      "entity_breakdown":[{"count":4,"entity":"patient"},{"count":2,"entity":"invoice"}],
      "today_entries":3,"total_entries":6})"));
  at(kNewYearsDay);
  EXPECT_EQ(ok("get_audit_stats")["today_entries"], 1);
}

TEST_F(AuditCommands, StatsKeepTenActionsAndEveryEntityType) {
  for (int i = 0; i < 11; ++i)
    for (int k = 0; k <= i; ++k)
      add(fmt::format("audit-{}-{}", i, k), fmt::format("act{:02}", i), fmt::format("type{:02}", i), "x",
          "2026-03-01T10:00:00+00:00");
  Json s = ok("get_audit_stats");
  ASSERT_EQ(s["actions_breakdown"].size(), 10u);
  EXPECT_EQ(s["actions_breakdown"][0], J(R"({"action":"act10","count":11})"));
  EXPECT_EQ(s["entity_breakdown"].size(), 11u);
  EXPECT_EQ(s["total_entries"], 66);
}

TEST_F(AuditCommands, CreatingAnEntryNamesTheSignedInMember) {
  at(kMondayAfter);
  Json e = ok("create_audit_log", R"({"input":{"action":"export","entity_type":"report",
      "old_values":{"b":1,"a":2},"new_values":null}})");
  EXPECT_EQ(e.size(), 11u);
  EXPECT_FALSE(e.contains("username"));
  EXPECT_EQ(e["actor_account_id"], "u-owner");
  EXPECT_EQ(e["old_values"], R"({"a":2,"b":1})");
  EXPECT_TRUE(e["new_values"].is_null());
  EXPECT_EQ(e["created_at"], "2026-03-09T04:30:00+00:00");
  EXPECT_EQ(e["id"].get<std::string>().rfind("audit-", 0), 0u);
  EXPECT_EQ(t.rows("SELECT actor_account_id, old_values, new_values FROM audit_log WHERE action = 'export'"),
            (std::vector<std::vector<std::string>>{{"u-owner", R"({"a":2,"b":1})", "<null>"}}));
  // Speaking for someone else is refused and writes nothing.
  EXPECT_EQ(error("create_audit_log", R"({"input":{"user_id":"u-other","action":"x","entity_type":"y"}})"),
            "actor does not match the signed-in member");
  EXPECT_FALSE(error("create_audit_log", R"({"input":{"entity_type":"y"}})").empty());
  app->try_state<session_state::SessionState>()->clear_session_value();
  EXPECT_EQ(error("create_audit_log", R"({"input":{"action":"x","entity_type":"y"}})"), "AUTH_REQUIRED");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM audit_log WHERE action = 'x'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

}  // namespace
}  // namespace kalvoro::main
