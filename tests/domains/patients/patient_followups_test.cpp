// The due moment of a follow-up as it is stored: instants with an offset become UTC, local wall
// times become UTC when the device's zone gives them exactly one instant, and a time skipped or
// repeated by a daylight-saving change, like any other text, stays as the member typed it.
#include "domains/patients/patient_followups.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/time.hpp"

namespace kalvoro::db::patient_followups {
namespace {

class FollowupDueAt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    reload_local_time_zone();
  }
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    reload_local_time_zone();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(FollowupDueAt, NormalisesUnderMexicoCityAndNewYork) {
  struct Case {
    const char* input;
    const char* mexico_city;  // stored under America/Mexico_City
    const char* new_york;     // stored under America/New_York
  };
  const Case cases[] = {
      // An instant keeps its instant, whatever the zone.
      {"2025-03-01T09:30:00Z", "2025-03-01T09:30:00+00:00", "2025-03-01T09:30:00+00:00"},
      {"2025-03-01t09:30:00z", "2025-03-01T09:30:00+00:00", "2025-03-01T09:30:00+00:00"},
      {"2025-03-01 09:30:00+02:00", "2025-03-01T07:30:00+00:00", "2025-03-01T07:30:00+00:00"},
      {"2025-03-01T09:30:00.5-05:00", "2025-03-01T14:30:00.500+00:00", "2025-03-01T14:30:00.500+00:00"},
      {"2025-03-01T09:30:00.000001+00:00", "2025-03-01T09:30:00.000001+00:00", "2025-03-01T09:30:00.000001+00:00"},
      {"2025-03-01T09:30:00.000+00:00", "2025-03-01T09:30:00+00:00", "2025-03-01T09:30:00+00:00"},
      {"2025-12-31T23:30:00-01:00", "2026-01-01T00:30:00+00:00", "2026-01-01T00:30:00+00:00"},
      // Local wall times: winter, summer, one-digit fields, with and without seconds.
      {"2025-03-01T09:30", "2025-03-01T15:30:00+00:00", "2025-03-01T14:30:00+00:00"},
      {"2025-03-01T09:30:00", "2025-03-01T15:30:00+00:00", "2025-03-01T14:30:00+00:00"},
      {"2025-3-1T9:30", "2025-03-01T15:30:00+00:00", "2025-03-01T14:30:00+00:00"},
      {"2025-03-01T09:30:5", "2025-03-01T15:30:05+00:00", "2025-03-01T14:30:05+00:00"},
      {"2025-07-04T09:00", "2025-07-04T15:00:00+00:00", "2025-07-04T13:00:00+00:00"},
      {"2025-12-31T23:30", "2026-01-01T05:30:00+00:00", "2026-01-01T04:30:00+00:00"},
      // New York's spring-forward gap and fall-back overlap of 2025; Mexico City keeps no DST now.
      {"2025-03-09T02:30", "2025-03-09T08:30:00+00:00", "2025-03-09T02:30"},
      {"2025-03-09T02:00:00", "2025-03-09T08:00:00+00:00", "2025-03-09T02:00:00"},
      {"2025-03-09T03:00", "2025-03-09T09:00:00+00:00", "2025-03-09T07:00:00+00:00"},
      {"2025-03-09T01:59:59", "2025-03-09T07:59:59+00:00", "2025-03-09T06:59:59+00:00"},
      {"2025-11-02T01:30", "2025-11-02T07:30:00+00:00", "2025-11-02T01:30"},
      {"2025-11-02T01:00:00", "2025-11-02T07:00:00+00:00", "2025-11-02T01:00:00"},
      {"2025-11-02T02:00", "2025-11-02T08:00:00+00:00", "2025-11-02T07:00:00+00:00"},
      {"2025-11-02T00:59", "2025-11-02T06:59:00+00:00", "2025-11-02T04:59:00+00:00"},
      // Mexico City's last daylight-saving year: its own gap and overlap.
      {"2022-04-03T02:30", "2022-04-03T02:30", "2022-04-03T06:30:00+00:00"},
      {"2022-04-03T03:00", "2022-04-03T08:00:00+00:00", "2022-04-03T07:00:00+00:00"},
      {"2022-10-30T01:30", "2022-10-30T01:30", "2022-10-30T05:30:00+00:00"},
      {"2022-10-30T02:00", "2022-10-30T08:00:00+00:00", "2022-10-30T06:00:00+00:00"},
      // Not a date-time this form knows: kept as typed.
      {"2025-03-01", "2025-03-01", "2025-03-01"},
      {"2025-03-01T09:30:00.5", "2025-03-01T09:30:00.5", "2025-03-01T09:30:00.5"},
      {"2025-03-01 09:30", "2025-03-01 09:30", "2025-03-01 09:30"},
      {"2025-02-30T09:30", "2025-02-30T09:30", "2025-02-30T09:30"},
      {"2025-03-01T24:00", "2025-03-01T24:00", "2025-03-01T24:00"},
      {"2025-03-01T09:30:00+0500", "2025-03-01T09:30:00+0500", "2025-03-01T09:30:00+0500"},
      {"2025-03-01T09:30:", "2025-03-01T09:30:", "2025-03-01T09:30:"},
      {"2025-03-01T009:30", "2025-03-01T009:30", "2025-03-01T009:30"},
      {"call next week", "call next week", "call next week"},
      {"", "", ""},
  };
  use("America/Mexico_City");
  for (const auto& c : cases) EXPECT_EQ(normalize_followup_due_at(c.input), c.mexico_city) << "Mexico City: " << c.input;
  use("America/New_York");
  for (const auto& c : cases) EXPECT_EQ(normalize_followup_due_at(c.input), c.new_york) << "New York: " << c.input;
}

}  // namespace
}  // namespace kalvoro::db::patient_followups
